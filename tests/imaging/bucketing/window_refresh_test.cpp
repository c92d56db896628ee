#include "imaging/bucketing/window_refresh.h"

#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"

namespace lumivar::imaging::bucketing {
namespace {

using cache::manifest::BucketConfidence;
using cache::manifest::Manifest;
using ingest::MobileSessionWindow;

constexpr const char* kEngagement = "eng";

class NoProgress : public BucketProgressSink {
 public:
  void send(const BucketProgressEvent&) override {}
};

MobileSessionWindow window(std::string student, std::string start, std::string end,
                           double offset = 0.0,
                           std::optional<std::string> offset_id = std::nullopt) {
  return MobileSessionWindow{
      std::move(student), std::move(start),  std::move(end), std::nullopt,
      std::nullopt,       std::string("SN"), offset,         std::move(offset_id)};
}

Manifest in_memory() {
  auto m = Manifest::open_in_memory();
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

void add_photo(Manifest& m, const std::string& id, const std::string& capture_time) {
  cache::manifest::NewPhoto photo;
  photo.id = id;
  photo.engagement_id = kEngagement;
  photo.capture_time = capture_time;
  photo.exif_json = "{}";
  ASSERT_TRUE(m.insert_photo(photo).has_value());
}

std::optional<std::string> last_fetch(Manifest& m) {
  auto row = m.get_engagement_state(kEngagement);
  EXPECT_TRUE(row.has_value());
  return row && *row ? (*row)->last_mobile_session_fetch_at : std::nullopt;
}

TEST(PersistMobileSessionWindows, MakesTheFetchedSetTheCache) {
  Manifest m = in_memory();
  const std::vector<MobileSessionWindow> first = {
      window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00Z"),
      window("s2", "2025-05-01T10:05:00Z", "2025-05-01T10:20:00Z", 2.5, "cam"),
  };
  ASSERT_TRUE(persist_mobile_session_windows(m, kEngagement, first).has_value());
  ASSERT_TRUE(last_fetch(m).has_value());

  // The platform corrected s2's window (a new start) and changed s1's end: the old s2 window must
  // stop taking part, or it keeps causing overlaps.
  const std::vector<MobileSessionWindow> second = {
      window("s1", "2025-05-01T10:00:00Z", "2025-05-01T10:04:00Z", 1.0, "cam"),
      window("s2", "2025-05-01T10:04:00Z", "2025-05-01T10:20:00Z", 1.0, "cam"),
      window("s2", "2025-05-01T10:04:00Z", "2025-05-01T10:30:00Z", 1.0, "cam"),  // later wins
  };
  ASSERT_TRUE(persist_mobile_session_windows(m, kEngagement, second).has_value());
  auto rows = m.list_mobile_sessions(kEngagement);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].student_id, "s1");
  EXPECT_EQ((*rows)[0].window_end, "2025-05-01T10:04:00Z");
  EXPECT_EQ((*rows)[0].camera_offset_id, "cam");
  EXPECT_EQ((*rows)[0].camera_serial, "SN");
  EXPECT_EQ((*rows)[1].window_start, "2025-05-01T10:04:00Z");
  EXPECT_EQ((*rows)[1].window_end, "2025-05-01T10:30:00Z");
  EXPECT_EQ((*rows)[0].fetched_at, (*rows)[1].fetched_at);

