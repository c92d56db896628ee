/*
 * Runs one cull of a finalizing engagement and turns every way it can end into a single
 * CullOutcome that is stored and announced. run_cull_task resolves the model paths and the scoring
 * profile (default, preset, or a front-end path read by the local helpers). Then, under the
 * engagement's cull-results lock, it runs cull_with_profile, which opens the manifest and runs the
 * pipeline step, mapping errors through classify_cull_failure. finish_cull_task writes the outcome
 * on the blocking pool and emits "cull-finished". The run token is read twice under the lock, so a
 * reset either prevents the cull or prevents storing its outcome.
 */
#include "imaging/finalize/cull_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/blocking/blocking.h"
#include "commands/ipc_path/ipc_path.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/finalize/cull_state_store.h"
#include "imaging/finalize/model_paths.h"
#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/command_error.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::finalize {

CullPipelineResult run_cull_pipeline_blocking(cache::manifest::Manifest& manifest, std::string_view engagement_id,
                                              const culling::ModelPaths& model_paths,
                                              const culling::scoring_profile::TomlProfileFile& profile,
                                              const lib::CommandContext& context) {
  // Only a readable, present row in another state aborts the run. A missing row or a failed read
  // falls through to the pipeline, so this check does not reject unknown engagements.
  if (auto row = manifest.get_engagement_state(engagement_id);
      row && *row && (*row)->state != cache::manifest::EngagementStateKind::Finalizing) {
    log::info(FINALIZE_LOG_TARGET,
              fmt::format("engagement={} left Finalizing before pipeline started; aborting", engagement_id));
    return std::unexpected(ImagingError::make(ImagingErrorKind::PipelineCancelled));
  }
  culling::EmittingCullEventSink sink(context.shared_events());
  // A registered runner gets exactly the arguments and sink the real pipeline would, so events
  // take the same route either way.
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
    // Every other kind uses the display text from message(); only ModelMissing stores the error's
    // raw text field in the outcome.
    default: {
      std::string display = error.message();
      log::error(FINALIZE_LOG_TARGET, fmt::format("cull pipeline failed for engagement={}: {}", engagement_id, display));
      return CullOutcome::failed(std::move(display));
    }
  }
}

