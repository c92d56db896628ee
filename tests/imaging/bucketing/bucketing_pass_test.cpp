/*
 * Drives run_bucketing_pass against an in-memory store and a recording sink. The tests check the
 * student and confidence written for each photo, the summary JSON and the progress events.
 * FakeStore follows the manifest's ordering, records the order of its writes and the student
 * written per photo, and can fail either the window listing or the write of one chosen photo.
 * Cases cover window boundaries, timestamp forms, camera-offset correction and its rounding,
 * overlap between students, manual overrides, published photos and explicit id lists. They also
 * cover parse failures that stop the pass before any write, store failures and progress
 * throttling.
 */
#include "imaging/bucketing/bucketing_pass.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumivar::imaging::bucketing {
namespace {

using cache::manifest::ManifestError;

// An in-memory store with the same ordering rules as the manifest: windows by student then start,
// photos by capture time text.
class FakeStore : public BucketingStore {
 public:
  // list_mobile_sessions returns these windows sorted by student and then by start, whatever order
  // a test inserts them in.
  std::vector<CachedWindow> windows;
  std::vector<BucketingPhoto> photos;
  // Lets tests check that photos were written in the expected order and that a failed pass wrote
  // nothing after the failure.
  std::vector<std::string> written;  // photo ids in write order
  // When set, the window listing returns this error instead of any windows.
  std::optional<ManifestError> fail_list_windows;
  // The write of this photo id fails with photo_not_found even though the photo exists. Writes
  // before it stay recorded.
  std::optional<std::string> fail_write_of;

  std::expected<std::vector<CachedWindow>, ManifestError> list_mobile_sessions(
      std::string_view) override {
    if (fail_list_windows) return std::unexpected(*fail_list_windows);
    auto sorted = windows;
    std::stable_sort(
        sorted.begin(), sorted.end(), [](const CachedWindow& a, const CachedWindow& b) {
          // std::tie compares the strings lexicographically, so windows are ordered by start text,
          // not by parsed time.
          return std::tie(a.student_id, a.window_start) < std::tie(b.student_id, b.window_start);
        });
    return sorted;
  }
  std::expected<std::vector<BucketingPhoto>, ManifestError> list_photos(std::string_view) override {
    auto sorted = photos;
    // Capture times are compared as raw text. A time without a zone such as "...10:00:00"
    // therefore sorts before "...10:03:00Z", because the two texts first differ at the minute
    // digit.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BucketingPhoto& a, const BucketingPhoto& b) {
                       return a.capture_time < b.capture_time;
                     });
    return sorted;
  }
  std::expected<std::optional<BucketingPhoto>, ManifestError> get_photo(
      std::string_view id) override {
    // Linear search. An unknown id gives an empty optional rather than an error, and the pass
    // treats that as a photo to skip.
    for (const auto& p : photos) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  std::expected<void, ManifestError> update_bucket_assignment(
      std::string_view id, const std::optional<std::string>& student,
      BucketConfidence confidence) override {
    // The failure check runs before the lookup, so the chosen id fails regardless of whether it is
    // present.
    if (fail_write_of && *fail_write_of == id)
      return std::unexpected(ManifestError::photo_not_found(std::string(id)));
    for (auto& p : photos) {
      if (p.id == id) {
        // The confidence is stored on the photo itself, so a later pass sees it (for example
        // ManualOverride). The student goes into the side map instead.
        p.bucket_confidence = confidence;
        students[p.id] = student;
        written.emplace_back(id);
        return {};
      }
    }
    return std::unexpected(ManifestError::photo_not_found(std::string(id)));
  }

  // Student written per photo id, kept apart from BucketingPhoto. Tests preload a value here so
  // they can see the pass overwrite it, including with an empty optional.
  std::map<std::string, std::optional<std::string>> students;
};

// Keeps every progress event in the order it was sent.
class RecordingSink : public BucketProgressSink {
 public:
  void send(const BucketProgressEvent& event) override { events.push_back(event); }
  std::vector<BucketProgressEvent> events;
};

