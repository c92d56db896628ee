#include "lib/command_table.h"

#include "lib/app_commands.h"

namespace lumivar::lib {

// Each subsystem adds its commands with one call here.
CommandRegistry build_command_table() {
  CommandRegistry registry;
  register_app_commands(registry);
  return registry;
}

}  // namespace lumivar::lib