namespace {

using culling::scoring_profile::ScoringProfileError;
using culling::scoring_profile::ScoringProfileErrorKind;
using culling::scoring_profile::TomlProfileFile;

// Every profile file failure is reported as Io, prefixed with the name the front end sent: name
// "my.toml" with reason "not a regular file" gives "my.toml: not a regular file".
std::unexpected<ScoringProfileError> profile_io_error(std::string_view name, std::string_view reason) {
  return std::unexpected(ScoringProfileError{ScoringProfileErrorKind::Io, fmt::format("{}: {}", name, reason)});
}

// The bytes of the regular file at `path` (canonical), refused when it is anything else or not
// smaller than MAX_PROFILE_FILE_BYTES. Opened without following a link and without blocking, so
// that a link or a pipe put in place after the path check is refused, not read.
std::expected<std::string, ScoringProfileError> read_profile_file(std::string_view name,
                                                                  const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return profile_io_error(name, std::error_code(errno, std::generic_category()).message());
  // closer holds a pointer to the local descriptor so that every return after this point closes
  // it; its deleter closes the descriptor and frees nothing else.
  const std::unique_ptr<const int, decltype([](const int* open_fd) { ::close(*open_fd); })> closer(&fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return profile_io_error(name, std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(info.st_mode)) return profile_io_error(name, "not a regular file");
  const auto too_large = [&] {
    return profile_io_error(name, fmt::format("file is not smaller than the limit of {} bytes", MAX_PROFILE_FILE_BYTES));
  };
  // The limit is exclusive: with MAX_PROFILE_FILE_BYTES at 1048576, a file of 1048575 bytes passes
  // and one of 1048576 is refused.
  if (static_cast<uint64_t>(info.st_size) >= MAX_PROFILE_FILE_BYTES) return too_large();
  // Read at most the limit: a file that grew after the size check is refused as well.
  std::string bytes(MAX_PROFILE_FILE_BYTES, '\0');
  size_t used = 0;
  // Fills the buffer until end of file or until it is full, retrying reads interrupted by a
  // signal.
  while (used < bytes.size()) {
    const ssize_t count = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return profile_io_error(name, std::error_code(errno, std::generic_category()).message());
    }
    if (count == 0) break;
    used += static_cast<size_t>(count);
  }
  // A full buffer cannot show whether more bytes followed, so reading exactly the limit is refused
  // just like a larger file.
  if (used >= MAX_PROFILE_FILE_BYTES) return too_large();
  bytes.resize(used);
  return bytes;
}

// The profile file that the front end named with `name`. A parse error keeps only the place of
// the fault: the reader's own text quotes the offending line, and this file may be any file the
// path policy lets through, whose text must not end up in the stored outcome.
std::expected<TomlProfileFile, ScoringProfileError> load_front_end_profile(const lib::CommandContext& context,
                                                                           const std::string& name) {
  auto allowed = commands::ipc_path::ensure_path_allowed(context, name);
  if (!allowed) return profile_io_error(name, allowed.error().message);
  auto bytes = read_profile_file(name, *allowed);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A round trip through to_valid_utf8 that changes the bytes is taken as invalid UTF-8, and the
  // check runs before the parser ever sees the text.
  if (json::to_valid_utf8(*bytes) != *bytes) return profile_io_error(name, "file content is not valid UTF-8");
  auto profile = culling::scoring_profile::parse_profile_toml(*bytes);
  // Only Parse errors are rewritten; Io and Validation errors keep their own text. A line of 0 is
  // read as no known position.
  if (!profile && profile.error().kind == ScoringProfileErrorKind::Parse) {
    ScoringProfileError& error = profile.error();
    error.text = error.line == 0
                     ? std::string("TOML parse error at an unknown position")
                     : fmt::format("TOML parse error at line {}, column {}", error.line, error.column);
  }
  return profile;
}

// The outcome of a run whose profile was resolved.
CullOutcome cull_with_profile(const lib::CommandContext& context, const std::string& engagement_id,
                              const culling::ModelPaths& model_paths,
                              const culling::scoring_profile::TomlProfileFile& profile) {
  // Under must_exist, the outer command error covers opening the manifest and the blocking step,
  // while the inner CullPipelineResult carries the pipeline's own error.
  auto result = commands::manifest::with_session_manifest(
      context, engagement_id, cache::manifest::SessionManifestMode<CullPipelineResult>::must_exist(),
      [&](cache::manifest::Manifest& manifest) -> std::expected<CullPipelineResult, lib::CommandError> {
        return run_cull_pipeline_blocking(manifest, engagement_id, model_paths, profile, context);
      });
  if (!result) {
    const std::string display = lib::command_error_display(result.error());
    log::error(FINALIZE_LOG_TARGET,
               fmt::format("cull of engagement={} aborted before the pipeline result: {}", engagement_id, display));
    // An Internal code is reported as a panicked task; every other command error is reported as
    // the manifest being unavailable.
    if (result.error().code == lib::CommandErrorCode::Internal) {
      return CullOutcome::failed(fmt::format("cull pipeline task panicked: {}", display));
    }
    return CullOutcome::failed(fmt::format("manifest unavailable: {}", display));
  }
  // The outer expected succeeded, so here the pipeline's own error is classified; a success stores
  // the low-coverage student ids.
  if (!*result) return classify_cull_failure(engagement_id, std::move(result->error()));
  log::info(FINALIZE_LOG_TARGET, fmt::format("cull pipeline complete for engagement={} low_coverage_buckets={}",
                                             engagement_id, (*result)->low_coverage_student_ids.size()));
  return CullOutcome::succeeded(std::move((*result)->low_coverage_student_ids));
}

}  // namespace

