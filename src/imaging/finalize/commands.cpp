/*
 * Implements the engagement lifecycle commands and the two rejected-photo cleanup commands. Each
 * handler reads "engagementId" from the arguments, then runs a lambda inside with_session_manifest
 * against that engagement's manifest, and maps the lambda's failure to a CommandError. Side
 * effects run after the manifest closes: the cull task in finalize_engagement, recovery in
 * retry_cull, and detached recovery when the lifecycle is read. reset_cull_state is the one
 * handler that touches shared AppState first: it raises the cancel flag, stops runs and forgets
 * the job, then clears the manifest under the cull-results lock.
 */
#include "imaging/finalize/commands.h"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/finalize/cleanup.h"
#include "imaging/finalize/cull_task.h"
#include "imaging/finalize/error.h"
#include "imaging/finalize/recovery.h"
#include "imaging/publish/gallery_source.h"
#include "json/strict_json.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/logging.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::finalize {
namespace {

using cache::manifest::EngagementStateKind;
using cache::manifest::EngagementStateRow;
using cache::manifest::Manifest;
using cache::manifest::ManifestError;
using cache::manifest::ManifestErrorKind;
using cache::manifest::SessionManifestMode;
using commands::manifest::with_session_manifest;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandError;
using lib::CommandOutcome;
using Empty = std::monostate;

// Wraps a lifecycle refusal as an unexpected CommandError, so lambdas typed std::expected<_,
// CommandError> can return it directly.
std::unexpected<CommandError> lifecycle_failure(LifecycleError error) {
  return std::unexpected(lib::command_error_from_lifecycle_error(error));
}

// Both kinds count as an absent engagement row, so a missing state row and a missing photo map to
// the same refusal.
bool is_missing_row(const ManifestError& error) {
  return error.kind == ManifestErrorKind::EngagementStateMissing || error.kind == ManifestErrorKind::PhotoNotFound;
}

// A store failure of the reset and the review: a missing row is the lifecycle refusal, a
// finalized engagement refuses the reset, anything else keeps the store's own text.
CommandError reset_or_review_failure(const ManifestError& error) {
  // The missing-row check comes first, so an absent row is always answered as unknown_engagement
  // whatever other kind it might overlap.
  if (is_missing_row(error)) return lib::command_error_from_lifecycle_error(LifecycleError::UnknownEngagement);
  if (error.kind == ManifestErrorKind::ResetStateForbidden) {
    return lib::command_error_from_lifecycle_error(LifecycleError::ResetForbidden);
  }
  return lib::command_error_with_message(lib::CommandErrorCode::ManifestUnavailable, error.message());
}

// Turns a body that yields no data into the command's answer: JSON null on success, otherwise the
// error unchanged.
CommandOutcome answer_null(const std::expected<Empty, CommandError>& done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

// Answers the state word, for example "collecting", through cache::manifest::as_str;
// engagement_state_kind_or_init may create a missing row as collecting.
CommandOutcome get_engagement_state(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto state = with_session_manifest(
      ctx, *engagement_id, SessionManifestMode<EngagementStateKind>::if_exists(EngagementStateKind::Collecting),
      [&](Manifest& manifest) { return manifest.engagement_state_kind_or_init(*engagement_id); });
  if (!state) return std::unexpected(state.error());
  return std::string(cache::manifest::as_str(*state));
}

// Answers {"state", "cullReviewedAt"} in that key order, and starts the detached recovery check
// when the state is finalizing.
CommandOutcome get_engagement_lifecycle(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto lifecycle = with_session_manifest(
      ctx, *engagement_id, SessionManifestMode<EngagementLifecycle>::if_exists(EngagementLifecycle{}),
      [&](Manifest& manifest) { return read_engagement_lifecycle(manifest, *engagement_id); });
  if (!lifecycle) return std::unexpected(lifecycle.error());
  // Every read of a finalizing engagement checks for an interrupted cull; the check does
  // nothing while a cull runs or once an outcome is stored.
  if (lifecycle->state == EngagementStateKind::Finalizing) spawn_lifecycle_recovery(ctx, *engagement_id);
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = std::string(cache::manifest::as_str(lifecycle->state));
  // A row without a review stamp, or no row at all, gives JSON null, never an empty string.
  out["cullReviewedAt"] = lifecycle->cull_reviewed_at ? json::OrderedJson(*lifecycle->cull_reviewed_at) : nullptr;
  return out;
}

// Moves the engagement from collecting to finalizing, then starts the cull only if no job already
// holds the engagement's slot; either way the answer is null.
CommandOutcome finalize_engagement(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // profileName may be absent, but a present value of the wrong type fails the command before the
  // manifest is opened.
  auto profile_name = args.optional_string("profileName");
  if (!profile_name) return std::unexpected(profile_name.error());
  auto begun = with_session_manifest(ctx, *engagement_id, SessionManifestMode<Empty>::create(),
                                     [&](Manifest& manifest) -> std::expected<Empty, CommandError> {
                                       // begin_finalizing yields expected<void>; the body converts
                                       // it to Empty because the session mode is typed on Empty.
                                       auto done = begin_finalizing(manifest, *engagement_id);
                                       if (!done) return std::unexpected(done.error());
                                       return Empty{};
                                     });
  if (!begun) return std::unexpected(begun.error());
  // With the slot taken, the cull already registered for the engagement stores the outcome.
  if (auto guard = ctx.app_state().try_begin_job(*engagement_id)) {
    // The job guard moves into the task, so the slot stays taken for as long as the task holds it.
    spawn_cull_task(ctx, *engagement_id, std::move(*guard), std::move(*profile_name));
  }
  return nullptr;
}

CommandOutcome commit_finalize_engagement(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // This body's error type is LifecycleError, not CommandError, so commit_finalizing's refusal
  // passes through unchanged.
  return answer_null(with_session_manifest(ctx, *engagement_id, SessionManifestMode<Empty>::must_exist(),
                                           [&](Manifest& manifest) -> std::expected<Empty, LifecycleError> {
                                             auto done = manifest.commit_finalizing(*engagement_id);
                                             if (!done) return std::unexpected(done.error());
                                             return Empty{};
                                           }));
}

// Answers the stored outcome as a JSON object, or null when there is no state row or no stored
// outcome.
CommandOutcome get_engagement_cull_outcome(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto outcome = with_session_manifest(
      ctx, *engagement_id, SessionManifestMode<std::optional<CullOutcome>>::if_exists(std::nullopt),
      [&](Manifest& manifest) -> std::expected<std::optional<CullOutcome>, ManifestError> {
        auto row = manifest.get_engagement_state(*engagement_id);
        if (!row) return std::unexpected(std::move(row.error()));
        // A missing row is not an error here: it becomes an empty optional and then a JSON null
        // answer.
        if (!*row) return std::optional<CullOutcome>();
        return std::move((*row)->cull_outcome);
      });
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return nullptr;
  return cull_outcome_to_json(**outcome);
}

// Only a finalizing engagement may retry. The stored outcome is cleared first, because the
// recovery check does nothing once an outcome exists.
CommandOutcome retry_cull(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto cleared = with_session_manifest(
      ctx, *engagement_id, SessionManifestMode<Empty>::must_exist(),
      [&](Manifest& manifest) -> std::expected<Empty, CommandError> {
        auto row = manifest.get_engagement_state(*engagement_id);
        if (!row) return std::unexpected(lib::command_error_from_manifest_error(row.error()));
        // Unlike the reset, a missing row in this body is refused directly as unknown_engagement
        // rather than through reset_or_review_failure.
        if (!*row) return lifecycle_failure(LifecycleError::UnknownEngagement);
        if ((*row)->state != EngagementStateKind::Finalizing) return lifecycle_failure(LifecycleError::InvalidTransition);
        auto reset = manifest.reset_cull_outcome_for_retry(*engagement_id);
        if (!reset) return std::unexpected(lib::command_error_from_manifest_error(reset.error()));
        return Empty{};
      });
  if (!cleared) return std::unexpected(cleared.error());
  // Recovery runs on this command's own thread after the manifest session has closed, so the
  // answer comes only once it returns.
  recover_engagement(ctx, *engagement_id);
  return nullptr;
}

CommandOutcome reset_cull_state(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  lib::AppState& state = ctx.app_state();
  // Stop first, whatever follows: the running pipeline ends at its next check, every run started
  // so far is stopped for good, and a new finalize may take the slot at once.
  state.cancel_flag(*engagement_id)->store(true);
  state.cull_runs().stop_runs(*engagement_id);
  // Releasing the job slot before the manifest write lets a finalize that arrives during the reset
  // start at once.
  state.forget_job(*engagement_id);
  return answer_null(with_session_manifest(
      ctx, *engagement_id, SessionManifestMode<Empty>::must_exist(),
      [&](Manifest& manifest) -> std::expected<Empty, CommandError> {
        // Waits for a stopped run to leave the pipeline, so that nothing it writes outlives the
        // reset; a run started by a resume check meanwhile is stopped too.
        const std::shared_ptr<std::mutex> results = state.cull_runs().results_lock(*engagement_id);
        const std::scoped_lock lock(*results);
        state.cull_runs().stop_runs(*engagement_id);
        auto reset = manifest.reset_cull_state_for_engagement(*engagement_id);
        // A missing row answers unknown_engagement, and a finalized engagement answers
        // reset_forbidden.
        if (!reset) return std::unexpected(reset_or_review_failure(reset.error()));
        return Empty{};
      }));
}

// Stamps the review time with time_fmt::now(), sharing the reset's failure mapping, so an absent
// engagement answers unknown_engagement.
CommandOutcome mark_cull_reviewed(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  return answer_null(with_session_manifest(ctx, *engagement_id, SessionManifestMode<Empty>::must_exist(),
                                           [&](Manifest& manifest) -> std::expected<Empty, CommandError> {
                                             auto marked = manifest.set_cull_reviewed_at(*engagement_id, time_fmt::now());
                                             if (!marked) return std::unexpected(reset_or_review_failure(marked.error()));
                                             return Empty{};
                                           }));
}

// A non-string value fails with as_string's error. Any text parse_originals_policy rejects, for
// example "keep", names the two accepted words in the message.
std::expected<OriginalsPolicy, json::JsonError> decode_originals_policy(const json::Json& value) {
  auto text = json::as_string(value);
  if (!text) return std::unexpected(text.error());
  auto policy = parse_originals_policy(*text);
  if (!policy) {
    return std::unexpected(
        json::JsonError{fmt::format("unknown variant `{}`, expected `keepOriginals` or `alsoTrashOriginals`", *text)});
  }
  return *policy;
}

// The frame of both cleanup commands; `gallery_sources` says whether the engagement's gallery
// source JPEGs go with its photos (the editor-rejected cleanup).
CommandOutcome cleanup_command(CommandContext& ctx, const CommandArgs& args, bool gallery_sources) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // The policy is decoded and the cleanup roots are resolved before the manifest is opened, so a
  // bad argument never touches the manifest.
  auto policy = args.decode<OriginalsPolicy>("policy", decode_originals_policy);
  if (!policy) return std::unexpected(policy.error());
  auto roots = cleanup_roots(ctx);
  if (!roots) return std::unexpected(roots.error());
  auto report = with_session_manifest(
      ctx, *engagement_id, SessionManifestMode<CleanupReport>::must_exist(),
      [&](Manifest& manifest) -> std::expected<CleanupReport, CleanupPreflightError> {
        // The plain cleanup needs no gallery directory; only the editor-rejected path derives one
        // from roots->app_data.
        if (!gallery_sources) return cleanup_rejected(manifest, *engagement_id, *policy, *roots);
        // The id has passed the engagement-id rule when the manifest was opened.
        const auto gallery_dir = publish::gallery_source_dir(roots->app_data, *engagement_id);
        // A failure to derive the gallery directory is refused as a preflight error, before any
        // deletion.
        if (!gallery_dir) return std::unexpected(CleanupPreflightError::from(gallery_dir.error()));
        return cleanup_editor_rejected(manifest, *engagement_id, *policy, *roots, *gallery_dir);
      });
  if (!report) return std::unexpected(report.error());
  // The report is answered as its own JSON form.
  return report->to_json();
}

CommandOutcome delete_rejected_photos(CommandContext& ctx, const CommandArgs& args) {
  return cleanup_command(ctx, args, false);
}

CommandOutcome delete_editor_rejected_photos(CommandContext& ctx, const CommandArgs& args) {
  return cleanup_command(ctx, args, true);
}

}  // namespace

