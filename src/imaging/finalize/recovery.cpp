#include "imaging/finalize/recovery.h"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/blocking/blocking.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/finalize/cull_state_store.h"
#include "imaging/finalize/cull_task.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/command_error.h"
#include "lib/logging.h"

namespace lumivar::imaging::finalize {
namespace {

using cache::manifest::EngagementStateRow;
using cache::manifest::SessionManifestMode;

// Adds one recovery attempt on the blocking pool; the new count.
std::expected<int64_t, lib::CommandError> count_attempt(const lib::CommandContext& context,
                                                        std::string_view engagement_id) {
  auto root = context.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  return commands::blocking::run_blocking(context.pool(), [&]() -> std::expected<int64_t, lib::CommandError> {
    return record_recovery_attempt(*root, engagement_id, SessionManifestMode<int64_t>::must_exist());
  });
}

// The engagement's whole state row; none without a manifest or a row.
std::expected<std::optional<EngagementStateRow>, lib::CommandError> read_state_row(const lib::CommandContext& context,
                                                                                   std::string_view engagement_id) {
  return commands::manifest::with_session_manifest(
      context, std::string(engagement_id),
      SessionManifestMode<std::optional<EngagementStateRow>>::if_exists(std::nullopt),
      [&](cache::manifest::Manifest& manifest) { return manifest.get_engagement_state(engagement_id); });
}

// Finalizing with no stored outcome: a cull that ended without storing one.
bool is_interrupted(const EngagementStateRow& row) {
  return row.state == cache::manifest::EngagementStateKind::Finalizing && !row.cull_outcome;
}

}  // namespace

void spawn_cull_task(const lib::CommandContext& context, std::string engagement_id, lib::JobGuard guard,
                     std::optional<std::string> profile_name) {
  context.app_state().cancel_flag(engagement_id)->store(false);
  std::shared_ptr<const std::atomic<bool>> run_token = context.app_state().cull_runs().start_run(engagement_id);
  // The pool's jobs are copyable closures; the guard travels in a shared box and is released with
  // the task (or with the refused job).
  auto slot = std::make_shared<std::optional<lib::JobGuard>>(std::move(guard));
  const lib::CommandContext* shared_context = &context;
  std::string id = engagement_id;
  lib::run_detached(
      context.pool(),
      [shared_context, id = std::move(engagement_id), slot, profile = std::move(profile_name),
       run_token = std::move(run_token)] { run_cull_task(*shared_context, id, std::move(**slot), profile, run_token); },
      [id = std::move(id)](std::expected<void, std::string> done) {
        if (!done) {
          log::warn(FINALIZE_LOG_TARGET,
                    fmt::format("cull task for engagement={} did not complete: {}", id, done.error()));
        }
      });
}

void recover_engagement(const lib::CommandContext& context, std::string_view engagement_id) {
  const auto interrupted_row = [&]() -> std::optional<EngagementStateRow> {
    auto read = read_state_row(context, engagement_id);
    if (!read) {
      log::warn(FINALIZE_LOG_TARGET, fmt::format("crash-recovery read failed for engagement={}: {}", engagement_id,
                                                 lib::command_error_display(read.error())));
      return std::nullopt;
    }
    if (!*read || !is_interrupted(**read)) return std::nullopt;
    return std::move(*read);
  };
  // The registry is touched only for an engagement that looks interrupted.
  if (!interrupted_row()) return;
  std::optional<lib::JobGuard> guard = context.app_state().try_begin_job(engagement_id);
  if (!guard) return;

  // Decided on the row read again under the cull-results lock, after the slot was taken: a cull
  // that ended (and stored its outcome) between the first read and the slot, or a reset, is seen,
  // and a cull started here is registered before a reset waiting for the lock can clear it.
  const std::shared_ptr<std::mutex> results = context.app_state().cull_runs().results_lock(engagement_id);
  const std::scoped_lock lock(*results);
  const std::optional<EngagementStateRow> row = interrupted_row();
  if (!row) return;

  if (row->recovery_attempts >= MAX_RECOVERY_ATTEMPTS) {
    log::error(FINALIZE_LOG_TARGET,
               fmt::format("crash-recovery exhausted for engagement={} after {} attempts; marking Failed",
                           engagement_id, row->recovery_attempts));
    const CullOutcome outcome =
        CullOutcome::failed(fmt::format("auto-recovery exhausted after {} attempts", row->recovery_attempts));
    finish_cull_task(context, engagement_id, outcome);
    return;  // the slot is released here, after the outcome was stored and announced
  }

  auto attempt = count_attempt(context, engagement_id);
  if (!attempt) {
    log::warn(FINALIZE_LOG_TARGET, fmt::format("crash-recovery bookkeeping failed for engagement={}: {}",
                                               engagement_id, lib::command_error_display(attempt.error())));
    return;
  }
  log::info(FINALIZE_LOG_TARGET,
            fmt::format("crash-recovery resuming cull for engagement={} (attempt {})", engagement_id, *attempt));
  spawn_cull_task(context, std::string(engagement_id), std::move(*guard), std::nullopt);
}

}  // namespace lumivar::imaging::finalize
