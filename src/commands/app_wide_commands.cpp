/*
 * Adds every app-wide command group to the one command table by calling each group's own
 * registration function in turn.
 */
#include "commands/app_wide_commands.h"

#include "commands/app_settings/app_settings.h"
#include "commands/download/download.h"
#include "commands/export_logs/export_logs.h"
#include "commands/log_event/log_event.h"
#include "commands/open_folder/open_folder.h"
#include "commands/pending_oauth/pending_oauth.h"
#include "commands/pick_files/pick_files.h"
#include "commands/scan/scan.h"

namespace lumivar::commands {

// Each call adds one group's commands to `registry`, in the order listed here.
void register_app_wide_commands(lib::CommandRegistry& registry) {
  app_settings::register_app_settings_commands(registry);
  pending_oauth::register_pending_oauth_commands(registry);
  pick_files::register_pick_files_commands(registry);
  download::register_download_commands(registry);
  scan::register_scan_commands(registry);
  export_logs::register_export_logs_commands(registry);
  open_folder::register_open_folder_commands(registry);
  log_event::register_log_event_commands(registry);
}

}  // namespace lumivar::commands
