// The app-wide commands that the front end calls on every screen: settings, calendar choices,
// pending sign-ins, pickers, save dialogs and downloads, folder scan, log export, open folder and
// front-end log records. One registration for the command table.
#pragma once

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::commands {

void register_app_wide_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands
