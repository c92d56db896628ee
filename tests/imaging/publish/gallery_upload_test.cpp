/*
 * Drives publish_gallery_uploads against a local object store process reached through an
 * UploadProxy. The proxy forwards each PUT, records its method, target, headers, arrival time and
 * answer, and plays queued faults such as error statuses, resets, corrupt bodies, redirects and
 * slow reads. camera_photos writes noise JPEGs into staging, seeds their rows, and presigns a URL
 * per photo at the proxy with its Content-MD5. publish sends them, progress() flattens the emitted
 * events, and stored() reads objects straight from the store. The tests cover byte-exact delivery,
 * retry timing, refusals, the shared limit on uploads in flight, cancellation and per-entry
 * failures.
 */
#include <future>
#include <random>

#include <gtest/gtest.h>
#include <httplib.h>

#include "file_hash/file_hash.h"
#include "imaging/publish/s3_upload.h"
#include "publish_fixture.h"
#include "s3rver_process.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"
#include "upload_proxy.h"

namespace lumivar::imaging::publish::testing {
namespace {

namespace fs = std::filesystem;
using cache::manifest::PhotoStatus;
using lumivar::testing::ProxyFault;
using nlohmann::json;

// Bucket the store process serves; presigned URLs and direct reads both name it.
constexpr const char* kBucket = "photos";

// One photo on its way to the store.
struct Upload {
  std::string photo_id;
  fs::path source;
  std::string bytes;
  // Base64 Content-MD5 of bytes; the URL is presigned for it, and the entry passes it on.
  std::string md5;
  std::string url;
};

class GalleryUploadTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    allow_loopback_upload_urls_for_testing(true);
    // The store runs in its own temporary folder and the proxy forwards to its port, so every
    // upload passes through the proxy first.
    store_ = std::make_unique<lumivar::testing::S3rverProcess>(store_dir_.path(), kBucket);
    proxy_ = std::make_unique<lumivar::testing::UploadProxy>(store_->port());
  }
  // Turns the switch back off so later tests see loopback URLs refused again.
  void TearDown() override { allow_loopback_upload_urls_for_testing(false); }

  // A kept camera JPEG of `size` bytes (seeded noise), presigned for its MD5 at the proxy.
  std::vector<Upload> camera_photos(const std::vector<std::pair<std::string, size_t>>& photos,
                                    std::string_view engagement = kEngagement) {
    std::vector<Upload> out;
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& [id, size] : photos) {
      Upload u;
      u.photo_id = id;
      u.source = staging_dir() / std::string(engagement) / ("IMG_" + id + ".JPG");
      // Seeding the generator from the id's hash makes the bytes depend only on the id and the
      // size within a run.
      std::mt19937 noise(static_cast<uint32_t>(std::hash<std::string>()(id)));
      u.bytes.resize(size);
      for (char& c : u.bytes) c = static_cast<char>(noise());
      lumivar::testing::write_file(u.source, u.bytes);
      u.md5 = lumivar::testing::content_md5_of(u.bytes);
      // The row points at the file just written, so the command reads exactly these bytes.
      seed({.id = id, .staging_path = u.source.string()}, engagement);
      keys.emplace_back(key_of(engagement, id), u.md5);
      out.push_back(std::move(u));
    }
    // All keys are presigned in one call; the returned URLs are matched back to the photos by
    // position.
    const auto urls = lumivar::testing::presign_put_urls(proxy_->endpoint(), kBucket, keys);
    for (size_t i = 0; i < out.size(); ++i) out[i].url = urls[i];
    return out;
  }

  // Object key for a photo; for example, eng-1 and p1 give eng-1/p1.jpg.
  static std::string key_of(std::string_view engagement, std::string_view photo_id) {
    return fmt::format("{}/{}.jpg", engagement, photo_id);
  }

  static json uploads_of(const std::vector<Upload>& uploads) {
    json entries = json::array();
    for (const Upload& u : uploads) {
      entries.push_back({{"photoId", u.photo_id}, {"presignedUrl", u.url}, {"contentMd5", u.md5}});
    }
    return entries;
  }

  lib::CommandAnswer publish(const json& uploads, std::string_view engagement = kEngagement) {
    return invoke("publish_gallery_uploads", {{"engagementId", engagement}, {"uploads", uploads}});
  }

  // The object as the store keeps it; nothing when it has none.
  std::optional<std::string> stored(std::string_view engagement, std::string_view photo_id) const {
    // Uses the store's own port rather than the proxy's, so checking an object adds no request to
    // the proxy's record.
    httplib::Client client("127.0.0.1", store_->port());
    auto res = client.Get("/" + std::string(kBucket) + "/" + key_of(engagement, photo_id));
    // No answer, or any status other than 200, counts as absent.
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  // "photoId:current/total:kind[:errorCode]" of each progress event, in order.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& event : emitter_->events()) {
      // Every event must be a progress event; any other name fails the test but is still
      // formatted.
      EXPECT_EQ(event.name, "gallery-publish-progress");
      const json p = json::parse(event.payload_json);
      std::string line = fmt::format("{}:{}/{}:{}", p.at("photoId").get<std::string>(), p.at("current").get<int>(),
                                     p.at("total").get<int>(), p.at("kind").get<std::string>());
      // The error code is appended only when set, as in "down:2/3:failed:network_unavailable".
      if (!p.at("errorCode").is_null()) line += ":" + p.at("errorCode").get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  lumivar::testing::TempDir store_dir_;
  std::unique_ptr<lumivar::testing::S3rverProcess> store_;
  std::unique_ptr<lumivar::testing::UploadProxy> proxy_;
};

