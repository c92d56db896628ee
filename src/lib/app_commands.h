// The commands of the application shell itself: `cancel_upload` and
// `edit_bridge_stop_inbox_watcher` (the two synchronous commands) and
// `take_unclean_exit_report` (needs the managed run_marker::RunMarkerState).
#pragma once

namespace lumivar::lib {

class CommandRegistry;

void register_app_commands(CommandRegistry& registry);

}  // namespace lumivar::lib