// The state is read before it is written, so a refusal as invalid_transition leaves the manifest
// unchanged.
std::expected<void, CommandError> begin_finalizing(Manifest& manifest, std::string_view engagement_id) {
  auto current = manifest.engagement_state_kind_or_init(engagement_id);
  if (!current) return lifecycle_failure(current.error());
  // Only collecting may move; finalizing or finalized engagements are refused.
  if (*current != EngagementStateKind::Collecting) return lifecycle_failure(LifecycleError::InvalidTransition);
  if (auto moved = manifest.set_engagement_state(engagement_id, EngagementStateKind::Finalizing, std::nullopt);
      !moved) {
    // A missing row means the write changed nothing (unknown_engagement); every other store
    // failure becomes the generic manifest_error.
    return lifecycle_failure(is_missing_row(moved.error()) ? LifecycleError::UnknownEngagement
                                                           : LifecycleError::ManifestError);
  }
  // A stale outcome of an earlier run would hide a crash of this one from the resume check.
  if (auto cleared = manifest.clear_cull_for_new_run(engagement_id); !cleared) {
    return std::unexpected(lib::command_error_from_manifest_error(cleared.error()));
  }
  return {};
}

// The state is read first, which may create the row as collecting; the row is then read again only
// for its review stamp.
std::expected<EngagementLifecycle, CommandError> read_engagement_lifecycle(Manifest& manifest,
                                                                           std::string_view engagement_id) {
  auto state = manifest.engagement_state_kind_or_init(engagement_id);
  if (!state) return lifecycle_failure(state.error());
  auto row = manifest.get_engagement_state(engagement_id);
  if (!row) return std::unexpected(lib::command_error_from_manifest_error(row.error()));
  EngagementLifecycle lifecycle;
  lifecycle.state = *state;
  // When the row read finds nothing, cull_reviewed_at stays empty and the state read above still
  // stands.
  if (*row) lifecycle.cull_reviewed_at = (*row)->cull_reviewed_at;
  return lifecycle;
}

