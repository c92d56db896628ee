/*
 * Builds the program's one CommandRegistry by passing a fresh registry to each subsystem's
 * register function in turn and returning it filled; no command runs here.
 */
#include "lib/command_table.h"

#include "commands/app_wide_commands.h"
#include "imaging/bucketing/bucketing_commands.h"
#include "imaging/culling/commands.h"
#include "imaging/edit_bridge/commands.h"
#include "imaging/finalize/commands.h"
#include "imaging/ingest/ingest_commands.h"
#include "imaging/model_install/commands.h"
#include "imaging/publish/publish_commands.h"
#include "integrations/google_calendar/commands.h"
#include "lib/app_commands.h"

namespace lumivar::lib {

// Each subsystem adds its commands with one call here.
CommandRegistry build_command_table() {
  CommandRegistry registry;
  // CommandRegistry::add keeps the first handler stored under a name and refuses later ones, so
  // the order of these calls decides which subsystem owns a name registered twice.
  register_app_commands(registry);
  imaging::ingest::register_ingest_commands(registry);
  imaging::bucketing::register_bucketing_commands(registry);
  imaging::culling::register_culling_commands(registry);
  imaging::edit_bridge::register_edit_bridge_commands(registry);
  imaging::finalize::register_finalize_commands(registry);
  imaging::model_install::register_model_install_commands(registry);
  commands::register_app_wide_commands(registry);
  imaging::publish::register_publish_commands(registry);
  integrations::google_calendar::register_google_calendar_commands(registry);
  return registry;
}

}  // namespace lumivar::lib
