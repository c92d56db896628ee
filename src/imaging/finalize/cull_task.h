// The cull task: the background run that culls one finalizing engagement and ends by storing
// exactly one CullOutcome in the engagement's manifest and sending it with "cull-finished".
//
// A task is started by spawn_cull_task ("imaging/finalize/recovery.h") with the engagement's job
// slot already taken; it holds the slot until the outcome has been stored and announced. The
// task resolves the model files and the scoring profile, then runs the culling pipeline on the
// blocking pool over the engagement's manifest under the engagement's cancel flag, sending
// "cull-progress" and "cull-cancelled" while it runs. Every way the run can end becomes one
// outcome: a profile that cannot be loaded, a manifest that cannot be opened, a blocking step that
// did not complete, the pipeline's result or its error. Nothing propagates to the starter.
//
// Each run has its own stop token (lib::CullRuns). A cull reset sets it: the run then never
// culls again and never stores its outcome, even when a later start clears the engagement's
// shared cancel flag. The pipeline and the storing of the outcome run under the engagement's
// cull-results lock, so no two runs, and no run and a reset, work on one engagement at once.
//
// Log target "imaging::finalize".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/culling/model_paths.h"
#include "imaging/culling/run.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/error.h"
#include "imaging/finalize/cull_outcome.h"
#include "lib/app_state.h"

namespace lumivar::cache::manifest {
class Manifest;
}
namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::finalize {

inline constexpr std::string_view FINALIZE_LOG_TARGET = "imaging::finalize";

// What the pipeline step yields: the run's summary or the pipeline's error.
using CullPipelineResult = std::expected<culling::CullRunSummary, ImagingError>;

// The culling run over an open manifest, with the signature of culling::run_cull_pipeline.
using CullPipelineFn = std::function<CullPipelineResult(
    std::string_view engagement_id, const culling::scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, const culling::ModelPaths& model_paths, lib::AppState& app_state,
    culling::CullEventSink& sink)>;

// A managed state of the context that replaces culling::run_cull_pipeline in every cull task of
// that context (tools and tests that cull over stand-ins). The program registers none.
// Immutable after registration; thread-safe.
struct CullPipelineRunner {
  CullPipelineFn run;
};

// The pipeline step of a cull task, run on a blocking-pool thread over the engagement's open
// manifest. When the engagement's state row exists and is not finalizing, logs
// "engagement={} left Finalizing before pipeline started; aborting" and yields PipelineCancelled
// without culling. Otherwise (finalizing, no row, or a row that cannot be read) it culls with
// the engagement's cancel flag and a sink on the context's emitter.
CullPipelineResult run_cull_pipeline_blocking(cache::manifest::Manifest& manifest, std::string_view engagement_id,
                                              const culling::ModelPaths& model_paths,
                                              const culling::scoring_profile::TomlProfileFile& profile,
                                              const lib::CommandContext& context);

// A scoring profile file named by the front end must be smaller than this. Profiles are a few
// kilobytes; the bound keeps a wrong path from reading a large file into memory.
inline constexpr uint64_t MAX_PROFILE_FILE_BYTES = 1024 * 1024;

// The scoring profile of a cull, decided anew on every call. Without a name, or with a preset
// name ("studio", "lifestyle", exact), as culling::scoring_profile::resolve_cull_profile. Any
// other name is a path chosen by the front end: it must pass the path policy
// (commands::ipc_path::ensure_path_allowed) and name a regular file smaller than
// MAX_PROFILE_FILE_BYTES holding UTF-8; a parse error names only the line and column of the
// fault, never the file's text. Logs "cull profile resolved: source=path path={}" for a path.
// Errors: Unknown "{name} is not a recognised preset name and could not be loaded as a path: {}"
// around the display of the Io, Parse or Validation error of the path; those of the resolution
// without a name.
std::expected<culling::scoring_profile::TomlProfileFile, culling::scoring_profile::ScoringProfileError>
resolve_cull_profile(const lib::CommandContext& context, const std::optional<std::string>& profile_name);

// The outcome of a pipeline error, logged: OnnxRuntimeUnavailable -> runtime_missing (Error);
// ModelMissing -> skipped_model_missing with the error's own text (Warn); PipelineCancelled ->
// cancelled (Info); anything else -> failed with the error's display text (Error).
CullOutcome classify_cull_failure(std::string_view engagement_id, ImagingError error);

// Runs one cull of `engagement_id` to its end on the calling blocking-pool thread: resolves the
// models and the profile (none: the default resolution); then, holding the engagement's
// cull-results lock, runs the pipeline step and stores the outcome, both only while `run_token`
// is unset; then sends "cull-finished" and releases `guard`. A run whose token is set before the
// pipeline does not cull; one whose token is set by the time its outcome is ready does not
// store it (logged at Info "cull run for engagement={} was stopped by a cull reset; its outcome
// is not stored"); both still send "cull-finished" with the cancelled outcome. Never fails.
// When stage timing is on, records "finalize.cull_total" for the whole run after the release.
// `context` must outlive the call.
void run_cull_task(const lib::CommandContext& context, std::string engagement_id, lib::JobGuard guard,
                   std::optional<std::string> profile_name, std::shared_ptr<const std::atomic<bool>> run_token);

// Stores `outcome` for the engagement (the manifest must exist; a failure is logged at Error as
// "failed to persist cull outcome for engagement={}: {}") and then, whatever the store did,
// sends "cull-finished" {"engagementId", "outcome"}. Never fails; blocking. The caller holds the
// engagement's cull-results lock.
void finish_cull_task(const lib::CommandContext& context, std::string_view engagement_id, const CullOutcome& outcome);

}  // namespace lumivar::imaging::finalize
