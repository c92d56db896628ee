// Photo record decoding, its JSON form, and the photo reads and single-field updates.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "cache/manifest/photo_json.h"
#include "manifest_fixture.h"

namespace lumivar::cache::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::exec_on;
using testing::query_int;
using testing::query_text;
using testing::sample_photo;

std::vector<std::string> ids_of(const std::vector<PhotoRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Each test gets its own fresh in-memory manifest from testing::memory_manifest, so inserts never
// leak between tests.
class PhotoTable : public ::testing::Test {
 protected:
  Manifest m_ = testing::memory_manifest();

  // get_photo returns a read result that wraps an optional row. This helper records a non-fatal
  // failure naming the id when either layer is empty, then returns a default PhotoRow so the rest
  // of the test still runs.
  PhotoRow photo(const std::string& id) {
    auto row = m_.get_photo(id);
    EXPECT_TRUE(row.has_value() && row->has_value()) << id;
    return row && *row ? **row : PhotoRow{};
  }
};

// A freshly inserted sample photo must serialize every field as a key, in the record's declared
// order. Unset optional fields appear as explicit nulls rather than being left out.
TEST_F(PhotoTable, FreshPhotoJsonHasAllThirtyKeysInRecordOrder) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("p1")).has_value());
  const PhotoRow row = photo("p1");
  // Insert stamps both timestamps with one value, so a row that was never updated has equal
  // created and updated times.
  EXPECT_EQ(row.created_at, row.updated_at);
  const json::OrderedJson out = photo_row_to_json(row);
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  EXPECT_THAT(keys,
              ElementsAre("id", "engagementId", "stagingPath", "thumbnailPath", "previewPath", "captureTime",
                          "cameraSerial", "exifJson", "cameraOffsetId", "burstIndex", "clusterId", "cullScore",
                          "cullDecision", "status", "editedJpegPath", "exportFilename", "editorRejected",
                          "editedThumbnailPath", "editedPreviewPath", "uploadedAt", "galleryPhotoId",
                          "publishedSourceSha256", "createdAt", "updatedAt", "bucketStudentId", "bucketConfidence",
                          "xmpRating", "faceSignalsJson", "ingestMode", "manuallyDecided"));
  // These are the defaults an insert from sample_photo produces: an empty exif object, a pending
  // decision, the ingested status, the copy ingest mode and no manual decision.
  EXPECT_EQ(out["exifJson"], "{}");
  EXPECT_EQ(out["cullDecision"], "pending");
  EXPECT_EQ(out["status"], "ingested");
  EXPECT_EQ(out["ingestMode"], "copy");
  EXPECT_EQ(out["manuallyDecided"], false);
  // Fifteen optional columns that sample_photo leaves unset must come out as JSON null, not as a
  // missing key.
  for (const char* key : {"cameraSerial", "cameraOffsetId", "burstIndex", "clusterId", "cullScore", "editedJpegPath",
                          "exportFilename", "editorRejected", "uploadedAt", "galleryPhotoId", "bucketStudentId",
                          "bucketConfidence", "xmpRating", "faceSignalsJson", "publishedSourceSha256"}) {
    EXPECT_TRUE(out[key].is_null()) << key;
  }
}

// The JSON form must stay parseable for values JSON cannot carry directly. Each of the two invalid
// bytes in the path becomes its own three-byte replacement sequence, and the NaN score becomes
// null. False and negative values must survive as values, not be mistaken for absence.
TEST_F(PhotoTable, JsonOfOddValuesStaysValid) {
  PhotoRow row;
  row.staging_path = "/media/card/IMG_\xff\xfe.CR3";
  row.cull_score = std::numeric_limits<double>::quiet_NaN();
  row.bucket_confidence = BucketConfidence::ManualOverride;
  row.editor_rejected = false;
  row.xmp_rating = -1;
  const json::OrderedJson out = photo_row_to_json(row);
  const std::string text = json::dump_compact(out);
  EXPECT_THAT(text, HasSubstr("\"stagingPath\":\"/media/card/IMG_\xef\xbf\xbd\xef\xbf\xbd.CR3\""));
  EXPECT_TRUE(out["cullScore"].is_null());
  EXPECT_EQ(out["bucketConfidence"], "manual_override");
  EXPECT_EQ(out["editorRejected"], false);
  EXPECT_EQ(out["xmpRating"], -1);
  // parse_strict of the compact dump proves the whole text, not just the checked substrings, is
  // valid JSON.
  EXPECT_TRUE(json::parse_strict(text).has_value());
}

// One corrupt stored value makes the whole engagement listing fail with a Sqlite-kind error
// instead of skipping the bad row. get_photo fails only for the corrupt row. The cases cover enum
// texts that differ only in case, emptiness or a trailing space; wrong storage classes in numeric
// columns; NULL in a required column; and bytes that are not valid UTF-8.
TEST_F(PhotoTable, AStoredValueOutsideItsTypeFailsTheWholeRead) {
  struct Case {
    std::string assignment;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"status = 'Uploaded'", "unknown status value in manifest: Uploaded"},
      {"cull_decision = ''", "unknown cull_decision value in manifest: "},
      {"bucket_confidence = 'High'", "unknown bucket_confidence value in manifest: High"},
      {"ingest_mode = 'copy '", "unknown ingest_mode value in manifest: copy "},
      {"cull_score = 'high'", "Invalid column type Text"},
      {"burst_index = 1.5", "Invalid column type Real"},
      {"exif_json = NULL", "name: exif_json"},
      {"staging_path = CAST(x'ff' AS TEXT)", "invalid utf-8"},
  };
  for (const Case& c : cases) {
    Manifest m = testing::memory_manifest();
    ASSERT_TRUE(m.insert_photo(sample_photo("p1")).has_value());
    ASSERT_TRUE(m.insert_photo(sample_photo("p2", "eng-1", "2025-03-14T10:00:00Z")).has_value());
    // NOT NULL columns refuse NULL; a hand-edited file is simulated with a schema-less write.
    exec_on(m, "PRAGMA ignore_check_constraints = ON");
    if (c.assignment == "exif_json = NULL") {
      exec_on(m, "PRAGMA writable_schema = ON");
      exec_on(m, "UPDATE sqlite_master SET sql = replace(sql, 'exif_json TEXT NOT NULL', 'exif_json TEXT') "
                 "WHERE name = 'photos'");
      exec_on(m, "PRAGMA writable_schema = RESET");
    }
    // Only p2 is corrupted. p1 stays valid, so the two get_photo checks below show the failure is
    // per row.
    exec_on(m, "UPDATE photos SET " + c.assignment + " WHERE id = 'p2'");
    auto listed = m.list_by_engagement("eng-1");
    ASSERT_FALSE(listed.has_value()) << c.assignment;
    EXPECT_EQ(listed.error().kind, ManifestErrorKind::Sqlite);
    EXPECT_THAT(listed.error().message(), HasSubstr(c.message_part)) << c.assignment;
    EXPECT_FALSE(m.get_photo("p2").has_value()) << c.assignment;
    EXPECT_TRUE(m.get_photo("p1").has_value()) << c.assignment;
  }
}

// SQLite columns accept any storage class. An integer 1 in the real-valued score column decodes as
// 1.0, and the nonzero integer 2 in the boolean column decodes as true, so these are not read
// errors. The UPDATE has no WHERE, but only p1 exists.
TEST_F(PhotoTable, LooseStorageClassesDecodeAsTheirFieldTypes) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("p1")).has_value());
  exec_on(m_, "UPDATE photos SET cull_score = 1, editor_rejected = 2, bucket_confidence = 'manual_override'");
  const PhotoRow row = photo("p1");
  ASSERT_TRUE(row.cull_score.has_value());
  EXPECT_EQ(*row.cull_score, 1.0);
  EXPECT_EQ(row.editor_rejected, std::optional<bool>(true));
  EXPECT_EQ(row.bucket_confidence, std::optional(BucketConfidence::ManualOverride));
}

// Enum texts are exact snake_case spellings and from_str is case-sensitive. Its InvalidStoredValue
// message is the same text that a failed row read carries. Decoding a cull decision from JSON uses
// a different message that lists all four accepted variants.
TEST_F(PhotoTable, EnumerationTextsAreExact) {
  EXPECT_EQ(as_str(PhotoStatus::ExportedForEditor), "exported_for_editor");
  EXPECT_EQ(*from_str<PhotoStatus>("uploaded"), PhotoStatus::Uploaded);
  auto bad = from_str<PhotoStatus>("Uploaded");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ManifestErrorKind::InvalidStoredValue);
  EXPECT_EQ(bad.error().message(), "unknown status value in manifest: Uploaded");
  EXPECT_EQ(*cull_decision_from_json(json::Json("undecided")), CullDecision::Undecided);
  auto refused = cull_decision_from_json(json::Json("Kept"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "unknown variant `Kept`, expected one of `pending`, `kept`, `rejected`, `undecided`");
}

// Listing filters by engagement and orders by capture time ascending, whatever the insert order.
// An unknown engagement yields an empty list. An unknown id yields a successful read holding an
// empty optional, not an error.
TEST_F(PhotoTable, ListsAnEngagementsPhotosByCaptureTime) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("b", "eng-1", "2025-03-14T10:00:00Z")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("c", "eng-1", "2025-03-14T11:00:00Z")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("a", "eng-1", "2025-03-14T09:00:00Z")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("x", "eng-2", "2025-03-14T08:00:00Z")).has_value());
  EXPECT_THAT(ids_of(*m_.list_by_engagement("eng-1")), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(m_.list_by_engagement("nobody")->empty());
  EXPECT_FALSE(m_.get_photo("unknown")->has_value());
}

// A second insert with an existing id fails with SQLite result code 19, the constraint-violation
// code. It does not overwrite anything, so every field of the first row, including the non-default
// ones set here, must survive.
TEST_F(PhotoTable, InsertingAnExistingIdFailsAndKeepsTheFirstRow) {
  NewPhoto first = sample_photo("p1");
  first.camera_serial = "SN1";
  first.camera_offset_id = "off-1";
  first.ingest_mode = IngestMode::Reference;
  ASSERT_TRUE(m_.insert_photo(first).has_value());
  NewPhoto second = sample_photo("p1");
  second.staging_path = "/other";
  auto again = m_.insert_photo(second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ManifestErrorKind::Sqlite);
  EXPECT_EQ(again.error().sqlite_code, 19);
  const PhotoRow row = photo("p1");
  EXPECT_EQ(row.staging_path, first.staging_path);
  EXPECT_EQ(row.camera_serial, std::optional<std::string>("SN1"));
  EXPECT_EQ(row.camera_offset_id, std::optional<std::string>("off-1"));
  EXPECT_EQ(row.ingest_mode, IngestMode::Reference);
}

// Export-name lookup is scoped to one engagement: p3 has the same name but is in eng-2, so only p1
// matches. Case folding covers ASCII letters only, so the accented capital and lowercase letters
// never match each other. The last query matches p2 because it differs from the stored name only
// in the ASCII t.
TEST_F(PhotoTable, FindsExportNamesIgnoringAsciiCaseOnly) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("p1")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("p2")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("p3", "eng-2")).has_value());
  ASSERT_TRUE(m_.set_export_filename("p1", "Smith_IMG_001").has_value());
  ASSERT_TRUE(m_.set_export_filename("p2", "\xc3\x89t\xc3\xa9_1").has_value());  // "Été_1"
  ASSERT_TRUE(m_.set_export_filename("p3", "smith_img_001").has_value());
  EXPECT_THAT(ids_of(*m_.find_by_export_filename("eng-1", "SMITH_img_001")), ElementsAre("p1"));
  EXPECT_TRUE(m_.find_by_export_filename("eng-1", "\xc3\xa9t\xc3\xa9_1")->empty());  // "été_1"
  EXPECT_THAT(ids_of(*m_.find_by_export_filename("eng-1", "\xc3\x89T\xc3\xa9_1")), ElementsAre("p2"));
}

// Each single-field setter writes only its column. A false flag is stored as the integer 0,
// checked through typeof rather than the decoded row. An invalid byte in a filesystem path is
// stored as a replacement sequence.
TEST_F(PhotoTable, SingleFieldUpdatesWriteTheirColumnOrReportTheUnknownPhoto) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("p1")).has_value());
  ASSERT_TRUE(m_.set_photo_status("p1", PhotoStatus::Edited).has_value());
  ASSERT_TRUE(m_.set_editor_rejected("p1", false).has_value());
  ASSERT_TRUE(m_.set_edited_jpeg_path("p1", std::filesystem::path("/edits/a\xff.jpg")).has_value());
  ASSERT_TRUE(m_.set_edited_variant_paths("p1", "/t.jpg", "/p.jpg").has_value());
  ASSERT_TRUE(m_.set_gallery_photo_id("p1", "g-1").has_value());
  const PhotoRow row = photo("p1");
  EXPECT_EQ(row.status, PhotoStatus::Edited);
  EXPECT_EQ(query_text(m_, "SELECT typeof(editor_rejected) || ':' || editor_rejected FROM photos"), "integer:0");
  EXPECT_EQ(row.edited_jpeg_path, std::optional<std::string>("/edits/a\xef\xbf\xbd.jpg"));
  EXPECT_EQ(row.edited_thumbnail_path, std::optional<std::string>("/t.jpg"));
  EXPECT_EQ(row.edited_preview_path, std::optional<std::string>("/p.jpg"));
  EXPECT_EQ(row.gallery_photo_id, std::optional<std::string>("g-1"));

  // Setters report an unknown id as PhotoNotFound, with the id in the message.
  auto missing = m_.set_photo_status("nope", PhotoStatus::Edited);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Photo not found: nope");
  EXPECT_EQ(m_.set_export_filename("nope", "x").error().kind, ManifestErrorKind::PhotoNotFound);
  // update_photo_metadata is the exception: an unknown id succeeds and changes nothing.
  EXPECT_TRUE(m_.update_photo_metadata("nope", "2025-01-01T00:00:00Z", std::nullopt, "{}").has_value());

  ASSERT_TRUE(m_.update_photo_metadata("p1", "2025-01-01T00:00:00Z", std::nullopt, "{\"a\":1}").has_value());
  EXPECT_EQ(photo("p1").capture_time, "2025-01-01T00:00:00Z");
  EXPECT_EQ(photo("p1").exif_json, "{\"a\":1}");
}

