// The bucketing pass: assigns the photos of one engagement to students by matching each photo's
// capture time, corrected by its camera body's clock offset, against the mobile-session windows
// cached in the engagement's manifest.
//
// A photo whose corrected time lies in windows of exactly one student (windows of the same camera
// offset id, start inclusive, end exclusive) goes to that student with confidence "high"; no
// window, or windows of two or more students, leave it "unassigned". Photos set by hand
// ("manual_override") are counted but never changed, and published photos (those with a gallery
// photo id) are not visited at all.
//
// The pass is not a command: the refresh commands and the end of an ingest run it inside their
// own blocking task, on their own open manifest. It cannot be cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cache/manifest/error.h"
#include "cache/manifest/photo_record.h"
#include "imaging/error.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::cache::manifest {
class Manifest;
}

namespace lumivar::imaging::bucketing {

// How a photo came to its bucket; stored as "high", "unassigned" or "manual_override".
using cache::manifest::BucketConfidence;

// The result of one pass. Intentionally copyable.
struct BucketingSummary {
  uint64_t photos_processed = 0;  // visited photos, skipped ones included
  uint64_t photos_assigned_high = 0;
  uint64_t photos_unassigned = 0;          // every photo written as "unassigned"
  uint64_t photos_unassigned_overlap = 0;  // the part of photos_unassigned that hit 2+ students
  uint64_t photos_skipped_manual_override = 0;

  friend bool operator==(const BucketingSummary&, const BucketingSummary&) = default;

  // {"photosProcessed", "photosAssignedHigh", "photosUnassigned", "photosUnassignedOverlap",
  //  "photosSkippedManualOverride"}, in this order.
  nlohmann::ordered_json to_json() const;
};

// The payload of "bucket-progress": {"engagementId", "current", "total"}. `total` is the number of
// photos the pass visits, `current` the number already visited. Intentionally copyable.
struct BucketProgressEvent {
  std::string engagement_id;
  uint64_t current = 0;
  uint64_t total = 0;

  friend bool operator==(const BucketProgressEvent&, const BucketProgressEvent&) = default;

  nlohmann::ordered_json to_json() const;
};

// Receives the progress reports of a pass. Implementations must not fail: a failed delivery is
// their own business (logged, never reported back to the pass). The pass calls it from its own
// thread only.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class BucketProgressSink {
 public:
  virtual ~BucketProgressSink() = default;
  virtual void send(const BucketProgressEvent& event) = 0;
};

// One cached window as the pass reads it (a row of the window cache).
struct CachedWindow {
  std::string student_id;
  std::string window_start;
  std::string window_end;
  std::optional<std::string> camera_offset_id;
  double camera_offset_seconds = 0.0;
};

// The fields of a photo row that the pass reads.
struct BucketingPhoto {
  std::string id;
  std::string capture_time;
  std::optional<std::string> camera_offset_id;
  std::optional<BucketConfidence> bucket_confidence;
  std::optional<std::string> gallery_photo_id;
};

// What the pass reads from and writes to an engagement's manifest. The production store is the
// open manifest (the Manifest overload of run_bucketing_pass); tests may give their own. The pass
// uses one store from one thread.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class BucketingStore {
 public:
  virtual ~BucketingStore() = default;
  // The engagement's cached windows ordered by student id, then window start.
  virtual std::expected<std::vector<CachedWindow>, cache::manifest::ManifestError>
  list_mobile_sessions(std::string_view engagement_id) = 0;
  // Every photo of the engagement, ordered by capture time text.
  virtual std::expected<std::vector<BucketingPhoto>, cache::manifest::ManifestError> list_photos(
      std::string_view engagement_id) = 0;
  // One photo by id; none when no row has it.
  virtual std::expected<std::optional<BucketingPhoto>, cache::manifest::ManifestError> get_photo(
      std::string_view photo_id) = 0;
  // Sets the photo's student (none clears it) and confidence; PhotoNotFound when no row changed.
  virtual std::expected<void, cache::manifest::ManifestError> update_bucket_assignment(
      std::string_view photo_id, const std::optional<std::string>& student_id,
      BucketConfidence confidence) = 0;
};

// A monotonic clock reading, for the progress throttle.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs one pass over `photo_ids` (looked up in that order; ids without a row are skipped) or,
// when the list is empty, over every photo of the engagement. Progress goes to `sink`: at most one
// report per photo, when 100 photos or 500 ms have passed since the last one, and a final report
// with current = total when any photo was visited.
// Errors: ImagingErrorKind::Manifest when listing the windows or the photos fails, or a write
// fails (the pass ends at once; earlier writes stay); ImagingErrorKind::RawMetadata with
// "invalid window_start '{}': {}" / "invalid window_end '{}': {}" when a cached window does not
// parse (nothing written then).
std::expected<BucketingSummary, ImagingError> run_bucketing_pass(
    BucketingStore& store, std::string_view engagement_id, std::span<const std::string> photo_ids,
    BucketProgressSink& sink);

// The pass on the caller's open manifest.
std::expected<BucketingSummary, ImagingError> run_bucketing_pass(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    std::span<const std::string> photo_ids, BucketProgressSink& sink);

// The same with an injected monotonic clock, so tests control the 500 ms throttle.
std::expected<BucketingSummary, ImagingError> run_bucketing_pass_with_clock_for_testing(
    BucketingStore& store, std::string_view engagement_id, std::span<const std::string> photo_ids,
    BucketProgressSink& sink, const MonotonicClock& clock);

// A camera clock offset in seconds as whole milliseconds: seconds x 1000 rounded half away from
// zero, saturated to the 64-bit range; NaN gives 0.
int64_t offset_seconds_to_millis(double seconds);

// `t` moved by `millis`, or nothing when the result leaves the supported timestamp range (the
// years -9999 to 9999).
std::optional<time_fmt::Instant> shift_instant_by_millis(time_fmt::Instant t, int64_t millis);

}  // namespace lumivar::imaging::bucketing
