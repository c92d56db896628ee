/*
 * Tests the publish upload batch. resolve_upload_batch is checked against a seeded session
 * manifest: per-entry source results in input order, and whole-batch failures for unpublishable
 * photos or a missing engagement. Further tests cover stamping a photo as uploaded, the
 * allowed-URL check, the upload time limit and the decoding of upload entries from JSON.
 * UploadBatchTest wraps resolve so each case lists only photo ids; every entry gets the same URL
 * pattern and Content-MD5 text.
 */
#include "imaging/publish/upload_batch.h"

#include <gtest/gtest.h>

#include "../media/media_fixture.h"
#include "imaging/publish/publish_json.h"
#include "imaging/publish/s3_upload.h"
#include "publish_fixture.h"

namespace lumivar::imaging::publish::testing {
namespace {

namespace fs = std::filesystem;
using cache::manifest::CullDecision;
using cache::manifest::PhotoStatus;
using lumivar::testing::write_file;

std::vector<PublishUploadEntry> entries_for(const std::vector<std::string>& photo_ids) {
  std::vector<PublishUploadEntry> entries;
  for (const std::string& id : photo_ids) entries.push_back({id, "https://b.s3.amazonaws.com/" + id, "md5"});
  return entries;
}

class UploadBatchTest : public PublishTest {
 protected:
  std::expected<std::vector<ResolvedUploadSource>, lib::CommandError> resolve(const std::vector<std::string>& ids,
                                                                              std::string_view engagement = kEngagement) {
    // Resolving uses the app data folder and the engagement's gallery folder, so RAW renderings
    // land where gallery_dir() can find them.
    return resolve_upload_batch(app_data_.path(), engagement, gallery_dir(engagement), entries_for(ids));
  }
};

TEST_F(UploadBatchTest, ResolvesEachEntryAndKeepsSourceFailuresPerEntry) {
  const fs::path raf = staging_dir() / "IMG_5.RAF";
  write_file(raf, media::fixture::build_raf(media::fixture::make_jpeg(320, 200)));
  // A 64-character lowercase hex id has the shape of a SHA-256 digest, which the rendering of a
  // RAW is named after.
  const std::string raw(64, 'a');
  const std::string broken_raw(64, 'b');
  seed({.id = "jpeg", .staging_path = "/cards/IMG_1.JPG"});
  seed({.id = raw, .staging_path = raf.string()});
  seed({.id = broken_raw, .staging_path = (staging_dir() / "missing.CR3").string()});
  seed({.id = "published", .staging_path = "/cards/IMG_2.JPG", .cloud_photo_id = "c2"});
  // A RAW whose rendering would be named by an id that is not a content digest.
  seed({.id = "not-a-digest", .staging_path = raf.string()});

  // The batch holds a JPEG, a RAW that renders, a RAW whose file is missing, an already published
  // photo, the JPEG again, and a RAW with a non-digest id; the six results must come back in that
  // order.
  auto resolved = resolve({"jpeg", raw, broken_raw, "published", "jpeg", "not-a-digest"});
  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_EQ(resolved->size(), 6u);
  EXPECT_EQ((*resolved)[0].value(), fs::path("/cards/IMG_1.JPG"));
  EXPECT_EQ((*resolved)[1].value(), gallery_dir() / (raw + ".jpg"));
  // A failed source is kept in its own slot and does not fail the batch: the missing CR3 file
  // gives a FileSystem error at index 2.
  ASSERT_FALSE((*resolved)[2]);
  EXPECT_EQ((*resolved)[2].error().code, lib::CommandErrorCode::FileSystem);
  // A photo that already has a cloud id still resolves to its staging file.
  EXPECT_EQ((*resolved)[3].value(), fs::path("/cards/IMG_2.JPG"));
  // A repeated id is resolved again and gives the same path.
  EXPECT_EQ((*resolved)[4].value(), fs::path("/cards/IMG_1.JPG"));
  ASSERT_FALSE((*resolved)[5]);
  // The non-digest id fails only its own entry, and it fails before a rendering is written.
  EXPECT_EQ((*resolved)[5].error().code, lib::CommandErrorCode::ManifestUnavailable);
  EXPECT_EQ((*resolved)[5].error().message, "unknown id value in manifest: not-a-digest");
  EXPECT_TRUE(fs::exists(gallery_dir() / (raw + ".jpg")));
  // Exactly one file in the gallery folder shows that neither failed RAW left a partial rendering
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(gallery_dir()), fs::directory_iterator()), 1);
}

