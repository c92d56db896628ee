// Stopping the edit bridge's inbox watcher: the body of the synchronous command
// `edit_bridge_stop_inbox_watcher`.
#pragma once

#include "lib/app_state.h"
#include "lib/blocking_pool.h"

namespace lumivar::imaging::edit_bridge {

// Takes the watcher out of the slot of `state` (the slot is empty afterwards) and, when one was
// running, starts its stop as a job on `pool` without waiting for it; the job logs
// "inbox watcher stopped" and then the stage-timing summary. Does nothing when no watcher runs. Never fails; any thread.
void edit_bridge_stop_inbox_watcher(lib::AppState& state, lib::BlockingPool& pool);

}  // namespace lumivar::imaging::edit_bridge
