#include "tools/corpus_harness.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/culling/ml/inference.h"
#include "imaging/culling/run.h"
#include "imaging/finalize/model_paths.h"
#include "lib/app_state.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
namespace culling = imaging::culling;
namespace scoring_profile = imaging::culling::scoring_profile;
using cache::manifest::BucketConfidence;
using cache::manifest::PhotoRow;

// Every seeded photo gets the same capture time: the test set's own times play no part in a cull
// that already knows each photo's kid.
constexpr std::string_view SEEDED_CAPTURE_TIME = "2026-05-01T10:00:00Z";

// One pool of `count` sessions of the model at `path`, each wrapped with the model's fixed
// settings (the wrappers' defaults, the same as the program's model set). The first session
// failure drops the sessions made so far.
template <typename Wrapper>
std::expected<std::shared_ptr<culling::SessionPool<Wrapper>>, imaging::ImagingError>
build_model_pool(const fs::path& path, size_t count) {
  std::vector<Wrapper> wrappers;
  wrappers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto session = culling::ml::create_session(path);
    if (!session) return std::unexpected(std::move(session.error()));
      // Every member but the session keeps its default: the model's fixed settings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    wrappers.push_back(Wrapper{std::move(*session)});
#pragma GCC diagnostic pop
  }
  return std::make_shared<culling::SessionPool<Wrapper>>(std::move(wrappers));
}

// Fills `slot` with a pool of the model at `path`, or gives "load {label}: {}".
template <typename Wrapper>
std::expected<void, std::string> load_pool_into(
    std::shared_ptr<culling::SessionPool<Wrapper>>& slot, std::string_view label,
    const fs::path& path, size_t count) {
  auto pool = build_model_pool<Wrapper>(path, count);
  if (!pool) return std::unexpected(fmt::format("load {}: {}", label, pool.error().message()));
  slot = std::move(*pool);
  return {};
}

// Progress of a run on standard error; holds no state. Thread-safe.
class StderrCullSink final : public culling::CullEventSink {
 public:
  void on_progress(const imaging::finalize::CullProgressEvent& update) override {
    fmt::print(stderr, "  [cull] bucket {}/{} \u2014 kept={} rejected={} review={}\n",
               update.completed_buckets, update.total_buckets, update.kept, update.rejected,
               update.review);
  }
  void on_cancelled(std::string_view /*engagement_id*/, uint64_t completed_buckets) override {
    fmt::print(stderr, "  [cull] cancelled after {} buckets\n", completed_buckets);
  }
};

}  // namespace

std::expected<ResolvedProfile, std::string> resolve_profile_arg(std::string_view argument) {
  auto preset = scoring_profile::load_preset_profile(argument);
  if (preset) return ResolvedProfile{std::move(*preset), fmt::format("{} (embedded)", argument)};
  if (preset.error().kind != scoring_profile::ScoringProfileErrorKind::Unknown) {
    return std::unexpected(
        fmt::format("load profile '{}': {}", argument, preset.error().message()));
  }
  auto from_file = scoring_profile::load_profile_from_path(fs::path(argument));
  if (!from_file) {
    return std::unexpected(
        fmt::format("load profile from path '{}': {}", argument, from_file.error().message()));
  }
  return ResolvedProfile{std::move(*from_file), std::string(argument)};
}

std::expected<CullModels, std::string> load_cull_models() {
  const culling::ModelPaths paths = imaging::finalize::resolve_model_paths(nullptr);
  if (!paths.centerface) {
    return std::unexpected(
        std::string("CENTERFACE_MODEL_PATH is not set and dev fixtures not found. Set the env var "
                    "or run from repo root in "
                    "debug mode."));
  }
  if (!paths.face_landmarker)
    return std::unexpected(
        std::string("FACE_LANDMARKER_MODEL_PATH is not set and dev fixtures not found."));
  if (!paths.eye_state)
    return std::unexpected(
        std::string("EYE_STATE_MODEL_PATH is not set and dev fixtures not found."));
  if (!paths.expression)
    return std::unexpected(
        std::string("EXPRESSION_MODEL_PATH is not set and dev fixtures not found."));

  // One session per data-parallel thread, so that every worker has its own.
  const size_t count = static_cast<size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  CullModels models;
  if (auto loaded = load_pool_into(models.centerface, "CenterFace", *paths.centerface, count);
      !loaded)
    return std::unexpected(loaded.error());
  if (auto loaded =
          load_pool_into(models.face_landmarker, "FaceLandmarker", *paths.face_landmarker, count);
      !loaded)
    return std::unexpected(loaded.error());
  if (auto loaded = load_pool_into(models.eye_state, "EyeState", *paths.eye_state, count); !loaded)
    return std::unexpected(loaded.error());
  if (auto loaded = load_pool_into(models.expression, "Expression", *paths.expression, count);
      !loaded)
    return std::unexpected(loaded.error());
  return models;
}

std::expected<std::vector<PhotoRow>, std::string> run_corpus_pipeline(
    std::string_view engagement_id, const std::vector<CorpusRow>& rows, const fs::path& corpus_dir,
    const scoring_profile::TomlProfileFile& profile, const CullModels& models) {
  auto manifest = cache::manifest::Manifest::open_in_memory();
  if (!manifest)
    return std::unexpected(fmt::format("open_in_memory: {}", manifest.error().message()));

  for (const CorpusRow& row : rows) {
    const fs::path source = corpus_dir / row.new_path;
    if (std::error_code ec; !fs::exists(source, ec)) {
      fmt::print(stderr, "  ! missing corpus file (skipping): {}\n",
                 commands::ipc_path::path_text(source));
      continue;
    }
    cache::manifest::NewPhoto photo;
    photo.id = row.new_path;
    photo.engagement_id = std::string(engagement_id);
    photo.staging_path = "/staging/" + row.new_path;
    photo.thumbnail_path = "/thumbnails/" + row.new_path;
    // The pipeline reads each photo from its preview path, so the cull runs on the test-set files.
    photo.preview_path = commands::ipc_path::path_text(source);
    photo.capture_time = std::string(SEEDED_CAPTURE_TIME);
    photo.exif_json = "{}";
    if (auto inserted = manifest->insert_photo(photo); !inserted)
      return std::unexpected(
          fmt::format("insert_photo '{}': {}", row.new_path, inserted.error().message()));
    if (auto assigned =
            manifest->update_bucket_assignment(row.new_path, row.kid_id, BucketConfidence::High);
        !assigned) {
      return std::unexpected(fmt::format("update_bucket_assignment '{}': {}", row.new_path,
                                         assigned.error().message()));
    }
  }

  // A fresh state: its cancel flags are clear and nothing in the tools sets them.
  lib::AppState app_state;
  StderrCullSink sink;
  const culling::SignalFn signal_fn = culling::face_stack_functions(models).signal_fn;
  auto culled = culling::run_cull_pipeline_with_signal_fn(engagement_id, profile, *manifest,
                                                          app_state, sink, signal_fn);
  if (!culled)
    return std::unexpected(
        fmt::format("run_cull_pipeline_with_signal_fn: {}", culled.error().message()));

  auto listed = manifest->list_by_engagement(engagement_id);
  if (!listed)
    return std::unexpected(fmt::format("list_by_engagement: {}", listed.error().message()));
  return std::move(*listed);
}

}  // namespace lumivar::tools