TEST_F(GalleryUploadTest, PhotosArriveByteIdenticalWithTheirContentMd5AndAreStamped) {
  // Sizes of 700000, 5 and 0 bytes cover a large body, a tiny one and an empty one.
  const auto uploads = camera_photos({{"p1", 700'000}, {"p2", 5}, {"p3", 0}});
  const lib::CommandAnswer answer = publish(uploads_of(uploads));
  ASSERT_EQ(answer.kind, lib::CommandAnswer::Kind::Resolved) << answer.body;
  EXPECT_EQ(answer.body, R"({"succeeded":3,"failed":0,"failedIds":[]})");
  // current is the entry's 1-based position and total is the batch size; each photo reports
  // uploaded before the next one reports uploading.
  EXPECT_EQ(progress(), (std::vector<std::string>{"p1:1/3:uploading", "p1:1/3:uploaded", "p2:2/3:uploading",
                                                  "p2:2/3:uploaded", "p3:3/3:uploading", "p3:3/3:uploaded"}));
  EXPECT_EQ(emitter_->events().at(0).payload_json,
            R"({"photoId":"p1","current":1,"total":3,"kind":"uploading","errorCode":null})");

  const auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 3u);
  // Requests are compared to uploads by index, which holds because the photos were sent in entry
  // order.
  for (size_t i = 0; i < uploads.size(); ++i) {
    const Upload& u = uploads[i];
    EXPECT_EQ(stored(kEngagement, u.photo_id), u.bytes) << u.photo_id;
    // Sent to exactly the presigned URL, with its one header and nothing libcurl would add.
    EXPECT_EQ(seen[i].method, "PUT");
    EXPECT_EQ(proxy_->endpoint() + seen[i].target, u.url);
    EXPECT_EQ(seen[i].headers.at("content-md5"), u.md5);
    // 24 characters is the base64 length of a 16-byte MD5 digest, so the header carries the full
    // encoded digest.
    EXPECT_EQ(seen[i].headers.at("content-md5").size(), 24u);
    EXPECT_EQ(seen[i].headers.at("content-length"), std::to_string(u.bytes.size()));
    for (const char* absent : {"transfer-encoding", "expect", "accept", "content-type"}) {
      EXPECT_FALSE(seen[i].headers.contains(absent)) << absent;
    }
    // A successful upload stamps the row with Uploaded status, the SHA-256 of the source file, and
    // an upload time.
    const auto row = photo(u.photo_id);
    EXPECT_EQ(row.status, PhotoStatus::Uploaded);
    EXPECT_EQ(row.published_source_sha256, file_hash::sha256_file(u.source).value());
    EXPECT_TRUE(row.uploaded_at.has_value());
  }
}

TEST_F(GalleryUploadTest, TransientFailuresAreRetriedAfterHalfASecondThenASecond) {
  const auto uploads = camera_photos({{"flaky", 300'000}, {"down", 1000}, {"forbidden", 1000}});
  // Faults are used in request order: flaky meets a 503 and a reset and then succeeds on its third
  // attempt, down meets three 503s, and forbidden meets a 403.
  proxy_->push_fault({ProxyFault::Kind::Status, 503});
  proxy_->push_fault({ProxyFault::Kind::Reset});
  proxy_->push_fault({ProxyFault::Kind::Forward});
  for (int i = 0; i < 3; ++i) proxy_->push_fault({ProxyFault::Kind::Status, 503});
  proxy_->push_fault({ProxyFault::Kind::Status, 403});

  lumivar::testing::CapturedLog log;
  const lib::CommandAnswer answer = publish(uploads_of(uploads));
  EXPECT_EQ(answer.body, R"({"succeeded":1,"failed":2,"failedIds":["down","forbidden"]})");
  EXPECT_EQ(progress(), (std::vector<std::string>{"flaky:1/3:uploading", "flaky:1/3:uploaded", "down:2/3:uploading",
                                                  "down:2/3:failed:network_unavailable", "forbidden:3/3:uploading",
                                                  "forbidden:3/3:failed:upload_refused"}));
  EXPECT_EQ(stored(kEngagement, "flaky"), uploads[0].bytes);

  const auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 7u);  // 3 + 3 + 1: a refusal is not retried
  // Indices 0 and 3 are the first attempts of flaky and down; the gap before the second attempt is
  // at least 500ms, and before the third at least 1000ms.
  for (size_t first : {0u, 3u}) {
    EXPECT_GE(seen[first + 1].arrived - seen[first].arrived, std::chrono::milliseconds(500));
    EXPECT_GE(seen[first + 2].arrived - seen[first + 1].arrived, std::chrono::milliseconds(1000));
  }

  const auto warnings = log.messages("lumivar_photographer_lib::imaging::publish::s3_upload");
  // There are four warnings, two retries each for flaky and down; neither the final failed attempt
  // nor the 403 logs a retry warning.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "upload attempt 1/3 failed for IMG_flaky.JPG (HTTP 503 Service Unavailable); retrying in 500ms");
  // Only the frame of the reset's message is pinned, and the presigned signature must not appear
  // in it.
  EXPECT_TRUE(warnings[1].starts_with("upload attempt 2/3 failed for IMG_flaky.JPG (")) << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with("); retrying in 1000ms")) << warnings[1];
  EXPECT_EQ(warnings[1].find("X-Amz"), std::string::npos) << "no signature in the log";
  const auto lines = log.messages("imaging::gallery_publish");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "gallery publish upload failed for photo down: NetworkUnavailable: upload failed after 3 "
                      "attempts: HTTP 503 Service Unavailable"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "gallery publish upload failed for photo forbidden: UploadRefused: upload rejected with HTTP 403"),
            lines.end());
  // A failed upload leaves the row as it was.
  EXPECT_EQ(photo("down").status, PhotoStatus::Ingested);
}

TEST_F(GalleryUploadTest, ABodyCorruptedInFlightEndsAsAFailedUploadAndIsNotStored) {
  const auto uploads = camera_photos({{"p1", 200'000}});
  // The body is altered in flight and the request is answered 400, which counts as a refusal: one
  // request, no retry.
  proxy_->push_fault({ProxyFault::Kind::Corrupt});
  EXPECT_EQ(publish(uploads_of(uploads)).body, R"({"succeeded":0,"failed":1,"failedIds":["p1"]})");
  EXPECT_EQ(progress(), (std::vector<std::string>{"p1:1/1:uploading", "p1:1/1:failed:upload_refused"}));
  ASSERT_EQ(proxy_->requests().size(), 1u);
  EXPECT_EQ(proxy_->requests()[0].answered, 400);
  EXPECT_EQ(stored(kEngagement, "p1"), std::nullopt);
  EXPECT_EQ(photo("p1").status, PhotoStatus::Ingested);
  EXPECT_EQ(photo("p1").published_source_sha256, std::nullopt);
}

TEST_F(GalleryUploadTest, ARedirectFailsTheUploadAndItsTargetReceivesNothing) {
  lumivar::testing::FakeHttpServer elsewhere;
  std::atomic<int> hits{0};
  // Counts any request on the redirect target, whatever its method, to show that nothing is
  // followed there.
  const auto count = [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 200;
  };
  elsewhere.server().Put(".*", count);
  elsewhere.server().Get(".*", count);
  elsewhere.server().Post(".*", count);
  elsewhere.start();
  const auto uploads = camera_photos({{"p1", 100'000}});
  proxy_->push_fault({ProxyFault::Kind::Redirect, 0, elsewhere.url("/photos/eng-1/p1.jpg")});

  lumivar::testing::CapturedLog log;
  EXPECT_EQ(publish(uploads_of(uploads)).body, R"({"succeeded":0,"failed":1,"failedIds":["p1"]})");
  EXPECT_EQ(progress(), (std::vector<std::string>{"p1:1/1:uploading", "p1:1/1:failed:upload_refused"}));
  // The 302 is reported as a refusal, and the target receives no request.
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(proxy_->requests().size(), 1u);
  const auto lines = log.messages("imaging::gallery_publish");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "gallery publish upload failed for photo p1: UploadRefused: upload rejected with HTTP 302"),
            lines.end());
}

TEST_F(GalleryUploadTest, NeverMoreThanFourUploadsAreInFlightAcrossCalls) {
  constexpr int kCalls = 6;
  std::vector<std::vector<Upload>> batches;
  // Six engagements with two 400000-byte photos each give twelve uploads from six concurrent
  // calls.
  for (int c = 0; c < kCalls; ++c) {
    const std::string engagement = fmt::format("eng-{}", c);
    create_engagement(engagement);
    batches.push_back(camera_photos({{fmt::format("a{}", c), 400'000}, {fmt::format("b{}", c), 400'000}}, engagement));
  }
  // Every body is read slowly, so uploads overlap for as long as the permits let them.
  proxy_->set_default_fault({ProxyFault::Kind::Slow, 0, {}, std::chrono::milliseconds(80)});

  std::vector<std::future<lib::CommandAnswer>> answers;
  for (int c = 0; c < kCalls; ++c) {
    // Each call runs on its own thread; c is captured by value so each lambda keeps its own
    // engagement.
    answers.push_back(std::async(std::launch::async, [&, c] { return publish(uploads_of(batches[c]), fmt::format("eng-{}", c)); }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, R"({"succeeded":2,"failed":0,"failedIds":[]})");
  EXPECT_EQ(proxy_->requests().size(), 12u);
  // Exactly four: the limit is shared by all calls, and the slow reads make sure it is reached.
  EXPECT_EQ(proxy_->max_in_flight(), 4);
  for (int c = 0; c < kCalls; ++c) {
    for (const Upload& u : batches[c]) EXPECT_EQ(stored(fmt::format("eng-{}", c), u.photo_id), u.bytes);
  }
}

TEST_F(GalleryUploadTest, CancelLetsTheUploadInFlightFinishAndStopsBeforeTheNext) {
  const auto uploads = camera_photos({{"p1", 300'000}, {"p2", 1000}, {"p3", 1000}});
  proxy_->push_fault({ProxyFault::Kind::Slow, 0, {}, std::chrono::milliseconds(100)});
  auto answer = std::async(std::launch::async, [&] { return publish(uploads_of(uploads)); });
  // Cancelling only once the proxy has seen p1's request makes the cancel land mid-upload.
  proxy_->wait_for_requests(1);
  EXPECT_EQ(ok_text("cancel_upload", {{"engagementId", kEngagement}}), "null");

  EXPECT_EQ(answer.get().body, R"({"succeeded":1,"failed":0,"failedIds":[]})");
  // p2 and p3 are neither attempted nor reported as failed; they simply emit no events.
  EXPECT_EQ(progress(), (std::vector<std::string>{"p1:1/3:uploading", "p1:1/3:uploaded"}));
  EXPECT_EQ(proxy_->requests().size(), 1u);
  EXPECT_EQ(photo("p1").status, PhotoStatus::Uploaded);
  EXPECT_EQ(photo("p2").status, PhotoStatus::Ingested);

  // The next call starts uncancelled.
  EXPECT_EQ(publish(uploads_of({uploads[1]})).body, R"({"succeeded":1,"failed":0,"failedIds":[]})");
}

TEST_F(GalleryUploadTest, APhotoRowDeletedDuringItsUploadStillCountsAsUploaded) {
  const auto uploads = camera_photos({{"p1", 300'000}});
  proxy_->push_fault({ProxyFault::Kind::Slow, 0, {}, std::chrono::milliseconds(100)});
  lumivar::testing::CapturedLog log;
  auto answer = std::async(std::launch::async, [&] { return publish(uploads_of(uploads)); });
  proxy_->wait_for_requests(1);
  {
    auto m = open_manifest();
    // The row is deleted while p1's slow body is still being read.
    ASSERT_EQ(m.delete_photos_by_ids(kEngagement, {"p1"}).value(), 1u);
  }
  // The upload itself succeeded, so it counts; the failed stamp is only logged.
  EXPECT_EQ(answer.get().body, R"({"succeeded":1,"failed":0,"failedIds":[]})");
  EXPECT_EQ(progress(), (std::vector<std::string>{"p1:1/1:uploading", "p1:1/1:uploaded"}));
  const auto lines = log.messages("imaging::gallery_publish");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "manifest stamp failed for photo p1 (upload was OK): Photo not found: p1"),
            lines.end());
  EXPECT_EQ(stored(kEngagement, "p1"), uploads[0].bytes);
}

TEST_F(GalleryUploadTest, OneEntrysFailureNeverStopsTheOthers) {
  auto uploads = camera_photos({{"ok1", 1000}, {"case", 1000}, {"evil", 1000}, {"gone", 1000}, {"ok2", 1000}});
  // Content-MD5 compared exactly: letter case matters.
  std::string flipped = uploads[1].md5;
  // Swaps the case of every letter in the digest, so only an exact comparison tells it apart.
  for (char& c : flipped) c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                                          : static_cast<char>(std::tolower(c));
  uploads[1].md5 = flipped;
  // A URL away from the proxy; this entry ends as upload_refused.
  uploads[2].url = "https://evil.example/photos/eng-1/evil.jpg";
  // Removing the source makes this entry fail as file_system.
  fs::remove(uploads[3].source);
  // A RAW photo whose rendering fails.
  const std::string raw(64, 'a');
  seed({.id = raw, .staging_path = (staging_dir() / "missing.CR3").string()});
  json entries = uploads_of(uploads);
  // The RAW entry goes in second position, as a three-element array reusing ok1's URL and digest;
  // it fails while rendering, before any request is sent.
  entries.insert(entries.begin() + 1, json::array({raw, uploads[0].url, uploads[0].md5}));

  const lib::CommandAnswer answer = publish(entries);
  // failedIds keeps entry order, and every entry is numbered out of six whether it succeeds or
  // not.
  EXPECT_EQ(
      answer.body,
      fmt::format(R"({{"succeeded":2,"failed":4,"failedIds":["{}","case","evil","gone"]}})", raw));
  EXPECT_EQ(
      progress(),
      (std::vector<std::string>{
          "ok1:1/6:uploading", "ok1:1/6:uploaded", raw + ":2/6:uploading",
          raw + ":2/6:failed:file_system", "case:3/6:uploading", "case:3/6:failed:upload_refused",
          "evil:4/6:uploading", "evil:4/6:failed:upload_refused", "gone:5/6:uploading",
          "gone:5/6:failed:file_system", "ok2:6/6:uploading", "ok2:6/6:uploaded"}));
  // Only the two good photos reached the store side.
  EXPECT_EQ(proxy_->requests().size(), 2u);
}

TEST_F(GalleryUploadTest, ASourceRemovedOrRewrittenAfterBeingHashedAheadFailsAsBefore) {
  const auto uploads = camera_photos(
      {{"p1", 300'000}, {"gone", 1000}, {"p3", 300'000}, {"edited", 1000}, {"p5", 1000}});
  // The next entry is hashed while a slow upload runs; its file changes before its own turn.
  proxy_->push_fault({ProxyFault::Kind::Slow, 0, {}, std::chrono::milliseconds(100)});
  // Two slow faults: the first slows p1 and the second slows p3, since gone never reaches the
  // proxy.
  proxy_->push_fault({ProxyFault::Kind::Slow, 0, {}, std::chrono::milliseconds(100)});
  lumivar::testing::CapturedLog log;
  auto answer = std::async(std::launch::async, [&] { return publish(uploads_of(uploads)); });
  proxy_->wait_for_requests(1);
  // gone is removed while p1 is still in flight.
  fs::remove(uploads[1].source);
  proxy_->wait_for_requests(2);
  std::string edited = uploads[3].bytes;
  // Flipping the low bit of the first byte changes the content but not the size, so only the
  // digest check can catch it.
  edited[0] = static_cast<char>(edited[0] ^ 1);
  lumivar::testing::write_file(uploads[3].source, edited);

  // Both changed files fail in their own turn: gone as file_system, and edited as a Content-MD5
  // refusal.
  EXPECT_EQ(answer.get().body, R"({"succeeded":3,"failed":2,"failedIds":["gone","edited"]})");
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "p1:1/5:uploading", "p1:1/5:uploaded", "gone:2/5:uploading",
                            "gone:2/5:failed:file_system", "p3:3/5:uploading", "p3:3/5:uploaded",
                            "edited:4/5:uploading", "edited:4/5:failed:upload_refused",
                            "p5:5/5:uploading", "p5:5/5:uploaded"}));
  // The rewritten file is refused before anything is sent, as a file changed since presigning is.
  EXPECT_EQ(proxy_->requests().size(), 3u);
  const auto lines = log.messages("imaging::gallery_publish");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "gallery publish upload failed for photo edited: UploadRefused: source file "
                      "changed since the upload was presigned (Content-MD5 mismatch)"),
            lines.end());
  // The refused entry keeps its row unchanged.
  EXPECT_EQ(photo("edited").status, PhotoStatus::Ingested);
  EXPECT_EQ(photo("p5").published_source_sha256, file_hash::sha256_file(uploads[4].source).value());
}

TEST_F(GalleryUploadTest, AnUnpublishableEntryFailsTheCallBeforeAnything) {
  auto uploads = camera_photos({{"p1", 1000}, {"p2", 1000}});
  // A Rejected cull decision makes this photo unpublishable, which refuses the whole batch.
  seed({.id = "culled", .decision = cache::manifest::CullDecision::Rejected});
  json entries = uploads_of(uploads);
  entries.push_back({{"photoId", "culled"}, {"presignedUrl", uploads[0].url}, {"contentMd5", uploads[0].md5}});
  // Setting the cancel flag first shows that the call resets it even when it then refuses the
  // batch.
  ok_text("cancel_upload", {{"engagementId", kEngagement}});

  const lib::CommandAnswer answer = publish(entries);
  EXPECT_EQ(answer.kind, lib::CommandAnswer::Kind::RejectedWithError);
  EXPECT_EQ(answer.body,
            R"({"code":"photo_not_found","message":"photo id in upload batch is unknown or not publishable"})");
  // Nothing was emitted or sent: the check covers every entry before any upload starts.
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_TRUE(proxy_->requests().empty());
  // The flag was reset all the same, so an empty batch runs.
  EXPECT_FALSE(state_.cancel_flag(kEngagement)->load());
  // With the flag reset, an empty batch runs and reports zero of each.
  EXPECT_EQ(publish(json::array()).body, R"({"succeeded":0,"failed":0,"failedIds":[]})");
  EXPECT_EQ(fails("publish_gallery_uploads", {{"engagementId", "eng-none"}, {"uploads", json::array()}}),
            (std::pair<std::string, std::string>{"engagement_not_found", "no session manifest for engagement eng-none"}));
  // The array form of an upload entry needs three elements: photo id, URL and digest.
  EXPECT_EQ(rejected("publish_gallery_uploads", {{"engagementId", kEngagement}, {"uploads", json::array({json::array({"p1", "u"})})}}),
            "invalid args `uploads` for command `publish_gallery_uploads`: invalid length 2, expected struct "
            "PublishUploadEntry with 3 elements");
}

}  // namespace
}  // namespace lumivar::imaging::publish::testing