// set_photo_uploaded sets the Uploaded status, the upload time and the source hash together. The
// half second in the Instant's nanoseconds is printed as .500 with a +00:00 offset.
TEST_F(PhotoTable, UploadStampAndItsClearing) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("p1")).has_value());
  ASSERT_TRUE(m_.set_gallery_photo_id("p1", "g-1").has_value());
  ASSERT_TRUE(m_.set_photo_uploaded("p1", time_fmt::Instant{1710408413, 500000000}, "abc123").has_value());
  PhotoRow row = photo("p1");
  EXPECT_EQ(row.status, PhotoStatus::Uploaded);
  EXPECT_EQ(row.uploaded_at, std::optional<std::string>("2024-03-14T09:26:53.500+00:00"));
  EXPECT_EQ(row.published_source_sha256, std::optional<std::string>("abc123"));
  EXPECT_EQ(m_.set_photo_uploaded("nope", time_fmt::Instant{}, "x").error().kind, ManifestErrorKind::PhotoNotFound);

  // The status falls back to how far the photo got before its upload.
  struct Case {
    std::optional<std::string> edited_jpeg;
    std::optional<std::string> export_name;
    PhotoStatus expected;
  };
  // Each case records a different stage reached before upload. An edited JPEG wins over an export
  // name, an export name alone gives ExportedForEditor, and neither gives Ingested.
  for (const Case& c : {Case{"/e.jpg", "stem", PhotoStatus::Edited}, Case{std::nullopt, "stem", PhotoStatus::ExportedForEditor},
                        Case{std::nullopt, std::nullopt, PhotoStatus::Ingested}}) {
    Manifest m = testing::memory_manifest();
    ASSERT_TRUE(m.insert_photo(sample_photo("p1")).has_value());
    if (c.edited_jpeg) {
      ASSERT_TRUE(m.set_edited_jpeg_path("p1", *c.edited_jpeg).has_value());
    }
    if (c.export_name) {
      ASSERT_TRUE(m.set_export_filename("p1", *c.export_name).has_value());
    }
    ASSERT_TRUE(m.set_gallery_photo_id("p1", "g-1").has_value());
    ASSERT_TRUE(m.set_photo_uploaded("p1", time_fmt::Instant{1, 0}, "abc").has_value());
    // Clearing only acts when the given gallery id matches the stored one. A mismatch returns
    // false and leaves the Uploaded status. A match returns true and also clears the upload time
    // and hash.
    EXPECT_FALSE(*m.clear_gallery_photo_id("p1", "g-other"));
    EXPECT_EQ((*m.get_photo("p1"))->status, PhotoStatus::Uploaded);
    EXPECT_TRUE(*m.clear_gallery_photo_id("p1", "g-1"));
    const PhotoRow cleared = **m.get_photo("p1");
    EXPECT_EQ(cleared.status, c.expected);
    EXPECT_FALSE(cleared.gallery_photo_id || cleared.uploaded_at || cleared.published_source_sha256);
  }

  // A photo that is not "uploaded" keeps its status.
  ASSERT_TRUE(m_.set_photo_status("p1", PhotoStatus::Edited).has_value());
  // Here p1 still holds g-1 from the upload above, so the clear succeeds while the Edited status
  // stays.
  EXPECT_TRUE(*m_.clear_gallery_photo_id("p1", "g-1"));
  EXPECT_EQ(photo("p1").status, PhotoStatus::Edited);
  // An unknown photo makes the clear return false, not an error.
  EXPECT_FALSE(*m_.clear_gallery_photo_id("missing", "g-1"));
}

// Setting an engagement's gallery id needs its engagement_state row, which ensure_engagement_state
// creates. Without that row the call fails with a message naming the engagement.
TEST_F(PhotoTable, EngagementGalleryIdNeedsTheStateRow) {
  auto missing = m_.set_engagement_gallery_id("eng-1", "gal-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "engagement_state row missing for engagement_id=eng-1");
  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  ASSERT_TRUE(m_.set_engagement_gallery_id("eng-1", "gal-1").has_value());
  EXPECT_EQ((*m_.get_engagement_state("eng-1"))->gallery_id, std::optional<std::string>("gal-1"));
}

}  // namespace
}  // namespace lumivar::cache::manifest
