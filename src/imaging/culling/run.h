// The cull run: culls every photo of one engagement that no person decided by hand. Photos are
// grouped into one bucket per student; each photo without a student gets a verdict from face
// detection alone (rejected without a face, undecided with one); then the buckets are scored,
// picked and written one after another in byte order of the student id, one transaction per
// bucket, with a progress record after each. The engagement's cancel flag is read before every
// bucket is scored, so a cancellation takes effect at the next bucket boundary.
//
// The run is built in layers so that tools and tests can replace what they need:
//   run_cull_pipeline        measures the machine, loads the model set, then cull_engagement;
//   cull_engagement          lists and groups the photos, judges the unassigned photos, then
//                            cull_all_buckets, all through injected per-photo functions
//                            (face_stack_functions gives the product's over a model set);
//   run_cull_pipeline_with_signal_fn  buckets only, with a caller's signal function;
//   cull_all_buckets         the bucket loop.
//
// Log target "imaging::culling". Everything runs on the calling thread (a blocking-pool thread),
// which also makes every manifest write and every sink call; the per-photo work (decode, face
// stack, burst hash) runs on the data-parallel pool through a PhotoScoringQueue, which goes on
// with the next bucket's photos while the calling thread picks and writes a bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "imaging/culling/bucket.h"
#include "imaging/culling/model_paths.h"
#include "imaging/culling/models.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/error.h"
#include "imaging/finalize/cull_outcome.h"

namespace lumivar::cache::manifest {
class Manifest;
}
namespace lumivar::lib {
class AppState;
class EventEmitter;
}  // namespace lumivar::lib

namespace lumivar::imaging::culling {

// The callback object of one run; the caller owns it and the run calls it from its own thread.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class CullEventSink {
 public:
  virtual ~CullEventSink() = default;
  // After each bucket has been written; the counters are running totals of this run.
  virtual void on_progress(const finalize::CullProgressEvent& update) = 0;
  // When the run stops on the cancel flag, with the number of buckets written so far.
  virtual void on_cancelled(std::string_view engagement_id, uint64_t completed_buckets) = 0;
};

// The program's sink: "cull-progress" with the update's JSON, "cull-cancelled" with
// {engagementId, completedBuckets}. A failed send is logged and otherwise ignored.
// Thread-safe.
class EmittingCullEventSink final : public CullEventSink {
 public:
  // The emitter is shared with the program so that the sink never outlives it.
  explicit EmittingCullEventSink(std::shared_ptr<lib::EventEmitter> emitter);
  void on_progress(const finalize::CullProgressEvent& update) override;
  void on_cancelled(std::string_view engagement_id, uint64_t completed_buckets) override;

 private:
  std::shared_ptr<lib::EventEmitter> emitter_;
};

// The photos of a run by bucket. Intentionally copyable value.
struct BucketGrouping {
  // Bucket key (the student id, "unknown" without one) -> the bucket's photos in listing order.
  // Keys iterate in byte order.
  std::map<std::string, std::vector<cache::manifest::PhotoRow>> buckets;
  std::vector<cache::manifest::PhotoRow> unassigned;  // in listing order
};

// Drops manually decided photos; photos of confidence high or manual_override go to their
// student's bucket ("unknown" when none); unassigned ones, and those never bucketed (no
// confidence), to `unassigned`.
BucketGrouping group_photos_by_bucket(std::vector<cache::manifest::PhotoRow> rows);

// The result of a run that reached its end. Intentionally copyable value.
struct CullRunSummary {
  std::vector<std::string> low_coverage_student_ids;  // in the order written
  uint64_t buckets = 0;
  uint64_t photos = 0;  // unassigned photos plus the photos of all buckets
  uint64_t kept = 0;
  uint64_t rejected = 0;   // unassigned photos included
  uint64_t undecided = 0;  // unassigned photos included
  uint64_t failed = 0;     // photos whose scoring failed, routed to review
  uint64_t reshoot_buckets = 0;
  uint64_t elapsed_ms = 0;
};

// Whether an unassigned photo's decoded preview shows at least one face. Called on the run's
// thread.
using UnassignedFaceFn = std::function<std::expected<bool, ImagingError>(
    std::string_view photo_id, const ml::DecodedImage& preview)>;

// The per-photo work of a run.
struct CullFunctions {
  SignalFn signal_fn;
  UnassignedFaceFn has_face;
};

// The product's per-photo work over a loaded model set: the face stack with the profile's
// weights, and CenterFace detection with a minimum face size of 30 for unassigned photos. The
// functions share the model set's pools.
CullFunctions face_stack_functions(const ModelSet& models);

// The full run. Errors: OnnxRuntimeUnavailable, ModelMissing or ModelLoad from loading the model
// set (nothing written); Manifest when the photos cannot be listed or a write fails; an error of
// face detection on an unassigned photo; PipelineCancelled when the cancel flag stops the run.
std::expected<CullRunSummary, ImagingError> run_cull_pipeline(
    std::string_view engagement_id, const scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, const ModelPaths& model_paths, lib::AppState& app_state,
    CullEventSink& sink);

// The run after set-up: lists and groups the photos, gives every unassigned photo its verdict
// (one after another; a preview that cannot be decoded sends that photo to review), then
// cull_all_buckets. Errors: as run_cull_pipeline, without the model-set errors.
std::expected<CullRunSummary, ImagingError> cull_engagement(
    std::string_view engagement_id, const scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, const CullFunctions& functions, lib::AppState& app_state,
    CullEventSink& sink, std::chrono::steady_clock::time_point started_at);

// The console tools' run: the buckets of the engagement with the caller's signal function; the
// unassigned photos are counted but not examined, and their cull columns stay as they were.
// Errors: Manifest, PipelineCancelled, and those of cull_all_buckets.
std::expected<CullRunSummary, ImagingError> run_cull_pipeline_with_signal_fn(
    std::string_view engagement_id, const scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, lib::AppState& app_state, CullEventSink& sink,
    const SignalFn& signal_fn);

// The bucket loop over `grouping.buckets` in byte order of the key. `unassigned_*` seed the
// photo count and the running rejected and undecided totals. A bucket's photos are scored once
// the photos of the bucket before it are done, when the cancel flag is clear at that moment.
// Errors: PipelineCancelled after on_cancelled when the engagement's cancel flag stops a bucket
// before its photos are scored; Manifest when a bucket's verdicts cannot be written (that bucket
// keeps its previous values).
std::expected<CullRunSummary, ImagingError> cull_all_buckets(
    std::string_view engagement_id, const BucketGrouping& grouping, uint64_t total_buckets,
    uint64_t unassigned_count, uint64_t unassigned_rejected, uint64_t unassigned_undecided,
    const scoring_profile::TomlProfileFile& profile, cache::manifest::Manifest& manifest,
    const SignalFn& signal_fn, lib::AppState& app_state, CullEventSink& sink,
    std::chrono::steady_clock::time_point started_at);

}  // namespace lumivar::imaging::culling
