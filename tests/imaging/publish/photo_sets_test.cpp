/*
 * Tests the five gallery publish list commands by seeding photo rows into a real session manifest,
 * dispatching each command through the real command table, and comparing the JSON it answers.
 * PhotoSetsTest writes real staging files, so sizes and hashes in the answers can be checked
 * exactly. Besides which photos each command selects, the tests pin the key order of the first
 * item, result order by capture time, the lines logged under imaging::gallery_publish, and the
 * errors for a missing manifest or a malformed engagement id.
 */
#include <gtest/gtest.h>

#include "file_hash/file_hash.h"
#include "publish_fixture.h"
#include "support/captured_log.h"

namespace lumivar::imaging::publish::testing {
namespace {

namespace fs = std::filesystem;
using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using lumivar::testing::write_file;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Argument object for the commands that need only the engagement id. kEngagement is "eng-1", which
// the expected log lines repeat.
const json kArgs = {{"engagementId", kEngagement}};

// Keeps array order, so comparing the result checks both which photos were chosen and their
// sequence.
std::vector<std::string> ids_of(const json& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.at("photoId").get<std::string>());
  return ids;
}

// The keys of the first item of a JSON array text, in written order.
std::vector<std::string> first_item_keys(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order they appear in the text, while json sorts them. This
  // makes the list reflect how the command serialized its items. at(0) throws on an empty array,
  // so this is only used on non-empty answers.
  const ordered items = ordered::parse(text);
  for (const auto& [key, value] : items.at(0).items()) keys.push_back(key);
  return keys;
}

// The commands stat and hash source files, so these helpers put real bytes under the fixture's
// staging folder.
class PhotoSetsTest : public PublishTest {
 protected:
  // A staging file with the given bytes.
  std::string staged(const std::string& name, std::string_view bytes = "hello") {
    // The default bytes "hello" are five long, which is why entries built from them expect
    // sizeBytes 5.
    const fs::path path = staging_dir() / name;
    write_file(path, bytes);
    return path.string();
  }
  // value() unwraps the hash result, so the test cannot go on without a digest.
  std::string sha256_of(const std::string& path) { return file_hash::sha256_file(path).value(); }
};

TEST_F(PhotoSetsTest, EligibleEntryCarriesSourceSizeNameStudentAndContentMd5) {
  // ManualOverride together with a student yields manualStudentOverride true. p2 has the same
  // confidence but no student, so it yields false with studentId null.
  seed({.id = "p1", .staging_path = staged("IMG_0001.JPG"), .student_id = "s-7",
        .confidence = BucketConfidence::ManualOverride});
  // A manual override without a student is no manual student override.
  seed({.id = "p2", .staging_path = staged("IMG_0002.jpeg"), .confidence = BucketConfidence::ManualOverride});
  // The raw text is kept so key order can be checked below. Comparing parsed json values ignores
  // key order. Both entries share one contentMd5 because both files hold the same default bytes.
  const std::string text = ok_text("get_eligible_publish_photos", kArgs);
  EXPECT_EQ(json::parse(text),
            json::array({json{{"photoId", "p1"}, {"sourcePath", (staging_dir() / "IMG_0001.JPG").string()},
                              {"sizeBytes", 5}, {"studentId", "s-7"}, {"manualStudentOverride", true},
                              {"filename", "IMG_0001.JPG"}, {"contentMd5", "XUFAKrxLKna5cZ2REBfFkg=="}},
                         json{{"photoId", "p2"}, {"sourcePath", (staging_dir() / "IMG_0002.jpeg").string()},
                              {"sizeBytes", 5}, {"studentId", nullptr}, {"manualStudentOverride", false},
                              {"filename", "IMG_0002.jpeg"}, {"contentMd5", "XUFAKrxLKna5cZ2REBfFkg=="}}}));
  EXPECT_EQ(first_item_keys(text), (std::vector<std::string>{"photoId", "sourcePath", "sizeBytes", "studentId",
                                                             "manualStudentOverride", "filename", "contentMd5"}));
}

// A photo is eligible when it has a Kept verdict, is not editor-rejected and has no cloud photo
// id. A false editor flag counts like an unset one, and an upload stamp without a cloud id does
// not exclude the photo.
TEST_F(PhotoSetsTest, EligibilityFollowsKeepEditorRejectionAndCloudIdOnly) {
  seed({.id = "kept", .staging_path = staged("a.jpg")});
  seed({.id = "kept-not-rejected", .staging_path = staged("b.jpg"), .editor_rejected = false});
  seed({.id = "editor-rejected", .staging_path = staged("c.jpg"), .editor_rejected = true});
  seed({.id = "published", .staging_path = staged("d.jpg"), .cloud_photo_id = "cloud-d"});
  seed({.id = "pending", .staging_path = staged("e.jpg"), .decision = CullDecision::Pending});
  seed({.id = "culled", .staging_path = staged("f.jpg"), .decision = CullDecision::Rejected});
  // Uploaded once and withdrawn again: the status plays no part.
  seed({.id = "uploaded-no-cloud-id", .staging_path = staged("g.jpg"), .published_sha256 = "x"});
  // The staging JPEG is gone: left out, the others still listed.
  seed({.id = "missing-file", .staging_path = (staging_dir() / "gone.JPG").string()});

  // Created before the call so the command's log lines are captured. messages() is then read for a
  // single logger name.
  lumivar::testing::CapturedLog log;
  EXPECT_EQ(ids_of(ok("get_eligible_publish_photos", kArgs)),
            (std::vector<std::string>{"kept", "kept-not-rejected", "uploaded-no-cloud-id"}));
  // The unreadable file produces a hashing failure line first. The summary line comes last and
  // counts the three photos that remain.
  const auto lines = log.messages("imaging::gallery_publish");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("hashing source JPEG failed for photo missing-file at ")) << lines.front();
  EXPECT_EQ(lines.back(), "get_eligible_publish_photos: 3 eligible photos for engagement eng-1");
}