// The camera offset id defaults to none and the offset to zero seconds, which gives a window with
// no calibration.
CachedWindow window(std::string student, std::string start, std::string end,
                    std::optional<std::string> offset_id = std::nullopt, double seconds = 0.0) {
  return CachedWindow{std::move(student), std::move(start), std::move(end), std::move(offset_id),
                      seconds};
}

BucketingPhoto photo(std::string id, std::string capture,
                     std::optional<std::string> offset_id = std::nullopt) {
  // Both trailing optional fields start empty. Tests set bucket_confidence or gallery_photo_id on
  // the result when a case needs them.
  return BucketingPhoto{std::move(id), std::move(capture), std::move(offset_id), std::nullopt,
                        std::nullopt};
}

// Compared as compact JSON text, so the key order produced by to_json is part of what the tests
// check.
std::string summary_json(const BucketingSummary& s) { return s.to_json().dump(); }

TEST(BucketingPass, MatchesEachPhotoByTheTableOfCases) {
  // Each case runs alone on a fresh store holding the single photo "p".
  struct Case {
    const char* name;
    // A window whose end comes before its start is accepted without error but matches nothing.
    std::vector<CachedWindow> windows;
    // A photo without camera_offset_id borrows the offset of the only calibrated body and is
    // matched against that body's windows only. For example, 10:05 plus 1800 s is 10:35, inside
    // s1's window, so s2's 10:00 to 10:10 window is ignored. With two or more bodies the photo
    // gets no shift, and only windows without an id count. An id carried by no window stays
    // unassigned, including one that differs only in letter case. So does a 1e300 s shift, which
    // saturates beyond the supported range.
    BucketingPhoto photo;
    // An empty optional means the pass must write "no student", replacing the preloaded "earlier".
    std::optional<std::string> want_student;
    BucketConfidence want_confidence;
    // True only when the photo falls in windows of two different students. Two windows of the same
    // student still give High.
    bool want_overlap;
  };
  // Windows are half-open: a capture exactly at the start matches, one exactly at the end does
  // not. Offsets are added in whole milliseconds. 3600 s moves 10:05 to 11:05, inside 11:00 to
  // 11:10. -0.0005 s rounds to -1 ms, giving 09:59:59.999, before the 10:00 end. 0.0125 s rounds
  // to 13 ms, landing exactly on the 05.013 end and so outside. An empty capture time, or one
  // lacking a zone offset, leaves the photo unassigned instead of failing the pass.
  const std::vector<Case> cases = {
      {"inside a window",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", "2025-05-01T10:05:00Z"),
       "s1",
       BucketConfidence::High,
       false},
      {"at the start boundary",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", "2025-05-01T10:00:00Z"),
       "s1",
       BucketConfidence::High,
       false},
      {"at the end boundary",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", "2025-05-01T10:10:00Z"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"manifest form with +00:00 and a fraction",
       {window("s1", "2025-05-01T10:00:00.000+00:00", "2025-05-01T10:10:00+00:00")},
       photo("p", "2025-05-01T10:09:59.999999999+00:00"),
       "s1",
       BucketConfidence::High,
       false},
      {"two windows of one student",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z"),
        window("s1", "2025-05-01T10:04:00Z", "2025-05-01T10:20:00Z")},
       photo("p", "2025-05-01T10:05:00Z"),
       "s1",
       BucketConfidence::High,
       false},
      {"overlap between two students",
       {window("s2", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z"),
        window("s1", "2025-05-01T10:04:00Z", "2025-05-01T10:20:00Z")},
       photo("p", "2025-05-01T10:05:00Z"),
       std::nullopt,
       BucketConfidence::Unassigned,
       true},
      {"missing offset in capture time",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", "2025-05-01T10:05:00"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"empty capture time",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", ""),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"offset of one hour moves the capture later",
       {window("s1", "2025-05-01T11:00:00Z", "2025-05-01T11:10:00Z", "cam", 3600.0)},
       photo("p", "2025-05-01T10:05:00Z", "cam"),
       "s1",
       BucketConfidence::High,
       false},
      {"offset -0.0005 s rounds to one millisecond earlier",
       {window("s1", "2025-05-01T09:00:00Z", "2025-05-01T10:00:00Z", "cam", -0.0005)},
       photo("p", "2025-05-01T10:00:00Z", "cam"),
       "s1",
       BucketConfidence::High,
       false},
      {"offset 0.0125 s rounds to 13 ms, past the end",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:00:05.013Z", "cam", 0.0125)},
       photo("p", "2025-05-01T10:00:05Z", "cam"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"photo without id takes the only calibrated body, its windows only",
       {window("s1", "2025-05-01T10:30:00Z", "2025-05-01T10:40:00Z", "cam", 1800.0),
        window("s2", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", "2025-05-01T10:05:00Z"),
       "s1",
       BucketConfidence::High,
       false},
      {"photo without id and two bodies: no shift, only windows without id",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z", "a", 1.0),
        window("s2", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z", "b", 2.0),
        window("s3", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z")},
       photo("p", "2025-05-01T10:05:00Z"),
       "s3",
       BucketConfidence::High,
       false},
      {"camera offset id carried by no window",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z", "cam", 0.0)},
       photo("p", "2025-05-01T10:05:00Z", "other"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"offset ids compare as exact text",
       {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z", "Cam", 0.0)},
       photo("p", "2025-05-01T10:05:00Z", "cam"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"corrected time beyond the supported range",
       {window("s1", "9999-12-29T00:00:00Z", "9999-12-30T00:00:00Z", "cam", 1e300)},
       photo("p", "9999-12-29T12:00:00Z", "cam"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
      {"window ending before it starts matches nothing",
       {window("s1", "2025-05-01T10:10:00Z", "2025-05-01T10:00:00Z")},
       photo("p", "2025-05-01T10:05:00Z"),
       std::nullopt,
       BucketConfidence::Unassigned,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.windows = c.windows;
    store.photos = {c.photo};
    // The preloaded value makes an unassigned outcome visible, because the pass must replace it
    // with an empty student.
    store.students["p"] = "earlier";
    RecordingSink sink;
    // An empty id list makes the pass visit every photo of the engagement.
    auto summary = run_bucketing_pass(store, "eng", {}, sink);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(store.students["p"], c.want_student);
    EXPECT_EQ(store.photos[0].bucket_confidence, c.want_confidence);
    // Each case processes exactly one photo, so exactly one of photosAssignedHigh and
    // photosUnassigned is 1. An overlap is counted in addition to the unassigned count.
    const bool high = c.want_confidence == BucketConfidence::High;
    EXPECT_EQ(
        summary_json(*summary),
        fmt::format("{{\"photosProcessed\":1,\"photosAssignedHigh\":{},\"photosUnassigned\":{},"
                    "\"photosUnassignedOverlap\":{},\"photosSkippedManualOverride\":0}}",
                    high ? 1 : 0, high ? 0 : 1, c.want_overlap ? 1 : 0));
  }
}

TEST(BucketingPass, LeavesManualOverridesAloneAndDoesNotVisitPublishedPhotos) {
  FakeStore store;
  store.windows = {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00Z")};
  auto manual = photo("manual", "2025-05-01T10:01:00Z");
  manual.bucket_confidence = BucketConfidence::ManualOverride;
  auto published = photo("published", "2025-05-01T10:02:00Z");
  published.gallery_photo_id = "g1";
  // Of the five photos, "manual" is skipped and counted as such, while "published" is neither
  // visited nor counted, which leaves four processed. "a" at 10:03 lies in the hour-long window,
  // "b" at 12:00 is after it, and "c" has no zone offset, giving one High and two unassigned.
  store.photos = {manual, published, photo("a", "2025-05-01T10:03:00Z"),
                  photo("b", "2025-05-01T12:00:00Z"), photo("c", "2025-05-01T10:00:00")};
  RecordingSink sink;

  auto summary = run_bucketing_pass(store, "eng", {}, sink);

  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary_json(*summary),
            "{\"photosProcessed\":4,\"photosAssignedHigh\":1,\"photosUnassigned\":2,"
            "\"photosUnassignedOverlap\":0,\"photosSkippedManualOverride\":1}");
  // Ordered by capture time text; neither the manual nor the published photo was written.
  EXPECT_EQ(store.written, (std::vector<std::string>{"c", "a", "b"}));
  // Only the end-of-pass report arrives, with current equal to total.
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].to_json().dump(),
            "{\"engagementId\":\"eng\",\"current\":4,\"total\":4}");

  // A second pass with the same windows decides the same.
  auto again = run_bucketing_pass(store, "eng", {}, sink);
  // The summaries compare equal, so rewriting the same decisions changes no counts, and "manual"
  // is still skipped because its confidence was never written over.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *summary);
}

TEST(BucketingPass, ListedIdsAreVisitedInTheirOrderAndUnknownIdsSkipped) {
  FakeStore store;
  store.windows = {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00Z")};
  store.photos = {photo("a", "2025-05-01T10:01:00Z"), photo("b", "2025-05-01T10:02:00Z"),
                  photo("c", "2025-05-01T10:03:00Z")};
  RecordingSink sink;
  // "missing" is not in the store, so the empty lookup makes the pass skip it without counting it
  // or failing. The listed photos are visited in list order, not capture order.
  const std::vector<std::string> ids = {"c", "missing", "a"};

  auto summary = run_bucketing_pass(store, "eng", ids, sink);

  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->photos_processed, 2u);
  // "b" was not listed, so it is neither counted nor written.
  EXPECT_EQ(store.written, (std::vector<std::string>{"c", "a"}));
}

TEST(BucketingPass, AnUnparsableWindowFailsBeforeAnyWrite) {
  // One run has an unreadable start text, the other an end text lacking a zone. The valid first
  // window shows that every window is parsed before any photo is written.
  for (const bool bad_start : {true, false}) {
    FakeStore store;
    store.windows = {window("s1", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00Z"),
                     bad_start ? window("s2", "yesterday", "2025-05-01T11:00:00Z")
                               : window("s2", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00")};
    store.photos = {photo("a", "2025-05-01T10:01:00Z")};
    RecordingSink sink;

    auto summary = run_bucketing_pass(store, "eng", {}, sink);

    ASSERT_FALSE(summary.has_value());
    // A window parse failure is reported under the RawMetadata kind. The message names the field
    // and quotes its raw text.
    EXPECT_EQ(summary.error().kind, ImagingErrorKind::RawMetadata);
    EXPECT_TRUE(summary.error().message().starts_with(
        bad_start ? "RAW metadata extraction failed: invalid window_start 'yesterday': "
                  : "RAW metadata extraction failed: invalid window_end '2025-05-01T11:00:00': "))
        << summary.error().message();
    EXPECT_TRUE(store.written.empty());
    // No progress event is sent either, not even the end-of-pass report.
    EXPECT_TRUE(sink.events.empty());
  }
}

TEST(BucketingPass, WindowTextsParseOnlyWithinNineFractionDigitsAndTheSupportedRange) {
  struct Case {
    std::string start;
    std::string end;
    std::string want_error_prefix;  // empty: the pass succeeds
  };
  // Nine fraction digits parse and ten fail. The two end texts bracket the upper limit of the
  // supported range, so the later one is rejected as window_end.
  const std::vector<Case> cases = {
      {"2025-05-01T10:00:00.123456789Z", "9999-12-30T22:00:00.999999999Z", ""},
      {"2025-05-01T10:00:00.1234567890Z", "2025-05-01T11:00:00Z",
       "RAW metadata extraction failed: invalid window_start '2025-05-01T10:00:00.1234567890Z': "},
      {"2025-05-01T10:00:00Z", "9999-12-31T00:00:00Z",
       "RAW metadata extraction failed: invalid window_end '9999-12-31T00:00:00Z': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " .. " + c.end);
    FakeStore store;
    store.windows = {window("s1", c.start, c.end)};
    store.photos = {photo("a", "2025-05-01T10:01:00Z")};
    RecordingSink sink;

    auto summary = run_bucketing_pass(store, "eng", {}, sink);

    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(summary.has_value()) << summary.error().message();
      // The accepted extreme texts still give a usable window that assigns the photo.
      EXPECT_EQ(store.students["a"], "s1");
    } else {
      ASSERT_FALSE(summary.has_value());
      EXPECT_TRUE(summary.error().message().starts_with(c.want_error_prefix))
          << summary.error().message();
      EXPECT_TRUE(store.written.empty());
    }
  }
}

TEST(BucketingPass, StoreFailuresEndThePassWithTheManifestError) {
  FakeStore store;
  // Store errors pass through as the Manifest kind, carrying the manifest's own message.
  store.fail_list_windows = ManifestError::sqlite("disk I/O error");
  store.photos = {photo("a", "2025-05-01T10:01:00Z")};
  RecordingSink sink;
  auto listed = run_bucketing_pass(store, "eng", {}, sink);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ImagingErrorKind::Manifest);
  EXPECT_EQ(listed.error().message(), "SQLite error: disk I/O error");

  // A failed write keeps the earlier writes and sends no final report.
  FakeStore writes;
  // There are no windows, so each photo is unassigned but still written. Writes follow capture
  // order a, b, c and stop at the failing b.
  writes.photos = {photo("a", "2025-05-01T10:01:00Z"), photo("b", "2025-05-01T10:02:00Z"),
                   photo("c", "2025-05-01T10:03:00Z")};
  writes.fail_write_of = "b";
  auto written = run_bucketing_pass(writes, "eng", {}, sink);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Photo not found: b");
  EXPECT_EQ(writes.written, (std::vector<std::string>{"a"}));
  // The sink is shared with the first failed run and is still empty, so neither failed pass
  // reported progress.
  EXPECT_TRUE(sink.events.empty());
}

TEST(BucketingPass, ThrottlesProgressByCountAndByTime) {
  FakeStore store;
  for (int i = 0; i < 250; ++i)
    store.photos.push_back(photo(fmt::format("p{:03}", i), fmt::format("t{:03}", i)));
  auto now = std::chrono::steady_clock::time_point{};
  // The frozen clock never advances, so only the count rule fires: once every 100 photos, plus the
  // end-of-pass report at 250.
  const MonotonicClock frozen = [&] { return now; };
  RecordingSink sink;

  ASSERT_TRUE(
      run_bucketing_pass_with_clock_for_testing(store, "eng", {}, sink, frozen).has_value());
  std::vector<uint64_t> currents;
  for (const auto& e : sink.events) {
    currents.push_back(e.current);
    EXPECT_EQ(e.total, 250u);
  }
  EXPECT_EQ(currents, (std::vector<uint64_t>{100, 200, 250}));

  // Each clock reading advances 300 ms: the 500 ms rule fires every other photo.
  sink.events.clear();
  store.photos.resize(5);
  const MonotonicClock ticking = [&] { return now += std::chrono::milliseconds(300); };
  ASSERT_TRUE(
      run_bucketing_pass_with_clock_for_testing(store, "eng", {}, sink, ticking).has_value());
  currents.clear();
  for (const auto& e : sink.events) currents.push_back(e.current);
  // The last value, 5, comes from the end-of-pass report, not from the timer.
  EXPECT_EQ(currents, (std::vector<uint64_t>{2, 4, 5}));

  // No photo, no event.
  sink.events.clear();
  store.photos.clear();
  // This run uses the default clock. With nothing to visit, not even a final report is sent.
  ASSERT_TRUE(run_bucketing_pass(store, "eng", {}, sink).has_value());
  EXPECT_TRUE(sink.events.empty());
}

TEST(OffsetSecondsToMillis, RoundsHalfAwayFromZeroAndSaturates) {
  // Rounding is half away from zero: 12.5 ms becomes 13, -12.5 ms becomes -13 and -0.5 ms becomes
  // -1. NaN gives 0, and magnitudes beyond int64 clamp to its limits instead of overflowing.
  EXPECT_EQ(offset_seconds_to_millis(0.0125), 13);
  EXPECT_EQ(offset_seconds_to_millis(-0.0125), -13);
  EXPECT_EQ(offset_seconds_to_millis(-0.0005), -1);
  EXPECT_EQ(offset_seconds_to_millis(3600.0), 3'600'000);
  EXPECT_EQ(offset_seconds_to_millis(std::nan("")), 0);
  EXPECT_EQ(offset_seconds_to_millis(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(offset_seconds_to_millis(-1e300), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace lumivar::imaging::bucketing
