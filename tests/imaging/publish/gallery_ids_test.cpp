/*
 * Checks the commands that tie manifest photos to ids in the cloud gallery: stamping gallery photo
 * ids, clearing them, adopting student assignments by cloud photo id, and storing the engagement's
 * gallery id. Each test seeds rows through the PublishTest fixture, calls a command with ok_text,
 * fails or rejected, and reads the rows back with photo(). Entries may come as objects or as
 * two-element arrays, and log lines under imaging::gallery_publish are compared exactly. The last
 * tests pin that a missing manifest or a malformed entry stops the whole call before anything is
 * written or created.
 */
#include <gtest/gtest.h>

#include "publish_fixture.h"
#include "support/captured_log.h"

namespace lumivar::imaging::publish::testing {
namespace {

using cache::manifest::BucketConfidence;
using cache::manifest::PhotoStatus;
using nlohmann::json;

class GalleryIdsTest : public PublishTest {};

TEST_F(GalleryIdsTest, StampingSkipsUnknownPhotosAndLeavesUploadStampsAlone) {
  seed({.id = "p1"});
  seed({.id = "p2", .cloud_photo_id = "old"});
  lumivar::testing::CapturedLog log;
  // Three entry shapes in one call: an unknown id, an object with an unused extra key, and a
  // two-element array. The unknown id is only logged; the call still answers null and the other
  // two are stamped.
  EXPECT_EQ(ok_text("set_gallery_photo_ids",
                    {{"engagementId", kEngagement},
                     {"entries", json::array({json{{"photoId", "nope"}, {"cloudPhotoId", "c0"}},
                                              json{{"photoId", "p1"}, {"cloudPhotoId", "c1"}, {"extra", 1}},
                                              json::array({"p2", "c2"})})}}),
            "null");
  // Stamping sets only the gallery id: p1 stays Ingested with no uploaded_at, and p2's earlier id
  // "old" is simply overwritten.
  EXPECT_EQ(photo("p1").gallery_photo_id, "c1");
  EXPECT_EQ(photo("p1").status, PhotoStatus::Ingested);
  EXPECT_EQ(photo("p1").uploaded_at, std::nullopt);
  EXPECT_EQ(photo("p2").gallery_photo_id, "c2");
  EXPECT_EQ(log.messages("imaging::gallery_publish"),
            (std::vector<std::string>{"failed to stamp gallery_photo_id for photo nope: Photo not found: nope"}));
}

TEST_F(GalleryIdsTest, ClearingMatchesTheStoredIdAndStepsTheStatusBack) {
  // Each seeded row carries what decides where clearing steps it back to: an edited JPEG path, an
  // export filename, neither of these, or a status that is already Edited.
  seed({.id = "edited", .cloud_photo_id = "c1", .edited_jpeg_path = "/e/1.jpg", .export_filename = "IMG_1",
        .published_sha256 = "h"});
  seed({.id = "exported", .cloud_photo_id = "c2", .export_filename = "IMG_2", .published_sha256 = "h"});
  seed({.id = "ingested", .cloud_photo_id = "c3", .published_sha256 = "h"});
  seed({.id = "still-edited", .cloud_photo_id = "c4", .edited_jpeg_path = "/e/4.jpg", .status = PhotoStatus::Edited});
  // stale holds c5-new but the call asks to clear c5-old, so this row must stay untouched.
  seed({.id = "stale", .cloud_photo_id = "c5-new", .published_sha256 = "h"});

  lumivar::testing::CapturedLog log;
  EXPECT_EQ(ok_text("clear_gallery_photo_ids",
                    {{"engagementId", kEngagement},
                     {"entries", json::array({json::array({"edited", "c1"}), json::array({"exported", "c2"}),
                                              json::array({"ingested", "c3"}), json::array({"still-edited", "c4"}),
                                              json::array({"stale", "c5-old"}), json::array({"unknown", "c6"})})}}),
            "null");
  // These are the four whose stored id matched. Each steps back to Edited when an edited JPEG
  // exists, else to ExportedForEditor when an export filename exists, else to Ingested, and loses
  // its gallery id, published hash and upload time.
  const std::vector<std::pair<std::string, PhotoStatus>> expected = {{"edited", PhotoStatus::Edited},
                                                                     {"exported", PhotoStatus::ExportedForEditor},
                                                                     {"ingested", PhotoStatus::Ingested},
                                                                     {"still-edited", PhotoStatus::Edited}};
  for (const auto& [id, status] : expected) {
    const auto row = photo(id);
    EXPECT_EQ(row.status, status) << id;
    EXPECT_EQ(row.gallery_photo_id, std::nullopt) << id;
    EXPECT_EQ(row.published_source_sha256, std::nullopt) << id;
    EXPECT_EQ(row.uploaded_at, std::nullopt) << id;
  }
  // A mismatched id leaves the row as seeded, still Uploaded.
  EXPECT_EQ(photo("stale").gallery_photo_id, "c5-new");
  EXPECT_EQ(photo("stale").status, PhotoStatus::Uploaded);
  // The count is 4 of 6 because stale and unknown matched nothing.
  EXPECT_EQ(log.messages("imaging::gallery_publish"),
            (std::vector<std::string>{"clear_gallery_photo_ids: cleared 4 of 6 for engagement eng-1"}));
}

TEST_F(GalleryIdsTest, StudentAdoptionCountsOnlyRealChangesInThisEngagement) {
  seed({.id = "no-student", .cloud_photo_id = "c1"});
  seed({.id = "has-student", .cloud_photo_id = "c2", .student_id = "s1", .confidence = BucketConfidence::High});
  seed({.id = "same-student", .cloud_photo_id = "c3", .student_id = "s3", .confidence = BucketConfidence::High});
  seed({.id = "by-hand", .cloud_photo_id = "c4", .student_id = "s9", .confidence = BucketConfidence::ManualOverride});
  seed({.id = "twin-a", .cloud_photo_id = "c5"});
  seed({.id = "twin-b", .cloud_photo_id = "c5"});
  create_engagement("eng-2");
  // eng-2 also holds a photo with cloud id c2; the call for eng-1 must not touch it.
  seed({.id = "other-engagement", .cloud_photo_id = "c2"}, "eng-2");

  const json entries = json::array({json{{"cloudPhotoId", "c1"}, {"studentId", nullptr}},  // unchanged
                                    json{{"cloudPhotoId", "c2"}},                          // absent = none
                                    json::array({"c3", "s3"}),                             // already s3
                                    json::array({"c4", "s4"}),                             // overrides a hand pick
                                    json{{"cloudPhotoId", "c5"}, {"studentId", "s5"}, {"x", true}},
                                    json{{"cloudPhotoId", "zzz"}, {"studentId", "s6"}}});
  lumivar::testing::CapturedLog log;
  // Tracing the six entries: c1 and c3 already match and zzz is unknown. c2 clears has-student, c4
  // replaces the hand pick, and c5 changes both twins, which makes four rows changed.
  EXPECT_EQ(ok_text("apply_cloud_student_assignments", {{"engagementId", kEngagement}, {"entries", entries}}), "4");
  EXPECT_EQ(log.messages("imaging::gallery_publish"),
            (std::vector<std::string>{"apply_cloud_student_assignments: changed 4 of 6 for engagement eng-1"}));

  // An entry with no student clears the bucket completely: the student, the confidence (set to
  // Unassigned) and the burst index.
  const auto cleared = photo("has-student");
  EXPECT_EQ(cleared.bucket_student_id, std::nullopt);
  EXPECT_EQ(cleared.bucket_confidence, BucketConfidence::Unassigned);
  EXPECT_EQ(cleared.burst_index, std::nullopt);
  // A cloud assignment wins over a manual override and is recorded with High confidence.
  EXPECT_EQ(photo("by-hand").bucket_student_id, "s4");
  EXPECT_EQ(photo("by-hand").bucket_confidence, BucketConfidence::High);
  EXPECT_EQ(photo("twin-b").bucket_student_id, "s5");
  // An unchanged row is not written at all, so its confidence stays unset rather than becoming
  // Unassigned.
  EXPECT_EQ(photo("no-student").bucket_confidence, std::nullopt);
  EXPECT_EQ(photo("other-engagement", "eng-2").bucket_student_id, std::nullopt);

  // An empty list still needs the manifest and answers 0.
  EXPECT_EQ(ok_text("apply_cloud_student_assignments", {{"engagementId", kEngagement}, {"entries", json::array()}}),
            "0");
}

TEST_F(GalleryIdsTest, MalformedEntriesRefuseTheWholeCallBeforeAnyWrite) {
  seed({.id = "p1"});
  // Each case is one bad entry: a wrong array length in either direction, a non-string id, a
  // missing cloudPhotoId, a bare number, or a map where the list belongs. The reason text after
  // the command name comes from the entry reader.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"set_gallery_photo_ids", json::array({json::array({"p1"})}),
       "invalid length 1, expected struct GalleryPhotoIdEntry with 2 elements"},
      {"set_gallery_photo_ids", json::array({json::array({"p1", "c", "x"})}),
       "invalid length 3, expected fewer elements in array"},
      {"set_gallery_photo_ids", json::array({json{{"photoId", 5}, {"cloudPhotoId", "c"}}}),
       "invalid type: integer `5`, expected a string"},
      {"clear_gallery_photo_ids", json::array({json{{"photoId", "p1"}}}), "missing field `cloudPhotoId`"},
      {"clear_gallery_photo_ids", json::array({7}), "invalid type: integer `7`, expected struct GalleryPhotoIdEntry"},
      {"apply_cloud_student_assignments", json::array({json::array({"c1"})}),
       "invalid length 1, expected struct CloudStudentAssignment with 2 elements"},
      {"apply_cloud_student_assignments", json::array({json{{"studentId", "s"}}}), "missing field `cloudPhotoId`"},
      {"apply_cloud_student_assignments", json{{"cloudPhotoId", "c1"}}, "invalid type: map, expected a sequence"},
  };
  for (const auto& [command, entries, reason] : cases) {
    EXPECT_EQ(rejected(command, {{"engagementId", kEngagement}, {"entries", entries}}),
              fmt::format("invalid args `entries` for command `{}`: {}", command, reason))
        << entries.dump();
  }
  // A key given twice is refused by the strict reader.
  const lib::CommandAnswer twice = invoke_text(
      "set_gallery_photo_ids", R"({"engagementId":"eng-1","entries":[{"photoId":"p1","photoId":"p1","cloudPhotoId":"c"}]})");
  EXPECT_EQ(twice.kind, lib::CommandAnswer::Kind::RejectedWithText) << twice.body;
  // Rejection happens before any write, so p1 keeps no gallery id.
  EXPECT_EQ(photo("p1").gallery_photo_id, std::nullopt);
}

