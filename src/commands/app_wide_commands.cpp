#include "commands/app_wide_commands.h"

#include "commands/app_settings/app_settings.h"

namespace lumivar::commands {

void register_app_wide_commands(lib::CommandRegistry& registry) {
  app_settings::register_app_settings_commands(registry);
}

}  // namespace lumivar::commands