// Republish needs a cloud id, a Kept verdict and an edited JPEG that exists and can be hashed. Its
// SHA-256 must also differ from the stored published hash; a missing stored hash counts as a
// difference.
TEST_F(PhotoSetsTest, RepublishOnlyWhenTheEditedJpegDiffersFromWhatWasPublished) {
  const std::string edited = staged("edited/IMG_1.jpg", "edited bytes");
  const std::string digest = sha256_of(edited);
  // A case-only difference from the real hex digest still counts as different, so "uppercase" is
  // listed. The stored hash is therefore compared exactly.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All rows share one staging file, so only the edited-file and publish fields tell them apart.
  const std::string raw = staged("IMG_1.CR3", "raw");

  seed({.id = "same", .staging_path = raw, .cloud_photo_id = "c1", .edited_jpeg_path = edited,
        .published_sha256 = digest});
  seed({.id = "never-stamped", .staging_path = raw, .cloud_photo_id = "c2", .edited_jpeg_path = edited});
  seed({.id = "uppercase", .staging_path = raw, .cloud_photo_id = "c3", .edited_jpeg_path = edited,
        .published_sha256 = upper});
  seed({.id = "gone", .staging_path = raw, .cloud_photo_id = "c4",
        .edited_jpeg_path = (staging_dir() / "missing.jpg").string()});
  seed({.id = "no-edit", .staging_path = raw, .cloud_photo_id = "c5", .published_sha256 = "old"});
  seed({.id = "unpublished", .staging_path = raw, .edited_jpeg_path = edited});
  seed({.id = "rejected", .staging_path = raw, .decision = CullDecision::Rejected, .cloud_photo_id = "c6",
        .edited_jpeg_path = edited});

  // sizeBytes 12 is the length of "edited bytes". Size and MD5 therefore come from the edited
  // JPEG, not the three-byte staging file.
  const std::string text = ok_text("get_republish_photos", kArgs);
  EXPECT_EQ(ids_of(json::parse(text)), (std::vector<std::string>{"never-stamped", "uppercase"}));
  // The staging name, not the edited file's, names the upload.
  EXPECT_EQ(json::parse(text).at(0), (json{{"cloudPhotoId", "c2"}, {"photoId", "never-stamped"}, {"sizeBytes", 12},
                                           {"filename", "IMG_1.jpg"},
                                           {"contentMd5", file_hash::content_md5_base64(edited).value()}}));
  EXPECT_EQ(first_item_keys(text),
            (std::vector<std::string>{"cloudPhotoId", "photoId", "sizeBytes", "filename", "contentMd5"}));
}

