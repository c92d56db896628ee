/*
 * Runs the crash-recovery pass at start-up. It lists the engagements that have a session manifest,
 * hands each one to the resume check in turn, and then sweeps the models folder.
 */
#include "lib/startup_recovery.h"

#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/blocking/blocking.h"
#include "imaging/finalize/cull_state_store.h"
#include "imaging/finalize/cull_task.h"
#include "imaging/finalize/recovery.h"
#include "imaging/model_install/models_folder.h"
#include "lib/command_context.h"
#include "lib/command_error.h"
#include "lib/logging.h"

namespace lumivar::lib {

void run_startup_recovery_sweep(const CommandContext& context) {
  constexpr std::string_view TARGET = imaging::finalize::FINALIZE_LOG_TARGET;
  if (auto app_data = context.app_data_dir(); !app_data) {
    log::warn(TARGET, "crash-recovery sweep skipped: app data dir unresolved");
  } else {
    // The scan of the "sessions" folder under the app data folder goes through run_blocking on the
    // context's pool and yields engagement ids.
    auto listed = commands::blocking::run_blocking(
        context.pool(), [&]() -> std::expected<std::vector<std::string>, CommandError> {
          return imaging::finalize::scan_session_engagements(*app_data / "sessions");
        });
    std::vector<std::string> ids;
    if (listed) {
      ids = std::move(*listed);
    } else {
      log::warn(TARGET, fmt::format("crash-recovery session scan failed: {}", command_error_display(listed.error())));
    }
    log::info(TARGET, fmt::format("crash-recovery sweep: scanning {} engagement manifest(s)", ids.size()));
    for (const std::string& id : ids) imaging::finalize::recover_engagement(context, id);
  }
  imaging::model_install::sweep_partial_downloads(context);
}

}  // namespace lumivar::lib
