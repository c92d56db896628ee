// The commands of the application shell itself: `cancel_upload` (synchronous) and
// `take_unclean_exit_report` (needs the managed run_marker::RunMarkerState). The other synchronous
// command, `edit_bridge_stop_inbox_watcher`, is registered with the edit bridge's commands.
#pragma once

namespace lumivar::lib {

class CommandRegistry;

void register_app_commands(CommandRegistry& registry);

}  // namespace lumivar::lib