// Withdrawal lists photos that have a cloud id but are no longer Kept or are editor-rejected.
// Assignments list every photo with a cloud id, whatever its verdict. The staging paths here are
// never written, yet both commands answer, so neither needs the source files.
TEST_F(PhotoSetsTest, PhotosThatLeftThePublishSetAreWithdrawnButKeepTheirAssignment) {
  seed({.id = "kept", .staging_path = "/cards/IMG_0042.CR3", .cloud_photo_id = "c-kept", .student_id = "s1",
        .confidence = BucketConfidence::High});
  seed({.id = "culled", .staging_path = "/cards/IMG_0043.CR3", .decision = CullDecision::Rejected,
        .cloud_photo_id = "c-culled", .export_filename = "IMG_0043"});
  seed({.id = "editor", .staging_path = "/cards/IMG_0044.JPG", .editor_rejected = true,
        .cloud_photo_id = "c-editor"});
  // "/" has no file-name part, and the assignment filename below falls back to the whole path.
  seed({.id = "undecided", .staging_path = "/", .decision = CullDecision::Undecided, .cloud_photo_id = "c-root"});
  seed({.id = "local-only", .staging_path = "/cards/IMG_0045.CR3", .decision = CullDecision::Rejected});

  const std::string withdrawn = ok_text("get_unpublish_photos", kArgs);
  EXPECT_EQ(json::parse(withdrawn),
            json::parse(R"([{"cloudPhotoId":"c-culled","photoId":"culled"},{"cloudPhotoId":"c-editor","photoId":"editor"},
                           {"cloudPhotoId":"c-root","photoId":"undecided"}])"));
  EXPECT_EQ(first_item_keys(withdrawn), (std::vector<std::string>{"cloudPhotoId", "photoId"}));

  // Filename is the staging basename unless an export filename is set. Then ".jpg" is appended, so
  // "IMG_0043" becomes "IMG_0043.jpg". Only the High-confidence row keeps its student.
  const std::string assignments = ok_text("get_published_photo_assignments", kArgs);
  EXPECT_EQ(json::parse(assignments), json::parse(R"([
      {"cloudPhotoId":"c-kept","photoId":"kept","filename":"IMG_0042.CR3","studentId":"s1"},
      {"cloudPhotoId":"c-culled","photoId":"culled","filename":"IMG_0043.jpg","studentId":null},
      {"cloudPhotoId":"c-editor","photoId":"editor","filename":"IMG_0044.JPG","studentId":null},
      {"cloudPhotoId":"c-root","photoId":"undecided","filename":"/","studentId":null}])"));
  EXPECT_EQ(first_item_keys(assignments), (std::vector<std::string>{"cloudPhotoId", "photoId", "filename", "studentId"}));
}

