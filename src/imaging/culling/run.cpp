/*
 * Culls one engagement: it lists the manifest's photos, splits them into per-student buckets and
 * an unassigned list, gives each unassigned photo a verdict from face detection alone, then runs
 * the bucket loop in cull_all_buckets. The bucket loop hands every bucket's photo span to a
 * PhotoScoringQueue up front. It then takes each bucket's outcomes in map order, picks keepers
 * with finish_bucket and writes them with one write_bucket_verdicts call per bucket, sending
 * running totals to the CullEventSink after each. run_cull_pipeline measures the machine and loads
 * the model set before calling cull_engagement; run_cull_pipeline_with_signal_fn skips the
 * unassigned photos and enters the bucket loop directly. The engagement's one cancel flag comes
 * from AppState and is checked through the queue's release_bucket.
 */
#include "imaging/culling/run.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "imaging/culling/ml/face_detection.h"
#include "imaging/culling/ml/runtime_resources.h"
#include "imaging/culling/ml/tier_detection.h"
#include "imaging/culling/scoring_queue.h"
#include "imaging/timing/timing.h"
#include "lib/app_state.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::culling";
// Faces smaller than this, in preview pixels, do not make an unassigned photo worth a review.
constexpr uint32_t UNASSIGNED_MIN_FACE_PX = 30;
// Map key shared by every assigned photo whose bucket_student_id is empty, so all such photos form
// a single bucket.
constexpr std::string_view UNKNOWN_BUCKET = "unknown";

using cache::manifest::BucketConfidence;
using cache::manifest::BucketCullResult;
using cache::manifest::BurstIndexUpdate;
using cache::manifest::CullDecision;
using cache::manifest::PhotoRow;

// The clamp keeps a negative count from being cast to a huge unsigned value.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started_at) {
  const auto elapsed = std::chrono::steady_clock::now() - started_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Called once per scored photo, so timing_enabled is read on each call; when timing is off the
// returned function is empty, and when on it adds each stage's elapsed time to timing::timings().
StageTimingFn stage_timing_fn() {
  if (!timing::timing_enabled()) return {};
  return [](std::string_view detail, std::string_view label, std::chrono::nanoseconds elapsed) {
    timing::record_timing(timing::timings(), detail, label, elapsed);
  };
}

// The verdict of one unassigned photo as its own transaction. The burst index is cleared so that
// none from an earlier cull survives for a photo that is no longer in a bucket.
std::expected<void, ImagingError> write_unassigned_verdict(cache::manifest::Manifest& manifest,
                                                           const PhotoRow& photo,
                                                           CullDecision decision) {
  BucketCullResult row;
  row.photo_id = photo.id;
  row.cull_decision = decision;
  // Only a rejection sets xmp_rating to -1; an undecided verdict keeps the field's default.
  if (decision == CullDecision::Rejected) row.xmp_rating = -1;
  // The one-element row list and the burst update with no index are written by a single manifest
  // call.
  auto written =
      manifest.write_bucket_cull_results({row}, {BurstIndexUpdate{photo.id, std::nullopt}});
  if (!written) return std::unexpected(ImagingError::from(std::move(written.error())));
  return {};
}

}  // namespace

EmittingCullEventSink::EmittingCullEventSink(std::shared_ptr<lib::EventEmitter> emitter)
    : emitter_(std::move(emitter)) {}

// Every progress update goes out as a CullProgress UI event carrying the update's own JSON.
void EmittingCullEventSink::on_progress(const finalize::CullProgressEvent& update) {
  lib::emit_event(*emitter_, lib::UiEventKind::CullProgress, update.to_json());
}

void EmittingCullEventSink::on_cancelled(std::string_view engagement_id,
                                         uint64_t completed_buckets) {
  // The id is copied into an owned string because the event outlives nothing but this call, and
  // its JSON is built from the copy.
  const finalize::CullCancelledEvent event{std::string(engagement_id), completed_buckets};
  lib::emit_event(*emitter_, lib::UiEventKind::CullCancelled, event.to_json());
}

// Rows are taken by value so each one can be moved into the grouping rather than copied.
BucketGrouping group_photos_by_bucket(std::vector<PhotoRow> rows) {
  BucketGrouping grouping;
  for (PhotoRow& row : rows) {
    // Manually decided rows land in neither buckets nor unassigned, so they are never counted in
    // summary.photos and their verdicts are never rewritten.
    if (row.manually_decided) {
      if (log::is_enabled(log::Level::Debug)) {
        log::debug(LOG_TARGET,
                   fmt::format("photo {} → skipped (manually decided verdict preserved)", row.id));
      }
      continue;
    }
    // Only High and ManualOverride count as assigned; every other confidence sends the photo to
    // the unassigned list.
    const bool assigned = row.bucket_confidence == BucketConfidence::High ||
                          row.bucket_confidence == BucketConfidence::ManualOverride;
    if (!assigned) {
      grouping.unassigned.push_back(std::move(row));
      continue;
    }
    std::string key = row.bucket_student_id ? *row.bucket_student_id : std::string(UNKNOWN_BUCKET);
    grouping.buckets[std::move(key)].push_back(std::move(row));
  }
  return grouping;
}

