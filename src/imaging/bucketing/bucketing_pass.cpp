/*
 * Assigns each photo of an engagement to the one student whose mobile session window holds its
 * capture time, after shifting that time by its camera body's calibrated offset.
 * run_bucketing_pass_with_clock_for_testing reads the cached windows through a BucketingStore and
 * builds a per-body offset map and parsed windows. It then loads the requested photos (or all of
 * them), drops published ones and writes each decision back. Manual overrides are counted and left
 * alone, and a time inside two students' windows on the same body stays unassigned as an overlap.
 * ProgressReporter throttles progress events by count and time, and ManifestBucketingStore adapts
 * an open Manifest to the store interface.
 */
#include "imaging/bucketing/bucketing_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/manifest/manifest.h"
#include "lib/logging.h"

namespace lumivar::imaging::bucketing {
namespace {

constexpr std::string_view kLogTarget = "imaging::bucketing";

// The supported instant range (the years -9999 to 9999 at any UTC offset); timestamps and
// corrected capture times outside it do not count as instants.
constexpr int64_t kMinSeconds = -377'705'023'201;
constexpr int64_t kMaxSeconds = 253'402'207'200;

// Progress is reported at most once per this many photos or this long.
constexpr uint64_t kProgressEveryPhotos = 100;
constexpr auto kProgressEveryInterval = std::chrono::milliseconds(500);

// One parsed cache row.
struct BucketWindow {
  // Both pointers refer into the pass's rows vector, which must outlive every window; it does, as
  // a local of the pass.
  const std::string* student_id;
  const std::optional<std::string>* camera_offset_id;
  time_fmt::Instant start;  // inclusive
  time_fmt::Instant end;    // exclusive
};

// A stored timestamp as the pass reads it: RFC 3339 with a mandatory offset, at most nine
// fraction digits, inside the supported range. The error says why the text does not parse.
std::expected<time_fmt::Instant, std::string_view> parse_timestamp(std::string_view text) {
  // Parsing alone is not enough; the pass also caps the fraction digits and the range.
  const auto parsed = time_fmt::parse_rfc3339(text);
  if (!parsed) return std::unexpected("not an RFC 3339 timestamp with a UTC offset");
  // The date and time take the first 19 characters; a fraction follows right after them.
  if (text.size() > 19 && text[19] == '.') {
    size_t digits = 0;
    // Counts the digits after the dot, so a ten-digit fraction fails here even if the parser
    // accepted it.
    while (20 + digits < text.size() && text[20 + digits] >= '0' && text[20 + digits] <= '9')
      ++digits;
    if (digits > 9) return std::unexpected("more than nine fraction digits");
  }
  // Only whole seconds are compared, so the nanosecond part never moves a value past the limits.
  if (parsed->seconds < kMinSeconds || parsed->seconds > kMaxSeconds)
    return std::unexpected("outside the supported timestamp range");
  return *parsed;
}

// Renders the optional id for logs as None or Some("id").
std::string debug_offset_id(const std::optional<std::string>& id) {
  if (!id) return "None";
  return fmt::format("Some(\"{}\")", *id);
}

std::string_view debug_confidence(BucketConfidence confidence) {
  switch (confidence) {
    case BucketConfidence::High:
      return "High";
    case BucketConfidence::Unassigned:
      return "Unassigned";
    case BucketConfidence::ManualOverride:
      return "ManualOverride";
  }
  // Reached only for a value outside the three named cases.
  return "Unassigned";
}

// Overlap is written as Unassigned but counted separately in the summary.
enum class Verdict { High, Unassigned, Overlap };

// The default is Unassigned with no student, which every early return of decide_photo gives.
struct Decision {
  Verdict verdict = Verdict::Unassigned;
  std::optional<std::string> student_id;
};

Decision decide_photo(const BucketingPhoto& photo, const std::vector<BucketWindow>& windows,
                      const std::unordered_map<std::string, double>& offsets) {
  // An unparseable capture time leaves the photo unassigned; it is not an error for the pass.
  const auto captured = parse_timestamp(photo.capture_time);
  if (!captured) return {};

  // The effective camera body: the photo's own, else the only calibrated body in the cache.
  std::optional<std::string> effective_id;
  double seconds = 0.0;
  // A photo with its own id keeps it even when no window row gives that id an offset; the shift is
  // then zero.
  if (photo.camera_offset_id) {
    effective_id = photo.camera_offset_id;
    if (const auto it = offsets.find(*photo.camera_offset_id); it != offsets.end())
      seconds = it->second;
  } else if (offsets.size() == 1) {
    effective_id = offsets.begin()->first;
    seconds = offsets.begin()->second;
  }

  // For example, an offset of 2.5 seconds shifts the capture time by 2500 ms; a shift that leaves
  // the range leaves the photo unassigned.
  const auto corrected = shift_instant_by_millis(*captured, offset_seconds_to_millis(seconds));
  if (!corrected) return {};

  std::vector<const std::string*> students;
  for (const BucketWindow& w : windows) {
    // Optionals compare by presence and then value, so an id-less photo matches id-less windows
    // only.
    if (*w.camera_offset_id != effective_id) continue;
    // Start is inclusive and end exclusive, so a time equal to one window's end and the next
    // window's start falls only in the later one.
    if (w.start <= *corrected && *corrected < w.end) students.push_back(w.student_id);
  }
  // Sorting and deduplicating by student id makes two windows of the same student count once,
  // giving High rather than Overlap.
  std::sort(students.begin(), students.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  students.erase(std::unique(students.begin(), students.end(),
                             [](const std::string* a, const std::string* b) { return *a == *b; }),
                 students.end());
  if (students.empty()) return {};
  // Two or more distinct students on the same body are an overlap with no student.
  if (students.size() > 1) return {Verdict::Overlap, std::nullopt};
  return {Verdict::High, *students.front()};
}

// Sends at most one progress event per kProgressEveryPhotos photos or per kProgressEveryInterval,
// whichever comes first; the pass sends the final event itself.
class ProgressReporter {
 public:
  ProgressReporter(BucketProgressSink& sink, std::string_view engagement_id, uint64_t total,
                   const MonotonicClock& clock)
      : sink_(sink),
        engagement_id_(engagement_id),
        total_(total),
        clock_(clock),
        last_at_(clock_()) {}

  // Called before visiting the photo with `current` photos before it.
  void before_photo(uint64_t current) {
    // Nothing is sent for current 0, and the same count is never sent twice.
    if (current <= last_reported_) return;
    // For example, 250 fast photos report at 100 and 200; after a slow photo, the next call
    // reports once 500 ms have passed since the last event.
    if (current - last_reported_ >= kProgressEveryPhotos ||
        clock_() - last_at_ >= kProgressEveryInterval) {
      report(current);
    }
  }

  void report(uint64_t current) {
    sink_.send(BucketProgressEvent{engagement_id_, current, total_});
    last_reported_ = current;
    // Both markers reset on each event, so the next threshold counts from here.
    last_at_ = clock_();
  }

 private:
  BucketProgressSink& sink_;
  std::string engagement_id_;
  uint64_t total_;
  // The clock is held by reference and must outlive the reporter.
  const MonotonicClock& clock_;
  uint64_t last_reported_ = 0;
  // Starts at construction, so the interval rule counts from the start of the pass.
  std::chrono::steady_clock::time_point last_at_;
};

// Moves the row's strings out, so the row must not be used afterwards.
BucketingPhoto to_bucketing_photo(cache::manifest::PhotoRow&& row) {
  return BucketingPhoto{std::move(row.id), std::move(row.capture_time),
                        std::move(row.camera_offset_id), row.bucket_confidence,
                        std::move(row.gallery_photo_id)};
}

// The pass's view of an open manifest.
class ManifestBucketingStore final : public BucketingStore {
 public:
  // Holds the manifest by reference; it must stay open for the whole pass.
  explicit ManifestBucketingStore(cache::manifest::Manifest& manifest) : manifest_(manifest) {}

  std::expected<std::vector<CachedWindow>, cache::manifest::ManifestError> list_mobile_sessions(
      std::string_view engagement_id) override {
    // Rows keep the manifest's order, which decides the offset for an id repeated across rows.
    auto rows = manifest_.list_mobile_sessions(engagement_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<CachedWindow> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      out.push_back(CachedWindow{std::move(row.student_id), std::move(row.window_start),
                                 std::move(row.window_end), std::move(row.camera_offset_id),
                                 row.camera_offset_seconds});
    }
    return out;
  }

  std::expected<std::vector<BucketingPhoto>, cache::manifest::ManifestError> list_photos(
      std::string_view engagement_id) override {
    auto rows = manifest_.list_by_engagement(engagement_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<BucketingPhoto> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(to_bucketing_photo(std::move(row)));
    return out;
  }

  std::expected<std::optional<BucketingPhoto>, cache::manifest::ManifestError> get_photo(
      std::string_view photo_id) override {
    auto row = manifest_.get_photo(photo_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // A missing photo is an empty optional, not an error.
    if (!*row) return std::nullopt;
    return to_bucketing_photo(std::move(**row));
  }

  std::expected<void, cache::manifest::ManifestError> update_bucket_assignment(
      std::string_view photo_id, const std::optional<std::string>& student_id,
      BucketConfidence confidence) override {
    return manifest_.update_bucket_assignment(photo_id, student_id, confidence);
  }

 private:
  cache::manifest::Manifest& manifest_;
};

}  // namespace

nlohmann::ordered_json BucketingSummary::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // photosUnassigned includes photosUnassignedOverlap, and photosProcessed includes the manual
  // overrides.
  j["photosProcessed"] = photos_processed;
  j["photosAssignedHigh"] = photos_assigned_high;
  j["photosUnassigned"] = photos_unassigned;
  j["photosUnassignedOverlap"] = photos_unassigned_overlap;
  j["photosSkippedManualOverride"] = photos_skipped_manual_override;
  return j;
}

nlohmann::ordered_json BucketProgressEvent::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["engagementId"] = engagement_id;
  j["current"] = current;
  j["total"] = total;
  return j;
}

int64_t offset_seconds_to_millis(double seconds) {
  // NaN means no shift; infinities saturate below.
  if (std::isnan(seconds)) return 0;
  const double millis = std::round(seconds * 1000.0);  // half away from zero
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  // For example, 1e16 seconds is 1e19 ms, above 2^63, and clamps to the int64 maximum, so the cast
  // only ever sees values in range.
  if (millis >= kTwoPow63) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits in int64, so only values below it clamp.
  if (millis < -kTwoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(millis);
}

std::optional<time_fmt::Instant> shift_instant_by_millis(time_fmt::Instant t, int64_t millis) {
  // Split into whole seconds and a non-negative remainder so the nanosecond part stays in range.
  int64_t secs = millis / 1000;
  // Division truncates toward zero, so a negative remainder is folded back: -1500 gives -1 and
  // -500, then -2 seconds and 500 ms.
  int64_t rem_ms = millis % 1000;
  if (rem_ms < 0) {
    rem_ms += 1000;
    secs -= 1;
  }
  // With t.nanos at 700,000,000 plus 500 ms the sum is 1.2e9, carried into one second and
  // 200,000,000 ns; so T+0.7 s minus 1.5 s becomes (T-1)+0.2 s.
  int64_t nanos = static_cast<int64_t>(t.nanos) + rem_ms * 1'000'000;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    secs += 1;
  }
  int64_t total = 0;
  // An overflowing seconds sum and a result outside the supported range both yield no instant.
  if (__builtin_add_overflow(t.seconds, secs, &total)) return std::nullopt;
  if (total < kMinSeconds || total > kMaxSeconds) return std::nullopt;
  return time_fmt::Instant{total, static_cast<uint32_t>(nanos)};
}

std::expected<BucketingSummary, ImagingError> run_bucketing_pass(
    BucketingStore& store, std::string_view engagement_id, std::span<const std::string> photo_ids,
    BucketProgressSink& sink) {
  // One steady clock is shared by every call; the testing entry point takes another clock.
  static const MonotonicClock steady = [] { return std::chrono::steady_clock::now(); };
  return run_bucketing_pass_with_clock_for_testing(store, engagement_id, photo_ids, sink, steady);
}

std::expected<BucketingSummary, ImagingError> run_bucketing_pass(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    std::span<const std::string> photo_ids, BucketProgressSink& sink) {
  // The store wraps the caller's manifest for this call only.
  ManifestBucketingStore store(manifest);
  return run_bucketing_pass(store, engagement_id, photo_ids, sink);
}

std::expected<BucketingSummary, ImagingError> run_bucketing_pass_with_clock_for_testing(
    BucketingStore& store, std::string_view engagement_id, std::span<const std::string> photo_ids,
    BucketProgressSink& sink, const MonotonicClock& clock) {
  // A failure to read windows fails the pass before any photo is written.
  auto rows = store.list_mobile_sessions(engagement_id);
  if (!rows) return std::unexpected(ImagingError::from(std::move(rows.error())));

  // Later rows of the same camera offset id win.
  std::unordered_map<std::string, double> offsets;
  for (const CachedWindow& row : *rows) {
    // Rows without an id add no offset; several distinct ids make several calibrated bodies, which
    // stops id-less photos from borrowing one.
    if (row.camera_offset_id) offsets[*row.camera_offset_id] = row.camera_offset_seconds;
  }

  std::vector<BucketWindow> windows;
  windows.reserve(rows->size());
  for (const CachedWindow& row : *rows) {
    // A single unparseable window boundary fails the whole pass, and the error names the text and
    // the reason.
    const auto start = parse_timestamp(row.window_start);
    if (!start) {
      return std::unexpected(ImagingError::make(
          ImagingErrorKind::RawMetadata,
          fmt::format("invalid window_start '{}': {}", row.window_start, start.error())));
    }
    const auto end = parse_timestamp(row.window_end);
    if (!end) {
      return std::unexpected(ImagingError::make(
          ImagingErrorKind::RawMetadata,
          fmt::format("invalid window_end '{}': {}", row.window_end, end.error())));
    }
    // The pointers refer into *rows, which lives until the pass returns.
    windows.push_back(BucketWindow{&row.student_id, &row.camera_offset_id, *start, *end});
  }

  std::vector<BucketingPhoto> photos;
  // An empty id list means every photo of the engagement.
  if (photo_ids.empty()) {
    auto listed = store.list_photos(engagement_id);
    if (!listed) return std::unexpected(ImagingError::from(std::move(listed.error())));
    photos = std::move(*listed);
  } else {
    photos.reserve(photo_ids.size());
    for (const std::string& id : photo_ids) {
      auto found = store.get_photo(id);
      // Ids with no photo row are skipped rather than failing the pass.
      if (found && *found) photos.push_back(std::move(**found));
    }
  }
  // Published photos are removed before total is taken, so they are neither written nor counted.
  std::erase_if(photos, [](const BucketingPhoto& p) { return p.gallery_photo_id.has_value(); });

  BucketingSummary summary;
  const uint64_t total = photos.size();
  ProgressReporter reporter(sink, engagement_id, total, clock);

  for (uint64_t current = 0; current < total; ++current) {
    // Reported before each photo, so an event's current is the number of photos already finished.
    reporter.before_photo(current);
    const BucketingPhoto& photo = photos[current];
    ++summary.photos_processed;

    // Manual overrides count as processed but are never rewritten.
    if (photo.bucket_confidence == BucketConfidence::ManualOverride) {
      log::debug(kLogTarget, fmt::format("photo {} → skipped (manual override)", photo.id));
      ++summary.photos_skipped_manual_override;
      continue;
    }

    const Decision decision = decide_photo(photo, windows, offsets);
    const BucketConfidence confidence =
        decision.verdict == Verdict::High ? BucketConfidence::High : BucketConfidence::Unassigned;
    // Unassigned and Overlap both write an empty student; a failed write stops the pass, and
    // writes to earlier photos are not undone here.
    if (auto written = store.update_bucket_assignment(photo.id, decision.student_id, confidence);
        !written) {
      return std::unexpected(ImagingError::from(std::move(written.error())));
    }

    switch (decision.verdict) {
      case Verdict::High:
        ++summary.photos_assigned_high;
        log::debug(kLogTarget, fmt::format("photo {} → student {} ({}) [capture_time={}]", photo.id,
                                           *decision.student_id, debug_confidence(confidence),
                                           photo.capture_time));
        break;
      case Verdict::Overlap:
        // An overlap counts in both unassigned totals.
        ++summary.photos_unassigned;
        ++summary.photos_unassigned_overlap;
        log::warn(
            kLogTarget,
            fmt::format("photo {} → unassigned: overlapping session windows on same body "
                        "[capture_time={}, camera_offset_id={}] — fix session overlap on mobile",
                        photo.id, photo.capture_time, debug_offset_id(photo.camera_offset_id)));
        break;
      case Verdict::Unassigned:
        ++summary.photos_unassigned;
        log::debug(kLogTarget,
                   fmt::format("photo {} → unassigned ({}) [capture_time={}, camera_offset_id={}]",
                               photo.id, debug_confidence(confidence), photo.capture_time,
                               debug_offset_id(photo.camera_offset_id)));
        break;
    }
  }

  // The final event reads total of total; an empty pass sends no event at all.
  if (total != 0) reporter.report(total);
  return summary;
}

}  // namespace lumivar::imaging::bucketing
