/*
 * Stops the edit bridge's inbox watcher without blocking the caller. The handle is taken out of
 * the app state, and its stop runs as a detached job on the blocking pool, whose completion
 * callback logs the outcome.
 */
#include "imaging/edit_bridge/inbox_watcher_stop.h"

#include <memory>

#include "imaging/timing/timing.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge::inbox";

}  // namespace

void edit_bridge_stop_inbox_watcher(lib::AppState& state, lib::BlockingPool& pool) {
  std::unique_ptr<lib::InboxWatcherHandle> watcher = state.inbox_watcher().take();
  if (!watcher) return;
  // std::function needs a copyable closure; the job is the watcher's only owner.
  std::shared_ptr<lib::InboxWatcherHandle> owned(std::move(watcher));
  lib::run_detached(
      pool, [owned] { owned->stop(); },
      [](std::expected<void, std::string> stopped) {
        if (stopped) {
          log::info(LOG_TARGET, "inbox watcher stopped");
          // The stage-timing summary is logged only after a stop that succeeded; a failed stop
          // logs just the warning with the error text.
          imaging::timing::log_timing_summary();
        } else {
          log::warn(LOG_TARGET, "inbox watcher stop failed: " + stopped.error());
        }
      });
}

}  // namespace lumivar::imaging::edit_bridge
