// Camera offset decisions and per-body counts, and the session window cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "manifest_fixture.h"

namespace lumivar::cache::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::sample_photo;

// A body with no stored mark reads as Used. Marks are kept per engagement, so eng-2 is unaffected,
// and a later upsert replaces the earlier mark.
TEST(CameraOffsets, AnUnmarkedBodyIsUsedAndMarksArePerEngagement) {
  Manifest m = testing::memory_manifest();
  EXPECT_EQ(*m.get_camera_offset_status("eng-1", "off-1"), CameraOffsetStatus::Used);
  ASSERT_TRUE(m.upsert_camera_offset_status("eng-1", "off-1", CameraOffsetStatus::NotUsed).has_value());
  EXPECT_EQ(*m.get_camera_offset_status("eng-1", "off-1"), CameraOffsetStatus::NotUsed);
  EXPECT_EQ(*m.get_camera_offset_status("eng-2", "off-1"), CameraOffsetStatus::Used);
  ASSERT_TRUE(m.upsert_camera_offset_status("eng-1", "off-1", CameraOffsetStatus::Used).has_value());
  EXPECT_EQ(*m.get_camera_offset_status("eng-1", "off-1"), CameraOffsetStatus::Used);

  // Ids are case-sensitive, so these are two rows. The list is ordered by id in byte order:
  // "B-body" < "b-body" < "off-1".
  ASSERT_TRUE(m.upsert_camera_offset_status("eng-1", "b-body", CameraOffsetStatus::NotUsed).has_value());
  ASSERT_TRUE(m.upsert_camera_offset_status("eng-1", "B-body", CameraOffsetStatus::Used).has_value());
  EXPECT_THAT(*m.list_camera_offset_statuses("eng-1"),
              ElementsAre(Pair("B-body", CameraOffsetStatus::Used), Pair("b-body", CameraOffsetStatus::NotUsed),
                          Pair("off-1", CameraOffsetStatus::Used)));

  // Writes a status string the code does not recognize. Reading it fails with the Sqlite kind, and
  // listing the engagement fails as a whole rather than skipping the row.
  testing::exec_on(m, "UPDATE camera_offset_status SET status = 'Not_Used' WHERE camera_offset_id = 'b-body'");
  auto read = m.get_camera_offset_status("eng-1", "b-body");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ManifestErrorKind::Sqlite);
  EXPECT_THAT(read.error().message(), HasSubstr("unknown camera_offset_status value in manifest: Not_Used"));
  EXPECT_FALSE(m.list_camera_offset_statuses("eng-1").has_value());
}

TEST(CameraOffsets, CountsAndDeletesPhotosPerBody) {
  Manifest m = testing::memory_manifest();
  struct Photo {
    const char* id;
    const char* engagement;
    std::optional<std::string> offset;
    std::optional<std::string> student;
    std::optional<BucketConfidence> confidence;
  };
  // Per body in eng-1: A has 3 photos (two with s1, one Unassigned), B has 2 (s1, and a
  // ManualOverride with no student), C has 1 never assigned. Photo 7 has no body, and photo 8
  // belongs to eng-2.
  const std::vector<Photo> photos = {
      {"1", "eng-1", "A", "s1", BucketConfidence::High},
      {"2", "eng-1", "A", "s1", BucketConfidence::High},
      {"3", "eng-1", "A", std::nullopt, BucketConfidence::Unassigned},
      {"4", "eng-1", "B", "s1", BucketConfidence::High},
      {"5", "eng-1", "B", std::nullopt, BucketConfidence::ManualOverride},
      {"6", "eng-1", "C", std::nullopt, std::nullopt},
      {"7", "eng-1", std::nullopt, "s2", BucketConfidence::High},
      {"8", "eng-2", "A", "s3", BucketConfidence::Unassigned},
  };
  for (const Photo& p : photos) {
    NewPhoto photo = sample_photo(p.id, p.engagement);
    photo.camera_offset_id = p.offset;
    ASSERT_TRUE(m.insert_photo(photo).has_value());
    // With no confidence the assignment is never updated, so photo 6 keeps what sample_photo gave
    // it.
    if (p.confidence) {
      ASSERT_TRUE(m.update_bucket_assignment(p.id, p.student, *p.confidence).has_value());
    }
  }
  EXPECT_THAT(*m.count_photos_by_camera_offset("eng-1"), UnorderedElementsAre(Pair("A", 3u), Pair("B", 2u), Pair("C", 1u)));
  // Students are counted once per body, and photos without a student add nothing: A and B each
  // count s1 once, and C has none, so it is absent.
  EXPECT_THAT(*m.count_students_by_camera_offset("eng-1"), UnorderedElementsAre(Pair("A", 1u), Pair("B", 1u)));
  // Only A appears, from photo 3. The ManualOverride photo in B and the never-assigned photo in C
  // are not counted.
  EXPECT_THAT(*m.count_unassigned_photos_by_camera_offset("eng-1"), UnorderedElementsAre(Pair("A", 1u)));
  EXPECT_TRUE(m.count_photos_by_camera_offset("eng-9")->empty());

  // An unknown body deletes 0. Body A deletes photos 1–3 of eng-1 only, leaving photo 8 of eng-2.
  EXPECT_EQ(*m.delete_photos_by_camera_offset("eng-1", "Z"), 0u);
  EXPECT_EQ(*m.delete_photos_by_camera_offset("eng-1", "A"), 3u);
  EXPECT_TRUE(m.get_photo("8")->has_value());
  EXPECT_THAT(*m.count_photos_by_camera_offset("eng-1"), UnorderedElementsAre(Pair("B", 2u), Pair("C", 1u)));
}