  // An empty answer empties the cache and still stamps the fetch.
  ASSERT_TRUE(persist_mobile_session_windows(m, kEngagement, {}).has_value());
  EXPECT_TRUE(m.list_mobile_sessions(kEngagement)->empty());
}

TEST(FinishIngestBucketing, PersistsWhenGivenAndBucketsOnlyTheNewPhotos) {
  Manifest m = in_memory();
  NoProgress sink;
  add_photo(m, "old", "2025-05-01T10:01:00Z");
  // An earlier ingest's pass found no window for it.
  ASSERT_TRUE(m.update_bucket_assignment("old", std::nullopt, BucketConfidence::Unassigned));

  // Windows but no new photos: cached, no pass.
  const std::vector<MobileSessionWindow> windows = {
      window("s1", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00Z")};
  EXPECT_EQ(finish_ingest_bucketing(m, kEngagement, windows, {}, sink), std::nullopt);
  EXPECT_EQ(m.list_mobile_sessions(kEngagement)->size(), 1u);
  EXPECT_EQ(m.get_photo("old").value()->bucket_confidence, BucketConfidence::Unassigned);
  const auto stamped = last_fetch(m);
  ASSERT_TRUE(stamped.has_value());

  // No windows: the cache and the fetch time stay; only the new photo is bucketed.
  add_photo(m, "new", "2025-05-01T10:02:00Z");
  const std::vector<std::string> ids = {"new", "unknown"};
  const auto summary = finish_ingest_bucketing(m, kEngagement, std::nullopt, ids, sink);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(
      summary->to_json().dump(),
      R"({"photosProcessed":1,"photosAssignedHigh":1,"photosUnassigned":0,"photosUnassignedOverlap":0,)"
      R"("photosSkippedManualOverride":0})");
  EXPECT_EQ(m.get_photo("new").value()->bucket_student_id, "s1");
  EXPECT_EQ(m.get_photo("old").value()->bucket_confidence, BucketConfidence::Unassigned);
  EXPECT_EQ(last_fetch(m), stamped);

  // A pass that fails (an unparsable cached window) gives nothing; the ingest goes on.
  const std::vector<MobileSessionWindow> broken = {
      window("s1", "not a time", "2025-05-01T11:00:00Z")};
  EXPECT_EQ(finish_ingest_bucketing(m, kEngagement, broken, ids, sink), std::nullopt);
  EXPECT_EQ(m.get_photo("new").value()->bucket_confidence, BucketConfidence::High);
}

// An ingest killed between inserting its rows and its pass leaves them with no bucket columns.
// Any later ingest's pass takes them along with its own new photos; what a pass, a hand or the
// cloud decided stays.
TEST(FinishIngestBucketing, TakesAlongThePhotosAKilledIngestLeftUnbucketed) {
  Manifest m = in_memory();
  NoProgress sink;
  ASSERT_TRUE(persist_mobile_session_windows(
      m, kEngagement, std::vector{window("s1", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00Z")}));
  for (const char* id :
       {"stranded-a", "stranded-b", "moved", "cleared", "cloud", "decided", "new"}) {
    add_photo(m, id, "2025-05-01T10:05:00Z");
  }
  ASSERT_TRUE(m.manual_rebucket("moved", std::string("s9")));
  ASSERT_TRUE(m.unassign_photos({"cleared"}));
  ASSERT_TRUE(m.set_gallery_photo_id("cloud", "g-1"));
  ASSERT_TRUE(m.adopt_cloud_student_assignments(kEngagement, {{"g-1", std::string("s3")}}));
  ASSERT_TRUE(m.update_bucket_assignment("decided", std::nullopt, BucketConfidence::Unassigned));

  const std::vector<std::string> ids = {"new"};
  const auto summary = finish_ingest_bucketing(m, kEngagement, std::nullopt, ids, sink);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->photos_processed, 3u);
  EXPECT_EQ(summary->photos_assigned_high, 3u);

  struct Expected {
    const char* id;
    std::optional<std::string> student;
    std::optional<BucketConfidence> confidence;
  };
  const Expected expected[] = {
      {"stranded-a", "s1", BucketConfidence::High},
      {"stranded-b", "s1", BucketConfidence::High},
      {"new", "s1", BucketConfidence::High},
      {"moved", "s9", BucketConfidence::ManualOverride},
      {"cleared", std::nullopt, BucketConfidence::ManualOverride},
      {"cloud", "s3", BucketConfidence::High},
      {"decided", std::nullopt, BucketConfidence::Unassigned},
  };
  for (const Expected& e : expected) {
    const auto row = m.get_photo(e.id).value();
    ASSERT_TRUE(row.has_value()) << e.id;
    EXPECT_EQ(row->bucket_student_id, e.student) << e.id;
    EXPECT_EQ(row->bucket_confidence, e.confidence) << e.id;
  }

  // A rerun of a card the killed run had taken in whole has no new photo and still buckets them.
  add_photo(m, "stranded-c", "2025-05-01T10:06:00Z");
  const auto rerun = finish_ingest_bucketing(m, kEngagement, std::nullopt, {}, sink);
  ASSERT_TRUE(rerun.has_value());
  EXPECT_EQ(rerun->photos_processed, 1u);
  EXPECT_EQ(m.get_photo("stranded-c").value()->bucket_student_id, "s1");
  // Once nothing is left unbucketed, an ingest without new photos runs no pass.
  EXPECT_EQ(finish_ingest_bucketing(m, kEngagement, std::nullopt, {}, sink), std::nullopt);
}

}  // namespace
}  // namespace lumivar::imaging::bucketing