// The lookup ignores the cull verdict, matches ids case-sensitively ("A" does not match "a"),
// drops duplicates and unknown ids, and returns only rows with a cloud id.
TEST_F(PhotoSetsTest, CloudIdsResolveToSourcesWhateverTheVerdictAndDuplicatesCollapse) {
  seed({.id = "a-photo", .staging_path = staged("IMG_9.JPG"), .decision = CullDecision::Rejected,
        .cloud_photo_id = "a"});
  seed({.id = "b-photo", .staging_path = staged("IMG_10.JPG"), .cloud_photo_id = "b"});
  seed({.id = "c-photo", .staging_path = staged("IMG_11.JPG"), .cloud_photo_id = "A"});

  lumivar::testing::CapturedLog log;
  const std::string text =
      ok_text("get_photos_by_cloud_ids", {{"engagementId", kEngagement}, {"cloudPhotoIds", {"a", "a", "zzz"}}});
  EXPECT_EQ(json::parse(text), (json::array({json{{"cloudPhotoId", "a"}, {"photoId", "a-photo"},
                                                  {"sourcePath", (staging_dir() / "IMG_9.JPG").string()},
                                                  {"sizeBytes", 5}, {"filename", "IMG_9.JPG"}}})));
  EXPECT_EQ(first_item_keys(text),
            (std::vector<std::string>{"cloudPhotoId", "photoId", "sourcePath", "sizeBytes", "filename"}));
  // Worked count: {"a","a","zzz"} collapses to 2 distinct ids, only "a" matches, hence "1 of 2".
  EXPECT_EQ(log.messages("imaging::gallery_publish").back(),
            "get_photos_by_cloud_ids: 1 of 2 cloud ids resolved for engagement eng-1");
  // Results follow capture time, not the request.
  EXPECT_EQ(ids_of(ok("get_photos_by_cloud_ids", {{"engagementId", kEngagement}, {"cloudPhotoIds", {"b", "a"}}})),
            (std::vector<std::string>{"a-photo", "b-photo"}));
  // An empty id list is valid and yields an empty array.
  EXPECT_EQ(ok("get_photos_by_cloud_ids", {{"engagementId", kEngagement}, {"cloudPhotoIds", json::array()}}),
            json::array());
  // A null list fails argument parsing and comes back as plain rejection text, not as a coded
  // CommandError.
  EXPECT_EQ(rejected("get_photos_by_cloud_ids", {{"engagementId", kEngagement}, {"cloudPhotoIds", nullptr}}),
            "invalid args `cloudPhotoIds` for command `get_photos_by_cloud_ids`: invalid type: null, expected a "
            "sequence");
}

// cloudPhotoIds is passed to every command. The four that do not use it still answer with the
// engagement error, so the extra key does not reject the call.
TEST_F(PhotoSetsTest, EveryListNeedsTheManifestAndAValidIdAndCreatesNothing) {
  for (const char* command : {"get_eligible_publish_photos", "get_republish_photos", "get_unpublish_photos",
                              "get_published_photo_assignments", "get_photos_by_cloud_ids"}) {
    json args = {{"engagementId", "eng-missing"}, {"cloudPhotoIds", {"a"}}};
    EXPECT_EQ(fails(command, args),
              (std::pair<std::string, std::string>{"engagement_not_found", "no session manifest for engagement eng-missing"}))
        << command;
    // Each malformed id (slash, dot, 129 characters, empty) gets the id-validation message rather
    // than the missing-manifest one.
    for (const std::string& bad : {std::string("a/b"), std::string("a.b"), std::string(129, 'x'), std::string()}) {
      args["engagementId"] = bad;
      EXPECT_EQ(fails(command, args), (std::pair<std::string, std::string>{
                                          "engagement_not_found", "invalid engagement id: not a single path segment"}))
          << command;
    }
  }
  // None of the failed calls may create the sessions or gallery-src folders as a side effect.
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions"));
  EXPECT_FALSE(fs::exists(app_data_.path() / "gallery-src"));

  // With a manifest but no photos, each list is empty. get_photos_by_cloud_ids is left out because
  // kArgs carries no cloudPhotoIds.
  create_engagement();
  for (const char* command : {"get_eligible_publish_photos", "get_republish_photos", "get_unpublish_photos",
                              "get_published_photo_assignments"}) {
    EXPECT_EQ(ok(command, kArgs), json::array()) << command;
  }
}

}  // namespace
}  // namespace lumivar::imaging::publish::testing