CullFunctions face_stack_functions(const ModelSet& models) {
  CullFunctions functions;
  // The model set is copied: its pools are shared pointers, so the functions keep them alive.
  functions.signal_fn = [models](const PhotoRow& photo, const ml::DecodedImage* preview,
                                 const scoring_profile::TomlProfileFile& profile) {
    return run_face_stack(photo.id, preview, models, profile.weights, stage_timing_fn());
  };
  // The photo id argument is ignored; only the decoded preview is examined.
  functions.has_face = [models](
                           std::string_view,
                           const ml::DecodedImage& preview) -> std::expected<bool, ImagingError> {
    // Detection runs inside the CenterFace pool's with_session, and a detection error is passed on
    // unchanged.
    auto faces = models.centerface->with_session([&](ml::CenterFace& detector) {
      return ml::detect_faces(detector, preview, UNASSIGNED_MIN_FACE_PX);
    });
    if (!faces) return std::unexpected(std::move(faces.error()));
    // True when detect_faces, given the 30 px minimum, returns any face; an empty list makes the
    // caller reject the photo.
    return !faces->empty();
  };
  return functions;
}

std::expected<CullRunSummary, ImagingError> cull_all_buckets(
    std::string_view engagement_id, const BucketGrouping& grouping, uint64_t total_buckets,
    uint64_t unassigned_count, uint64_t unassigned_rejected, uint64_t unassigned_undecided,
    const scoring_profile::TomlProfileFile& profile, cache::manifest::Manifest& manifest,
    const SignalFn& signal_fn, lib::AppState& app_state, CullEventSink& sink,
    std::chrono::steady_clock::time_point started_at) {
  // The queue holds a reference to this atomic; queue is declared later, so it is destroyed first
  // while this shared_ptr still keeps the flag alive.
  const std::shared_ptr<std::atomic<bool>> cancel = app_state.cancel_flag(engagement_id);

  CullRunSummary summary;
  // Totals are seeded before any bucket runs; for example, 3 unassigned photos (2 rejected, 1
  // undecided) and buckets of 4 and 5 photos give photos=12, rejected=2, undecided=1.
  summary.photos = unassigned_count;
  for (const auto& [key, photos] : grouping.buckets) summary.photos += photos.size();
  summary.rejected = unassigned_rejected;
  summary.undecided = unassigned_undecided;

  // std::map iterates its keys in byte order, the order the buckets are processed in. The
  // queue scores the next bucket's photos while a bucket is picked and written; the cancel check
  // before a bucket is the queue's, made when the photos of the bucket before it are all done.
  std::vector<std::span<const PhotoRow>> bucket_photos;
  // Spans point into grouping's vectors, which the const reference keeps alive for the whole call;
  // span i is the i-th bucket of the map's iteration order.
  bucket_photos.reserve(grouping.buckets.size());
  for (const auto& [key, photos] : grouping.buckets) bucket_photos.emplace_back(photos);
  PhotoScoringQueue queue(std::move(bucket_photos), signal_fn, profile, *cancel);

  // Advances in step with the map loop below, only at take_bucket, so release_bucket and
  // take_bucket always name the same bucket.
  size_t bucket_index = 0;
  for (const auto& [key, photos] : grouping.buckets) {
    // A false return means the queue found the cancel flag set before scoring this bucket.
    if (!queue.release_bucket(bucket_index)) {
      log::info(LOG_TARGET, fmt::format("engagement={} cancel flag set after {}/{}", engagement_id,
                                        summary.buckets, total_buckets));
      // The count reported is of buckets fully written; their manifest writes stay committed and
      // no summary is returned.
      sink.on_cancelled(engagement_id, summary.buckets);
      return std::unexpected(ImagingError::make(ImagingErrorKind::PipelineCancelled));
    }
    if (log::is_enabled(log::Level::Debug)) {
      log::debug(LOG_TARGET, fmt::format("engagement={} processing bucket={} photos={}",
                                         engagement_id, key, photos.size()));
    }
    // Label for this bucket's timers: its first photo's id, or "-" for an empty bucket, which only
    // a caller-built grouping can contain.
    const std::string detail = photos.empty() ? std::string("-") : photos.front().id;

    BucketResult bucket;
    {
      const auto timer = timing::start_timer(detail, "cull.bucket_total");
      std::vector<PhotoOutcome> outcomes;
      {
        // Scoring runs ahead on the data-parallel pool, so this timer measures only the wait for
        // this bucket's outcomes, not the scoring itself.
        const auto wait_timer = timing::start_timer(detail, "cull.bucket_par_signals");
        // Post-increment takes bucket i and leaves the index at i+1 for the next iteration's
        // release_bucket.
        outcomes = queue.take_bucket(bucket_index++);
      }
      bucket = finish_bucket(photos, std::move(outcomes), profile);
    }
    // Runs on the picked keepers and burst indexes before anything of this bucket is written.
    check_one_keeper_per_burst(bucket.pick.kept, bucket.burst_indexes);

    std::expected<BucketVerdictCounts, ImagingError> counts;
    {
      const auto timer = timing::start_timer(detail, "cull.write_verdicts");
      // One write call per bucket, covering the scored rows, the pick and the burst indexes
      // together.
      counts = write_bucket_verdicts(bucket.scored, bucket.pick, bucket.burst_indexes, manifest);
    }
    // A failed write ends the run at once: earlier buckets stay written, and neither on_progress
    // nor on_cancelled is sent for this bucket.
    if (!counts) return std::unexpected(std::move(counts.error()));

    summary.kept += counts->kept;
    summary.rejected += counts->rejected;
    summary.undecided += counts->undecided;
    // failed comes only from buckets; unassigned photos never add to it, since a decode failure
    // there becomes undecided.
    summary.failed += bucket.failed;
    if (bucket.coverage.reshoot) ++summary.reshoot_buckets;
    // Keys are appended in processing order, so the list follows the byte order of the student
    // ids.
    if (bucket.pick.low_coverage) summary.low_coverage_student_ids.push_back(key);
    ++summary.buckets;

    // Counters are running totals of the whole run; review is the undecided total, unassigned
    // photos included.
    finalize::CullProgressEvent update;
    update.engagement_id = std::string(engagement_id);
    update.completed_buckets = summary.buckets;
    update.total_buckets = total_buckets;
    update.current_phase = "writing";
    update.kept = summary.kept;
    update.rejected = summary.rejected;
    update.review = summary.undecided;
    update.reshoot_buckets = summary.reshoot_buckets;
    // Set only when this bucket itself has low coverage, so each event names at most one student.
    if (bucket.pick.low_coverage) update.low_coverage_student_id = key;
    sink.on_progress(update);

    if (log::is_enabled(log::Level::Debug)) {
      log::debug(LOG_TARGET,
                 fmt::format("engagement={} bucket={} done: kept={} rejected={} undecided={} "
                             "reshoot={} low_coverage={}",
                             engagement_id, key, counts->kept, counts->rejected, counts->undecided,
                             bucket.coverage.reshoot, bucket.pick.low_coverage));
    }
  }

  // started_at comes from the caller, so through run_cull_pipeline the time also covers resource
  // detection and model loading.
  summary.elapsed_ms = elapsed_ms_since(started_at);
  log::info(
      LOG_TARGET,
      fmt::format("cull pipeline complete: engagement={} buckets={} photos={} kept={} "
                  "rejected={} undecided={} failed={} reshoot_buckets={} "
                  "low_coverage_buckets={} elapsed_ms={}",
                  engagement_id, summary.buckets, summary.photos, summary.kept, summary.rejected,
                  summary.undecided, summary.failed, summary.reshoot_buckets,
                  summary.low_coverage_student_ids.size(), summary.elapsed_ms));
  return summary;
}