// Rows are keyed by engagement, student and window start. "replaced" shares first's key, so it
// overwrites end, serial, offset and fetch stamp. The list orders by student and then start: s1,
// then s2 at 09:00, then s2 at 10:00.
TEST(MobileSessions, UpsertsByStudentAndStartAndListsInOrder) {
  Manifest m = testing::memory_manifest();
  const MobileSessionCacheRow first{"eng-1", "s2", "2025-03-14T10:00:00Z", "2025-03-14T10:05:00Z", "SN1", 1.5,
                                    "off-1", "2025-03-14T12:00:00+00:00"};
  const MobileSessionCacheRow replaced{"eng-1", "s2", "2025-03-14T10:00:00Z", "2025-03-14T10:09:00Z", std::nullopt, -2.25,
                                 std::nullopt, "2025-03-15T12:00:00+00:00"};
  const MobileSessionCacheRow earlier{"eng-1", "s2", "2025-03-14T09:00:00Z", "2025-03-14T09:05:00Z", "SN1", 0.0,
                                      "off-1", "t"};
  const MobileSessionCacheRow other_student{"eng-1", "s1", "2025-03-14T11:00:00Z", "e", std::nullopt, 0.0,
                                            std::nullopt, "t"};
  const MobileSessionCacheRow other_engagement{"eng-2", "s0", "2025-03-14T08:00:00Z", "e", std::nullopt, 0.0,
                                               std::nullopt, "t"};
  for (const auto* row : {&first, &replaced, &earlier, &other_student, &other_engagement}) {
    ASSERT_TRUE(m.upsert_mobile_session(*row).has_value());
  }
  EXPECT_THAT(*m.list_mobile_sessions("eng-1"), ElementsAre(other_student, earlier, replaced));
  EXPECT_TRUE(m.list_mobile_sessions("eng-9")->empty());

  // An integer stored in the column reads back as 3.0, while text makes the whole list fail with
  // the Sqlite kind.
  testing::exec_on(m, "UPDATE mobile_sessions_cache SET camera_offset_seconds = 3 WHERE student_id = 's1'");
  EXPECT_EQ((*m.list_mobile_sessions("eng-1"))[0].camera_offset_seconds, 3.0);
  testing::exec_on(m, "UPDATE mobile_sessions_cache SET camera_offset_seconds = 'x' WHERE student_id = 's1'");
  EXPECT_EQ(m.list_mobile_sessions("eng-1").error().kind, ManifestErrorKind::Sqlite);
}

TEST(MobileSessions, TheFetchStampCreatesTheStateRowWhenMissing) {
  Manifest m = testing::memory_manifest();
  // Instant{60, 1000000} is 60 s plus 1,000,000 ns, giving "00:01:00.001". Stamping an engagement
  // with no state row creates one in Collecting.
  ASSERT_TRUE(m.set_last_mobile_session_fetch_at("eng-1", time_fmt::Instant{60, 1000000}).has_value());
  auto state = m.get_engagement_state("eng-1");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->state, EngagementStateKind::Collecting);
  EXPECT_EQ((*state)->last_mobile_session_fetch_at, std::optional<std::string>("1970-01-01T00:01:00.001+00:00"));
  // A whole second is formatted with no fraction. Re-stamping keeps the row's created_at.
  ASSERT_TRUE(m.set_last_mobile_session_fetch_at("eng-1", time_fmt::Instant{120, 0}).has_value());
  EXPECT_EQ((*m.get_engagement_state("eng-1"))->last_mobile_session_fetch_at,
            std::optional<std::string>("1970-01-01T00:02:00+00:00"));
  EXPECT_EQ((*m.get_engagement_state("eng-1"))->created_at, (*state)->created_at);
}

}  // namespace
}  // namespace lumivar::cache::manifest