TEST_F(GalleryIdsTest, EngagementGalleryIdIsStoredAsGivenAndReadBack) {
  create_engagement();
  EXPECT_EQ(ok_text("get_engagement_gallery_id", {{"engagementId", kEngagement}}), "null");
  EXPECT_EQ(ok_text("set_engagement_gallery_id_command", {{"engagementId", kEngagement}, {"cloudGalleryId", "g-1"}}),
            "null");
  EXPECT_EQ(ok_text("get_engagement_gallery_id", {{"engagementId", kEngagement}}), "\"g-1\"");
  // An empty string is stored as given, not read as a request to clear.
  EXPECT_EQ(ok_text("set_engagement_gallery_id_command", {{"engagementId", kEngagement}, {"cloudGalleryId", ""}}),
            "null");
  EXPECT_EQ(ok_text("get_engagement_gallery_id", {{"engagementId", kEngagement}}), "\"\"");

  // A manifest without a state row: reading answers null, writing creates nothing.
  create_engagement("eng-bare", false);
  EXPECT_EQ(ok_text("get_engagement_gallery_id", {{"engagementId", "eng-bare"}}), "null");
  // Without the state row the write fails instead of creating one, which the null read afterwards
  // confirms.
  EXPECT_EQ(fails("set_engagement_gallery_id_command", {{"engagementId", "eng-bare"}, {"cloudGalleryId", "g"}}),
            (std::pair<std::string, std::string>{"engagement_not_found",
                                                 "engagement_state row missing for engagement_id=eng-bare"}));
  EXPECT_EQ(ok_text("get_engagement_gallery_id", {{"engagementId", "eng-bare"}}), "null");
}

TEST_F(GalleryIdsTest, EveryCommandNeedsTheManifestEvenForAnEmptyList) {
  for (const char* command : {"set_gallery_photo_ids", "clear_gallery_photo_ids", "apply_cloud_student_assignments"}) {
    // An empty list does not skip the manifest lookup; each command still fails with
    // engagement_not_found.
    EXPECT_EQ(fails(command, {{"engagementId", "eng-x"}, {"entries", json::array()}}).first, "engagement_not_found")
        << command;
  }
  EXPECT_EQ(fails("get_engagement_gallery_id", {{"engagementId", "eng-x"}}),
            (std::pair<std::string, std::string>{"engagement_not_found", "no session manifest for engagement eng-x"}));
  // An id that is not a single path segment is refused with the same code.
  EXPECT_EQ(fails("set_engagement_gallery_id_command", {{"engagementId", "a b"}, {"cloudGalleryId", "g"}}),
            (std::pair<std::string, std::string>{"engagement_not_found",
                                                 "invalid engagement id: not a single path segment"}));
  // Neither the lookups nor the id check created the sessions folder under app data.
  EXPECT_FALSE(std::filesystem::exists(app_data_.path() / "sessions"));
}

}  // namespace
}  // namespace lumivar::imaging::publish::testing