std::expected<TomlProfileFile, ScoringProfileError> resolve_cull_profile(
    const lib::CommandContext& context, const std::optional<std::string>& profile_name) {
  // No name means the library's default resolution, with no path handling at all.
  if (!profile_name) return culling::scoring_profile::resolve_cull_profile(std::nullopt);
  const std::string& name = *profile_name;
  // The preset is loaded only to learn whether the name is a preset. Any result other than
  // Unknown, including a preset that fails to load for another reason, goes to the library
  // resolution, so a broken preset is never retried as a path.
  auto preset = culling::scoring_profile::load_preset_profile(name);
  if (preset || preset.error().kind != ScoringProfileErrorKind::Unknown) {
    return culling::scoring_profile::resolve_cull_profile(profile_name);
  }
  auto from_path = load_front_end_profile(context, name);
  // The path's Io, Parse or Validation error is wrapped as Unknown, so callers see one kind for a
  // name that is neither a preset nor a loadable file.
  if (!from_path) {
    return std::unexpected(ScoringProfileError{
        ScoringProfileErrorKind::Unknown,
        fmt::format("{} is not a recognised preset name and could not be loaded as a path: {}", name,
                    from_path.error().message())});
  }
  log::info(FINALIZE_LOG_TARGET, fmt::format("cull profile resolved: source=path path={}", name));
  return from_path;
}

void run_cull_task(const lib::CommandContext& context, std::string engagement_id, lib::JobGuard guard,
                   std::optional<std::string> profile_name, std::shared_ptr<const std::atomic<bool>> run_token) {
  auto timer = timing::start_timer(engagement_id, "finalize.cull_total");
  // Held in an optional so the slot can be released at a chosen point below instead of at the end
  // of the scope.
  std::optional<lib::JobGuard> slot(std::move(guard));
  log::info(FINALIZE_LOG_TARGET, fmt::format("starting cull pipeline for engagement={}", engagement_id));
  // Models and profile are resolved before the results lock is taken, so a reset waiting on that
  // lock is not held up by these file checks.
  const culling::ModelPaths model_paths = resolve_model_paths(&context);
  auto profile = resolve_cull_profile(context, profile_name);
  std::optional<CullOutcome> outcome;
  {
    // The mutex is shared per engagement through cull_runs, so all runs and resets of one
    // engagement serialize on it.
    const std::shared_ptr<std::mutex> results = context.app_state().cull_runs().results_lock(engagement_id);
    const std::scoped_lock lock(*results);
    // A token that is already set means a reset came before this run reached the lock. The cull is
    // skipped, outcome stays empty, and the second check takes the stopped branch.
    if (!run_token->load()) {
      if (!profile) {
        const std::string text = profile.error().message();
        log::error(FINALIZE_LOG_TARGET,
                   fmt::format("could not load scoring profile for engagement={}: {}", engagement_id, text));
        outcome = CullOutcome::failed(fmt::format("scoring profile load failed: {}", text));
      } else {
        outcome = cull_with_profile(context, engagement_id, model_paths, *profile);
      }
    }
    // Checked again under the lock: a reset that came while the pipeline ran has already sent
    // the engagement back, and waits for this lock to clear its results.
    if (!run_token->load()) {
      // This relies on a token that was once set never being cleared: the first check then also
      // saw it unset, so outcome holds a value here.
      finish_cull_task(context, engagement_id, *outcome);
    } else {
      log::info(FINALIZE_LOG_TARGET,
                fmt::format("cull run for engagement={} was stopped by a cull reset; its outcome is not stored",
                            engagement_id));
      // A stopped run announces cancelled whatever the pipeline produced. It emits directly
      // instead of through finish_cull_task, so nothing is written to the manifest.
      outcome = CullOutcome::cancelled();
      lib::emit_cull_finished(context.events(), CullFinishedEvent{engagement_id, *outcome});
    }
  }
  // The slot is free only once the outcome is stored and announced; the timing covers the release.
  slot.reset();
  outcome.reset();
  timer.reset();
}

void finish_cull_task(const lib::CommandContext& context, std::string_view engagement_id, const CullOutcome& outcome) {
  // Turns a missing app data directory into the same command error type as a failed write, so one
  // log line covers both.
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
  // Sent even when storing failed, so the front end always learns that the run ended.
  lib::emit_cull_finished(context.events(), CullFinishedEvent{std::string(engagement_id), outcome});
}

}  // namespace lumivar::imaging::finalize
