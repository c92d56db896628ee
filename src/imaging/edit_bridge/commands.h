// The named commands of the edit bridge: sending an engagement's keepers to the editor
// (edit_bridge_send_session, edit_bridge_resend_session), starting and stopping the inbox watcher
// (edit_bridge_start_inbox_watcher, edit_bridge_stop_inbox_watcher), the plugin's configuration
// file and folders (sync_edit_bridge_config, get_default_edit_bridge_roots, read_editor_heartbeat),
// the editor program (launch_lightroom, is_lightroom_running) and the editor plugin
// (install_lightroom_plugin, get_lightroom_plugin_status, reveal_lightroom_plugin).
#pragma once

namespace lumivar::lib {
class AppState;
class BlockingPool;
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::imaging::edit_bridge {

void register_edit_bridge_commands(lib::CommandRegistry& registry);

// The body of the synchronous `edit_bridge_stop_inbox_watcher`: takes the watcher out of the slot
// (empty afterwards) and, when one was running, stops it as a job on `pool` without waiting for
// it; the job logs "inbox watcher stopped" and then the stage-timing summary. Never fails.
void stop_inbox_watcher(lib::AppState& state, lib::BlockingPool& pool);

}  // namespace lumivar::imaging::edit_bridge
