#include "imaging/finalize/cull_task.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/blocking/blocking.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/finalize/cull_state_store.h"
#include "imaging/finalize/model_paths.h"
#include "imaging/timing/timing.h"
#include "lib/command_context.h"
#include "lib/command_error.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::finalize {

CullPipelineResult run_cull_pipeline_blocking(cache::manifest::Manifest& manifest, std::string_view engagement_id,
                                              const culling::ModelPaths& model_paths,
                                              const culling::scoring_profile::TomlProfileFile& profile,
                                              const lib::CommandContext& context) {
  if (auto row = manifest.get_engagement_state(engagement_id);
      row && *row && (*row)->state != cache::manifest::EngagementStateKind::Finalizing) {
    log::info(FINALIZE_LOG_TARGET,
              fmt::format("engagement={} left Finalizing before pipeline started; aborting", engagement_id));
    return std::unexpected(ImagingError::make(ImagingErrorKind::PipelineCancelled));
  }
  culling::EmittingCullEventSink sink(context.shared_events());
  if (const auto* runner = context.managed<CullPipelineRunner>()) {
    return runner->run(engagement_id, profile, manifest, model_paths, context.app_state(), sink);
  }
  return culling::run_cull_pipeline(engagement_id, profile, manifest, model_paths, context.app_state(), sink);
}

CullOutcome classify_cull_failure(std::string_view engagement_id, ImagingError error) {
  switch (error.kind) {
    case ImagingErrorKind::OnnxRuntimeUnavailable:
      log::error(FINALIZE_LOG_TARGET,
                 fmt::format("cull pipeline could not start for engagement={}: ONNX Runtime unavailable: {}",
                             engagement_id, error.text));
      return CullOutcome::runtime_missing();
    case ImagingErrorKind::ModelMissing:
      log::warn(FINALIZE_LOG_TARGET,
                fmt::format("cull pipeline skipped (model missing) for engagement={}: {}. All cull decisions "
                            "remain pending.",
                            engagement_id, error.text));
      return CullOutcome::skipped_model_missing(std::move(error.text));
    case ImagingErrorKind::PipelineCancelled:
      log::info(FINALIZE_LOG_TARGET,
                fmt::format("cull pipeline cancelled for engagement={}; partial results retained for completed "
                            "buckets",
                            engagement_id));
      return CullOutcome::cancelled();
    default: {
      std::string display = error.message();
      log::error(FINALIZE_LOG_TARGET, fmt::format("cull pipeline failed for engagement={}: {}", engagement_id, display));
      return CullOutcome::failed(std::move(display));
    }
  }
}

namespace {

// The outcome of a run whose profile was resolved.
CullOutcome cull_with_profile(const lib::CommandContext& context, const std::string& engagement_id,
                              const culling::ModelPaths& model_paths,
                              const culling::scoring_profile::TomlProfileFile& profile) {
  auto result = commands::manifest::with_session_manifest(
      context, engagement_id, cache::manifest::SessionManifestMode<CullPipelineResult>::must_exist(),
      [&](cache::manifest::Manifest& manifest) -> std::expected<CullPipelineResult, lib::CommandError> {
        return run_cull_pipeline_blocking(manifest, engagement_id, model_paths, profile, context);
      });
  if (!result) {
    const std::string display = lib::command_error_display(result.error());
    log::error(FINALIZE_LOG_TARGET,
               fmt::format("cull of engagement={} aborted before the pipeline result: {}", engagement_id, display));
    if (result.error().code == lib::CommandErrorCode::Internal) {
      return CullOutcome::failed(fmt::format("cull pipeline task panicked: {}", display));
    }
    return CullOutcome::failed(fmt::format("manifest unavailable: {}", display));
  }
  if (!*result) return classify_cull_failure(engagement_id, std::move(result->error()));
  log::info(FINALIZE_LOG_TARGET, fmt::format("cull pipeline complete for engagement={} low_coverage_buckets={}",
                                             engagement_id, (*result)->low_coverage_student_ids.size()));
  return CullOutcome::succeeded(std::move((*result)->low_coverage_student_ids));
}

}  // namespace

void run_cull_task(const lib::CommandContext& context, std::string engagement_id, lib::JobGuard guard,
                   std::optional<std::string> profile_name) {
  auto timer = timing::start_timer(engagement_id, "finalize.cull_total");
  std::optional<lib::JobGuard> slot(std::move(guard));
  log::info(FINALIZE_LOG_TARGET, fmt::format("starting cull pipeline for engagement={}", engagement_id));
  const culling::ModelPaths model_paths = resolve_model_paths(&context);
  std::optional<CullOutcome> outcome;
  auto profile = culling::scoring_profile::resolve_cull_profile(profile_name);
  if (!profile) {
    const std::string text = profile.error().message();
    log::error(FINALIZE_LOG_TARGET,
               fmt::format("could not load scoring profile for engagement={}: {}", engagement_id, text));
    outcome = CullOutcome::failed(fmt::format("scoring profile load failed: {}", text));
  } else {
    outcome = cull_with_profile(context, engagement_id, model_paths, *profile);
  }
  finish_cull_task(context, engagement_id, *outcome);
  // The slot is free only once the outcome is stored and announced; the timing covers the release.
  slot.reset();
  outcome.reset();
  timer.reset();
}

void finish_cull_task(const lib::CommandContext& context, std::string_view engagement_id, const CullOutcome& outcome) {
  auto stored = [&]() -> std::expected<void, lib::CommandError> {
    auto root = context.app_data_dir();
    if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
    return commands::blocking::run_blocking(
        context.pool(), [&, copy = outcome]() -> std::expected<void, lib::CommandError> {
          return persist_cull_outcome(*root, engagement_id, copy,
                                      cache::manifest::SessionManifestMode<std::monostate>::must_exist());
        });
  }();
  if (!stored) {
    log::error(FINALIZE_LOG_TARGET, fmt::format("failed to persist cull outcome for engagement={}: {}", engagement_id,
                                                lib::command_error_display(stored.error())));
  }
  lib::emit_cull_finished(context.events(), CullFinishedEvent{std::string(engagement_id), outcome});
}

}  // namespace lumivar::imaging::finalize