TEST_F(UploadBatchTest, AnUnpublishableEntryFailsTheWholeBatch) {
  seed({.id = "ok", .staging_path = "/cards/IMG_1.JPG"});
  seed({.id = "culled", .decision = CullDecision::Rejected});
  seed({.id = "editor", .editor_rejected = true});
  for (const std::vector<std::string>& batch :
       {std::vector<std::string>{"ok", "ok", "culled"}, {"editor"}, {"ok", "nobody"}}) {
    auto resolved = resolve(batch);
    ASSERT_FALSE(resolved) << batch.back();
    EXPECT_EQ(resolved.error().code, lib::CommandErrorCode::PhotoNotFound);
    EXPECT_EQ(resolved.error().message, "photo id in upload batch is unknown or not publishable");
  }
  // An empty batch succeeds with no results.
  EXPECT_EQ(resolve({}).value().size(), 0u);

  auto missing = resolve({"ok"}, "eng-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, lib::CommandErrorCode::EngagementNotFound);
  EXPECT_EQ(missing.error().message, "no session manifest for engagement eng-none");
  // A missing engagement must not create a session folder as a side effect.
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / "eng-none"));
}

TEST_F(UploadBatchTest, StampMarksThePhotoUploadedAndReportsAMissingRowUnconverted) {
  seed({.id = "p1", .cloud_photo_id = "c1"});
  // Stamping copies the cloud photo id into gallery_photo_id and records the published source
  // digest and an upload time.
  ASSERT_TRUE(stamp_uploaded_photo(app_data_.path(), kEngagement, "p1", "abc123"));
  const auto row = photo("p1");
  EXPECT_EQ(row.status, PhotoStatus::Uploaded);
  EXPECT_EQ(row.published_source_sha256, "abc123");
  EXPECT_TRUE(row.uploaded_at.has_value());
  EXPECT_EQ(row.gallery_photo_id, "c1");

  auto gone = stamp_uploaded_photo(app_data_.path(), kEngagement, "p-gone", "abc");
  ASSERT_FALSE(gone);
  // Stamping reports manifest error kinds, not command error codes: PhotoNotFound for an unknown
  // row and SessionMissing for an unknown engagement.
  EXPECT_EQ(gone.error().kind, cache::manifest::ManifestErrorKind::PhotoNotFound);
  auto no_manifest = stamp_uploaded_photo(app_data_.path(), "eng-none", "p1", "abc");
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().kind, cache::manifest::ManifestErrorKind::SessionMissing);
}

TEST(UploadUrl, OnlyObjectStorageEndpointsPassAndLoopbackOnlyWhenAllowed) {
  EXPECT_EQ(ensure_allowed_upload_url("https://bucket.s3.eu-west-1.amazonaws.com/k?X-Amz-Signature=ab", false).value(),
            "https://bucket.s3.eu-west-1.amazonaws.com/k?X-Amz-Signature=ab");
  // Refused in turn: plain http to S3, a foreign host, loopback without permission, and a host
  // that only begins with an S3 name.
  for (const char* url : {"http://bucket.s3.amazonaws.com/k", "https://evil.example/k", "http://127.0.0.1:9000/b/k",
                          "https://s3.amazonaws.com.evil.example/k"}) {
    auto checked = ensure_allowed_upload_url(url, false);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "upload URL is not an allowed S3 endpoint");
  }
  EXPECT_TRUE(ensure_allowed_upload_url("http://127.0.0.1:9000/b/k", true));
  // Permission for loopback still refuses a private non-loopback address.
  EXPECT_FALSE(ensure_allowed_upload_url("http://10.0.0.1:9000/b/k", true));
}

TEST(UploadTimeLimit, ThirtySecondsPlusOnePerFull128KiB) {
  const std::vector<std::pair<uint64_t, int64_t>> cases = {
      {0, 30}, {131'071, 30}, {131'072, 31}, {10'485'760, 110}, {9'000'000, 98}};
  for (const auto& [bytes, seconds] : cases) EXPECT_EQ(upload_time_limit(bytes).count(), seconds) << bytes;
}

TEST(UploadEntries, DecodeFromObjectsOrThreeStringArrays) {
  const auto decode = [](std::string_view text) {
    return decode_publish_upload_entries(json::parse_strict(text).value());
  };
  // One list may mix object entries with camelCase keys and three-string arrays; the extra
  // "sourcePath" key is accepted.
  auto both = decode(R"([{"photoId":"p","presignedUrl":"u","contentMd5":"m","sourcePath":"/x"},["p2","u2","m2"]])");
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].photo_id, "p");
  EXPECT_EQ((*both)[0].presigned_url, "u");
  EXPECT_EQ((*both)[0].content_md5, "m");
  EXPECT_EQ((*both)[1].photo_id, "p2");
  EXPECT_EQ((*both)[1].content_md5, "m2");
  EXPECT_EQ(decode("[]").value().size(), 0u);

  // Each error message is compared word for word, so a change in the decoder's wording breaks
  // these cases.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([["p","u"]])", "invalid length 2, expected struct PublishUploadEntry with 3 elements"},
      {R"([["p","u","m","x"]])", "invalid length 4, expected fewer elements in array"},
      {R"([{"photoId":"p","presignedUrl":"u"}])", "missing field `contentMd5`"},
      {R"([["p",1,"m"]])", "invalid type: integer `1`, expected a string"},
      {R"(["p"])", "invalid type: string \"p\", expected struct PublishUploadEntry"},
      {R"({"photoId":"p"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : bad) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message, message) << text;
  }
}

}  // namespace
}  // namespace lumivar::imaging::publish::testing
