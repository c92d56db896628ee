#include "commands/app_wide_commands.h"

#include "commands/app_settings/app_settings.h"
#include "commands/pending_oauth/pending_oauth.h"

namespace lumivar::commands {

void register_app_wide_commands(lib::CommandRegistry& registry) {
  app_settings::register_app_settings_commands(registry);
  pending_oauth::register_pending_oauth_commands(registry);
}

}  // namespace lumivar::commands