// The task captures a raw pointer to the context, which is why the context must outlive the
// detached run.
void spawn_lifecycle_recovery(const CommandContext& context, std::string engagement_id) {
  const CommandContext* shared_context = &context;
  // A second copy of the id is kept because the first is moved into the task lambda, while the
  // completion callback needs it for its log line.
  std::string id = engagement_id;
  lib::run_detached(
      context.pool(), [shared_context, id = std::move(engagement_id)] { recover_engagement(*shared_context, id); },
      [id = std::move(id)](std::expected<void, std::string> done) {
        // Only a failed run is logged, as a warning; a successful check reports nothing.
        if (!done) {
          log::warn(FINALIZE_LOG_TARGET,
                    fmt::format("crash-recovery check for engagement={} did not complete: {}", id, done.error()));
        }
      });
}

// Every command is registered as Blocking, which matches the handlers doing manifest I/O on the
// calling thread.
void register_finalize_commands(lib::CommandRegistry& registry) {
  using lib::CommandMode;
  registry.add("get_engagement_state", CommandMode::Blocking, get_engagement_state);
  registry.add("get_engagement_lifecycle", CommandMode::Blocking, get_engagement_lifecycle);
  registry.add("finalize_engagement", CommandMode::Blocking, finalize_engagement);
  registry.add("commit_finalize_engagement", CommandMode::Blocking, commit_finalize_engagement);
  registry.add("get_engagement_cull_outcome", CommandMode::Blocking, get_engagement_cull_outcome);
  registry.add("retry_cull", CommandMode::Blocking, retry_cull);
  registry.add("reset_cull_state", CommandMode::Blocking, reset_cull_state);
  registry.add("mark_cull_reviewed", CommandMode::Blocking, mark_cull_reviewed);
  registry.add("delete_rejected_photos", CommandMode::Blocking, delete_rejected_photos);
  registry.add("delete_editor_rejected_photos", CommandMode::Blocking, delete_editor_rejected_photos);
}

}  // namespace lumivar::imaging::finalize