std::expected<CullRunSummary, ImagingError> cull_engagement(
    std::string_view engagement_id, const scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, const CullFunctions& functions, lib::AppState& app_state,
    CullEventSink& sink, std::chrono::steady_clock::time_point started_at) {
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(ImagingError::from(std::move(rows.error())));
  BucketGrouping grouping = group_photos_by_bucket(std::move(*rows));

  // total_photos is only logged; cull_all_buckets computes its own photo count.
  uint64_t total_photos = grouping.unassigned.size();
  for (const auto& [key, photos] : grouping.buckets) total_photos += photos.size();
  log::info(LOG_TARGET, fmt::format("engagement={} total_photos={} unassigned={}", engagement_id,
                                    total_photos, grouping.unassigned.size()));

  uint64_t unassigned_rejected = 0;
  uint64_t unassigned_undecided = 0;
  // Unassigned photos are judged one by one on the calling thread before any bucket starts; the
  // cancel flag is not read in this loop.
  for (const PhotoRow& photo : grouping.unassigned) {
    std::expected<ml::DecodedImage, ImagingError> preview;
    {
      const auto timer = timing::start_timer(photo.id, "cull.unassigned_decode");
      preview = ml::decode_image_file(photo.preview_path);
    }
    // Undecided is kept when the preview cannot be decoded or a face is found; only a successful
    // detection with no face changes it.
    CullDecision decision = CullDecision::Undecided;
    if (!preview) {
      // Without a readable preview nobody knows whether the photo shows a face: a person decides.
      log::warn(LOG_TARGET,
                fmt::format("preview decode failed for unassigned photo={}: {} — routing to review "
                            "(undecided)",
                            photo.id, preview.error().text));
    } else {
      std::expected<bool, ImagingError> has_face;
      {
        const auto timer = timing::start_timer(photo.id, "cull.unassigned_centerface");
        has_face = functions.has_face(photo.id, *preview);
      }
      // A detection error stops the whole run; verdicts already written for earlier unassigned
      // photos remain in the manifest.
      if (!has_face) return std::unexpected(std::move(has_face.error()));
      if (!*has_face) decision = CullDecision::Rejected;
    }
    // Each unassigned verdict is its own write, so a failure here leaves earlier photos' verdicts
    // in place.
    if (auto written = write_unassigned_verdict(manifest, photo, decision); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (decision == CullDecision::Rejected) {
      ++unassigned_rejected;
    } else {
      ++unassigned_undecided;
    }
  }

  const uint64_t total_buckets = grouping.buckets.size();
  // The unassigned counts seed the bucket loop's summary, so its rejected and undecided totals
  // include these photos.
  return cull_all_buckets(engagement_id, grouping, total_buckets, grouping.unassigned.size(),
                          unassigned_rejected, unassigned_undecided, profile, manifest,
                          functions.signal_fn, app_state, sink, started_at);
}

std::expected<CullRunSummary, ImagingError> run_cull_pipeline(
    std::string_view engagement_id, const scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, const ModelPaths& model_paths, lib::AppState& app_state,
    CullEventSink& sink) {
  // Taken before resource detection so the reported elapsed time covers the whole setup.
  const auto started_at = std::chrono::steady_clock::now();
  ml::RuntimeResources resources;
  {
    const auto timer = timing::start_timer(engagement_id, "cull.budget_detect");
    resources = ml::detect_runtime_resources();
  }
  const ml::HardwareProfile hardware = ml::detect_hardware_tier();
  log::info(LOG_TARGET,
            fmt::format("cull pipeline starting: engagement={} profile={} tier={} "
                        "memory_budget=(total={} GB, available={} GB, fraction={:.2f}) "
                        "session_pool_size={}",
                        engagement_id, profile.profile.name, ml::hardware_tier_text(hardware.tier),
                        resources.total_gb, resources.available_gb, resources.budget_fraction,
                        resources.session_pool_size));
  // A failed load returns before the manifest is read, so nothing is written.
  auto models = load_model_set(model_paths, resources, hardware.tier);
  if (!models) return std::unexpected(std::move(models.error()));
  // face_stack_functions copies the model set into its closures, keeping the pools alive after
  // models goes out of scope.
  return cull_engagement(engagement_id, profile, manifest, face_stack_functions(*models), app_state,
                         sink, started_at);
}

std::expected<CullRunSummary, ImagingError> run_cull_pipeline_with_signal_fn(
    std::string_view engagement_id, const scoring_profile::TomlProfileFile& profile,
    cache::manifest::Manifest& manifest, lib::AppState& app_state, CullEventSink& sink,
    const SignalFn& signal_fn) {
  const auto started_at = std::chrono::steady_clock::now();
  // A local timer that lasts until return, so it spans listing, grouping and the whole bucket
  // loop.
  const auto timer = timing::start_timer(engagement_id, "cull.pipeline_total");
  log::info(LOG_TARGET,
            fmt::format("cull pipeline (signal-fn) starting: engagement={} profile={} vlm=no",
                        engagement_id, profile.profile.name));
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(ImagingError::from(std::move(rows.error())));
  BucketGrouping grouping = group_photos_by_bucket(std::move(*rows));
  uint64_t total_photos = grouping.unassigned.size();
  for (const auto& [key, photos] : grouping.buckets) total_photos += photos.size();
  log::info(LOG_TARGET, fmt::format("engagement={} total_photos={} unassigned={} (signal-fn path)",
                                    engagement_id, total_photos, grouping.unassigned.size()));
  // The rejected and undecided seeds are 0 because unassigned photos are not examined here; they
  // still count in the photo total.
  return cull_all_buckets(engagement_id, grouping, grouping.buckets.size(),
                          grouping.unassigned.size(), 0, 0, profile, manifest, signal_fn, app_state,
                          sink, started_at);
}

}  // namespace lumivar::imaging::culling
