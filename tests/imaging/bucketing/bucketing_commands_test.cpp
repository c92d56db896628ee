#include "imaging/bucketing/bucketing_commands.h"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/manifest/manifest.h"
#include "imaging/bucketing/fake_platform.h"
#include "imaging/ingest/session_windows.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::imaging::bucketing {
namespace {

namespace fs = std::filesystem;
using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using cache::manifest::Manifest;
using cache::manifest::NewPhoto;
using cache::manifest::PhotoRow;
using Kind = lib::CommandAnswer::Kind;

constexpr const char* kEngagement = "eng-1";

class BucketingCommandsTest : public ::testing::Test {
 protected:
  lib::CommandAnswer invoke(std::string_view name, const nlohmann::json& args) {
    std::promise<lib::CommandAnswer> answered;
    auto answer = answered.get_future();
    lib::dispatch_command(registry_, context_, name, lib::InvokePayload::json_text(args.dump()),
                          [&](lib::CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
  }

  // The answer's value, expecting success.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args) {
    const lib::CommandAnswer answer = invoke(name, args);
    EXPECT_EQ(answer.kind, Kind::Resolved) << name << ": " << answer.body;
    return nlohmann::json::parse(answer.body);
  }

  // The answer's JSON text, expecting success; for results whose key order matters.
  std::string ok_text(std::string_view name, const nlohmann::json& args) {
    const lib::CommandAnswer answer = invoke(name, args);
    EXPECT_EQ(answer.kind, Kind::Resolved) << name << ": " << answer.body;
    return answer.body;
  }

  // The CommandError's code and message, expecting a rejection with a CommandError.
  std::pair<std::string, std::string> fails(std::string_view name, const nlohmann::json& args) {
    const lib::CommandAnswer answer = invoke(name, args);
    EXPECT_EQ(answer.kind, Kind::RejectedWithError) << name << ": " << answer.body;
    if (answer.kind != Kind::RejectedWithError) return {};
    const auto error = nlohmann::json::parse(answer.body);
    return {error.at("code").get<std::string>(), error.at("message").get<std::string>()};
  }

  fs::path manifest_path(std::string_view engagement = kEngagement) const {
    return app_data_.path() / "sessions" / std::string(engagement) / "manifest.sqlite";
  }

  Manifest open_manifest() {
    auto m = cache::manifest::open_session_manifest(
        app_data_.path(), kEngagement, cache::manifest::SessionManifestMode<int>::create());
    EXPECT_TRUE(m.has_value());
    return std::move(m->manifest());
  }

  static void add_photo(Manifest& m, const std::string& id, const std::string& capture_time,
                        std::optional<std::string> offset_id = std::nullopt,
                        std::string staging = "/nowhere.png") {
    NewPhoto photo;
    photo.id = id;
    photo.engagement_id = kEngagement;
    photo.staging_path = std::move(staging);
    photo.capture_time = capture_time;
    photo.exif_json = "{}";
    photo.camera_offset_id = std::move(offset_id);
    ASSERT_TRUE(m.insert_photo(photo).has_value());
  }

  static PhotoRow photo(Manifest& m, const std::string& id) {
    auto row = m.get_photo(id);
    EXPECT_TRUE(row.has_value() && row->has_value()) << id;
    return row && *row ? **row : PhotoRow{};
  }

  std::vector<lumivar::testing::RecordedEvent> events() const { return emitter_->events(); }

  lumivar::testing::TempDir app_data_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  std::shared_ptr<lumivar::testing::RecordingEventEmitter> emitter_ =
      std::make_shared<lumivar::testing::RecordingEventEmitter>();
  lib::CommandContext context_{state_, pool_, emitter_, app_data_.path()};
  lib::CommandRegistry registry_ = lib::build_command_table();
};

TEST_F(BucketingCommandsTest, EveryBucketingCommandIsRegistered) {
  for (const char* name :
       {"unassign_photos", "rebucket_photo", "refresh_session_windows",
        "refresh_engagement_metadata", "list_camera_offset_statuses",
        "mark_camera_used_for_engagement", "skip_camera_for_engagement",
        "read_calibration_photo_metadata", "prepare_calibration_jpg",
        "count_photos_by_camera_offset", "count_students_by_camera_offset",
        "count_unassigned_photos_by_camera_offset", "delete_uploads_for_camera_offset"}) {
    EXPECT_NE(registry_.find(name), nullptr) << name;
  }
}

TEST_F(BucketingCommandsTest, ManualChangesSurviveLaterPassesAndInvalidateOnlyOnRebucket) {
  {
    Manifest m = open_manifest();
    add_photo(m, "a", "2025-05-01T10:01:00Z");
    add_photo(m, "b", "2025-05-01T10:02:00Z");
    add_photo(m, "c", "2025-05-01T10:03:00Z");
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(
          m.update_bucket_assignment(id, std::string("s1"), BucketConfidence::High).has_value());
      ASSERT_TRUE(
          m.set_cull_verdict(id, 0.9, CullDecision::Kept, 5, std::string("{}")).has_value());
    }
  }

  EXPECT_TRUE(
      ok("unassign_photos", {{"engagementId", kEngagement}, {"photoIds", {"a", "b"}}}).is_null());
  EXPECT_TRUE(
      ok("rebucket_photo", {{"engagementId", kEngagement}, {"photoId", "c"}, {"studentId", "s2"}})
          .is_null());
  EXPECT_TRUE(
      ok("unassign_photos", {{"engagementId", kEngagement}, {"photoIds", nlohmann::json::array()}})
          .is_null());

  Manifest m = open_manifest();
  for (const char* id : {"a", "b"}) {
    const PhotoRow row = photo(m, id);
    EXPECT_EQ(row.bucket_student_id, std::nullopt);
    EXPECT_EQ(row.bucket_confidence, BucketConfidence::ManualOverride);
    EXPECT_EQ(row.cull_decision, CullDecision::Kept);
    EXPECT_EQ(row.cull_score, 0.9);
    EXPECT_EQ(row.xmp_rating, 5);
  }
  const PhotoRow c = photo(m, "c");
  EXPECT_EQ(c.bucket_student_id, "s2");
  EXPECT_EQ(c.bucket_confidence, BucketConfidence::ManualOverride);
  EXPECT_EQ(c.cull_decision, CullDecision::Pending);
  EXPECT_EQ(c.cull_score, std::nullopt);
  EXPECT_EQ(c.face_signals_json, std::nullopt);

  // Without a student: none kept, still a manual decision.
  EXPECT_TRUE(ok("rebucket_photo",
                 {{"engagementId", kEngagement}, {"photoId", "c"}, {"studentId", nullptr}})
                  .is_null());
  EXPECT_EQ(photo(m, "c").bucket_student_id, std::nullopt);

  // The metadata refresh buckets again and leaves all three alone.
  EXPECT_EQ(
      ok_text("refresh_engagement_metadata", {{"engagementId", kEngagement}}),
      R"({"photosProcessed":3,"photosAssignedHigh":0,"photosUnassigned":0,"photosUnassignedOverlap":0,)"
      R"("photosSkippedManualOverride":3})");
  EXPECT_EQ(photo(m, "c").bucket_confidence, BucketConfidence::ManualOverride);
}

TEST_F(BucketingCommandsTest, ManualChangesAreRefusedWithoutChangingAnything) {
  {
    Manifest m = open_manifest();
    add_photo(m, "a", "2025-05-01T10:01:00Z");
    add_photo(m, "b", "2025-05-01T10:02:00Z");
    ASSERT_TRUE(
        m.update_bucket_assignment("a", std::string("s1"), BucketConfidence::High).has_value());
    ASSERT_TRUE(m.set_gallery_photo_id("b", "g-b").has_value());
  }

  EXPECT_EQ(fails("unassign_photos", {{"engagementId", kEngagement}, {"photoIds", {"a", "b"}}}),
            (std::pair<std::string, std::string>{
                "upload_refused",
                "Upload refused: photo b is published; its student belongs to the cloud gallery"}));
  EXPECT_EQ(fails("unassign_photos", {{"engagementId", kEngagement}, {"photoIds", {"a", "zz"}}}),
            (std::pair<std::string, std::string>{"photo_not_found", "Photo not found: zz"}));
  EXPECT_EQ(fails("rebucket_photo", {{"engagementId", "never-ingested"}, {"photoId", "a"}}),
            (std::pair<std::string, std::string>{
                "engagement_not_found", "no session manifest for engagement never-ingested"}));
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / "never-ingested"));
  {
    Manifest m = open_manifest();
    const PhotoRow a = photo(m, "a");
    EXPECT_EQ(a.bucket_student_id, "s1");
    EXPECT_EQ(a.bucket_confidence, BucketConfidence::High);
    ASSERT_TRUE(m.ensure_engagement_state(kEngagement).has_value());
    ASSERT_TRUE(m.set_engagement_state(
                     kEngagement, cache::manifest::EngagementStateKind::Finalizing, std::nullopt)
                    .has_value());
  }
  // Finalizing passes the state guard...
  EXPECT_TRUE(
      ok("unassign_photos", {{"engagementId", kEngagement}, {"photoIds", {"a"}}}).is_null());
  // ...but not while its cull is registered, even for an engagement without manifest.
  auto job = state_.try_begin_job(kEngagement);
  auto other_job = state_.try_begin_job("no-manifest");
  EXPECT_EQ(fails("rebucket_photo", {{"engagementId", kEngagement}, {"photoId", "a"}}).first,
            "cull_in_progress");
  EXPECT_EQ(
      fails("unassign_photos", {{"engagementId", "no-manifest"}, {"photoIds", {"a"}}}),
      (std::pair<std::string, std::string>{"cull_in_progress",
                                           "Cull in progress for engagement no-manifest: manual "
                                           "verdict and bucket changes are locked while the "
                                           "pipeline is running"}));
  job.reset();
  {
    Manifest m = open_manifest();
    ASSERT_TRUE(m.set_engagement_state(kEngagement, cache::manifest::EngagementStateKind::Finalized,
                                       std::nullopt)
                    .has_value());
  }
  EXPECT_EQ(fails("rebucket_photo", {{"engagementId", kEngagement}, {"photoId", "a"}}),
            (std::pair<std::string, std::string>{"engagement_locked",
                                                 "Upload refused: engagement eng-1 is in state "
                                                 "'finalized'; uploads are only accepted while the "
                                                 "engagement is collecting"}));
}

TEST_F(BucketingCommandsTest, CameraOffsetStatusesAreKeptPerEngagement) {
  EXPECT_EQ(ok("list_camera_offset_statuses", {{"engagementId", kEngagement}}),
            nlohmann::json::object());
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / kEngagement));

  EXPECT_TRUE(
      ok("skip_camera_for_engagement", {{"engagementId", kEngagement}, {"cameraOffsetId", "cam-a"}})
          .is_null());
  EXPECT_TRUE(fs::exists(manifest_path()));
  EXPECT_EQ(ok("list_camera_offset_statuses", {{"engagementId", kEngagement}}),
            (nlohmann::json{{"cam-a", "not_used"}}));

  ok("mark_camera_used_for_engagement",
     {{"engagementId", kEngagement}, {"cameraOffsetId", "cam-a"}});
  ok("skip_camera_for_engagement", {{"engagementId", kEngagement}, {"cameraOffsetId", ""}});
  ok("skip_camera_for_engagement", {{"engagementId", "other"}, {"cameraOffsetId", "cam-z"}});
  EXPECT_EQ(ok("list_camera_offset_statuses", {{"engagementId", kEngagement}}),
            (nlohmann::json{{"cam-a", "used"}, {"", "not_used"}}));

  for (const std::string& bad :
       {std::string(129, 'a'), std::string("a.b"), std::string("a/b"), std::string()}) {
    for (const char* command : {"list_camera_offset_statuses", "skip_camera_for_engagement"}) {
      EXPECT_EQ(fails(command, {{"engagementId", bad}, {"cameraOffsetId", "x"}}),
                (std::pair<std::string, std::string>{
                    "engagement_not_found", "invalid engagement id: not a single path segment"}));
    }
  }
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / "a.b"));
}

TEST_F(BucketingCommandsTest, CountsAndDeletesByCameraOffset) {
  const nlohmann::json args = {{"engagementId", kEngagement}};
  for (const char* command : {"count_photos_by_camera_offset", "count_students_by_camera_offset",
                              "count_unassigned_photos_by_camera_offset"}) {
    EXPECT_EQ(ok(command, args), nlohmann::json::object()) << command;
  }
  EXPECT_EQ(ok("delete_uploads_for_camera_offset",
               {{"engagementId", kEngagement}, {"cameraOffsetId", "x"}}),
            0);
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / kEngagement));

  {
    Manifest m = open_manifest();
    add_photo(m, "a1", "2025-05-01T10:01:00Z", "cam-a");
    add_photo(m, "a2", "2025-05-01T10:02:00Z", "cam-a");
    add_photo(m, "a3", "2025-05-01T10:03:00Z", "cam-a");
    add_photo(m, "b1", "2025-05-01T10:04:00Z", "cam-b");
    add_photo(m, "b2", "2025-05-01T10:05:00Z", "cam-b");
    add_photo(m, "b3", "2025-05-01T10:06:00Z", "cam-b");  // never bucketed
    add_photo(m, "n1", "2025-05-01T10:07:00Z");
    ASSERT_TRUE(
        m.update_bucket_assignment("a1", std::string("s1"), BucketConfidence::High).has_value());
    ASSERT_TRUE(
        m.update_bucket_assignment("a2", std::string("s1"), BucketConfidence::High).has_value());
    ASSERT_TRUE(
        m.update_bucket_assignment("a3", std::string("s2"), BucketConfidence::ManualOverride)
            .has_value());
    ASSERT_TRUE(
        m.update_bucket_assignment("b1", std::nullopt, BucketConfidence::Unassigned).has_value());
    ASSERT_TRUE(m.update_bucket_assignment("b2", std::nullopt, BucketConfidence::ManualOverride)
                    .has_value());
    ASSERT_TRUE(
        m.update_bucket_assignment("n1", std::nullopt, BucketConfidence::Unassigned).has_value());
  }
  EXPECT_EQ(ok("count_photos_by_camera_offset", args),
            (nlohmann::json{{"cam-a", 3}, {"cam-b", 3}}));
  EXPECT_EQ(ok("count_students_by_camera_offset", args), (nlohmann::json{{"cam-a", 2}}));
  EXPECT_EQ(ok("count_unassigned_photos_by_camera_offset", args), (nlohmann::json{{"cam-b", 1}}));

  EXPECT_EQ(ok("delete_uploads_for_camera_offset",
               {{"engagementId", kEngagement}, {"cameraOffsetId", "CAM-B"}}),
            0);
  EXPECT_EQ(ok("delete_uploads_for_camera_offset",
               {{"engagementId", kEngagement}, {"cameraOffsetId", "cam-b"}}),
            3);
  EXPECT_EQ(ok("count_photos_by_camera_offset", args), (nlohmann::json{{"cam-a", 3}}));
  EXPECT_EQ(ok("count_unassigned_photos_by_camera_offset", args), nlohmann::json::object());
  Manifest m = open_manifest();
  EXPECT_TRUE(m.get_photo("n1")->has_value());

  EXPECT_EQ(fails("count_photos_by_camera_offset", {{"engagementId", "a b"}}).first,
            "engagement_not_found");
  EXPECT_EQ(
      fails("delete_uploads_for_camera_offset", {{"engagementId", ""}, {"cameraOffsetId", "x"}})
          .first,
      "engagement_not_found");
}

TEST_F(BucketingCommandsTest, MetadataRefreshRereadsExifAndBucketsWithProgress) {
  lumivar::testing::TempDir files;
  const fs::path nikon = files / "nikon.JPG";
  fs::copy_file(lumivar::testing::camera_samples_dir() / "Nikon.jpg", nikon);
  {
    Manifest m = open_manifest();
    add_photo(m, "jpeg", "2020-01-01T00:00:00Z", std::nullopt, nikon.string());
    add_photo(m, "png", "2020-01-01T00:00:01Z", std::nullopt, (files / "x.png").string());
    add_photo(m, "gone", "2020-01-01T00:00:02Z", std::nullopt, (files / "gone.cr2").string());
    cache::manifest::MobileSessionCacheRow window{
        kEngagement,  "s1", "2001-08-01T12:00:00Z", "2001-08-01T13:00:00Z",
        std::nullopt, 0.0,  std::nullopt,           "2025-01-01T00:00:00Z"};
    ASSERT_TRUE(m.upsert_mobile_session(window).has_value());
  }

  EXPECT_EQ(
      ok_text("refresh_engagement_metadata", {{"engagementId", kEngagement}}),
      R"({"photosProcessed":3,"photosAssignedHigh":1,"photosUnassigned":2,"photosUnassignedOverlap":0,)"
      R"("photosSkippedManualOverride":0})");

  Manifest m = open_manifest();
  const PhotoRow jpeg = photo(m, "jpeg");
  EXPECT_EQ(jpeg.capture_time, "2001-08-01T12:57:23Z");
  EXPECT_EQ(jpeg.camera_serial, "NIKON:E775");
  EXPECT_EQ(nlohmann::json::parse(jpeg.exif_json).at("camera_model").get<std::string>(), "E775");
  EXPECT_EQ(jpeg.bucket_student_id, "s1");
  EXPECT_EQ(photo(m, "png").capture_time, "2020-01-01T00:00:01Z");
  EXPECT_EQ(photo(m, "png").exif_json, "{}");

  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "bucket-progress");
  EXPECT_EQ(sent[0].payload_json, R"({"engagementId":"eng-1","current":3,"total":3})");

  EXPECT_EQ(fails("refresh_engagement_metadata", {{"engagementId", "bad id"}}).first,
            "engagement_not_found");
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / "bad id"));
}

TEST_F(BucketingCommandsTest, RefreshSessionWindowsFetchesCachesAndBuckets) {
  lumivar::testing::FakePlatform platform;
  const nlohmann::json args = {{"engagementId", kEngagement},
                               {"authHeaders", {{"Authorization", "Bearer tok"}}}};

  // A refused fetch touches nothing: not even the manifest is created.
  platform.answer(500, "oops");
  EXPECT_EQ(
      fails("refresh_session_windows", args),
      (std::pair<std::string, std::string>{
          "network_unavailable", "Cloud fetch failed: HTTP 500 Internal Server Error: oops"}));
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions" / kEngagement));

  // First fetch of a new engagement: manifest, state row and cache exist, the pass sees no photo.
  platform.answer(200, R"({"data": [
      {"studentId": "s1", "windowStart": "2025-05-01T10:00:00Z", "windowEnd": "2025-05-01T10:10:00Z",
       "cameraOffsetSeconds": 0, "cameraOffsetId": null},
      {"studentId": "s2", "windowStart": "2025-05-01T10:05:00Z", "windowEnd": "2025-05-01T10:20:00Z",
       "cameraOffsetSeconds": 0}]})");
  EXPECT_EQ(
      ok_text("refresh_session_windows", args),
      R"({"photosProcessed":0,"photosAssignedHigh":0,"photosUnassigned":0,"photosUnassignedOverlap":0,)"
      R"("photosSkippedManualOverride":0})");
  EXPECT_EQ(platform.header_values("Authorization"), (std::vector<std::string>{"Bearer tok"}));
  {
    Manifest m = open_manifest();
    EXPECT_EQ(m.list_mobile_sessions(kEngagement)->size(), 2u);
    auto state = m.get_engagement_state(kEngagement);
    ASSERT_TRUE(state.has_value() && state->has_value());
    EXPECT_TRUE((*state)->last_mobile_session_fetch_at.has_value());
    add_photo(m, "early", "2025-05-01T10:01:00Z");
    add_photo(m, "overlap", "2025-05-01T10:06:00Z");
  }
  EXPECT_EQ(
      ok_text("refresh_session_windows", args),
      R"({"photosProcessed":2,"photosAssignedHigh":1,"photosUnassigned":1,"photosUnassignedOverlap":1,)"
      R"("photosSkippedManualOverride":0})");
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().payload_json, R"({"engagementId":"eng-1","current":2,"total":2})");

  // The platform corrected s1's window: the old one no longer causes the overlap.
  platform.answer(200, R"({"data": [
      {"studentId": "s1", "windowStart": "2025-05-01T09:50:00Z", "windowEnd": "2025-05-01T10:04:00Z",
       "cameraOffsetSeconds": 0},
      {"studentId": "s2", "windowStart": "2025-05-01T10:05:00Z", "windowEnd": "2025-05-01T10:20:00Z",
       "cameraOffsetSeconds": 0}]})");
  EXPECT_EQ(
      ok_text("refresh_session_windows", args),
      R"({"photosProcessed":2,"photosAssignedHigh":2,"photosUnassigned":0,"photosUnassignedOverlap":0,)"
      R"("photosSkippedManualOverride":0})");
  Manifest m = open_manifest();
  EXPECT_EQ(photo(m, "overlap").bucket_student_id, "s2");

  // Answers the engagement-id rule before anything is sent.
  const int before = platform.requests();
  EXPECT_EQ(fails("refresh_session_windows",
                  {{"engagementId", "a/b"}, {"authHeaders", nlohmann::json::object()}}),
            (std::pair<std::string, std::string>{
                "engagement_not_found", "invalid engagement id: not a single path segment"}));
  ingest::set_platform_api_base_for_testing("");
  EXPECT_EQ(fails("refresh_session_windows", args),
            (std::pair<std::string, std::string>{"network_unavailable",
                                                 "this build has no API base URL"}));
  EXPECT_EQ(platform.requests(), before);
  EXPECT_EQ(invoke("refresh_session_windows",
                   {{"engagementId", kEngagement}, {"authHeaders", {{"A", 1}}}})
                .kind,
            Kind::RejectedWithText);
}

TEST_F(BucketingCommandsTest, CalibrationCommandsWorkOnAllowedPathsOnly) {
  fs::create_directories(app_data_.path() / "calibration");
  const fs::path nikon = app_data_.path() / "calibration" / "nikon.jpg";
  fs::copy_file(lumivar::testing::camera_samples_dir() / "Nikon.jpg", nikon);

  EXPECT_EQ(ok_text("read_calibration_photo_metadata", {{"path", nikon.string()}}),
            R"({"cameraSerial":"NIKON:E775","captureTime":"2001-08-01T12:57:23Z"})");
  const auto base64 = ok("prepare_calibration_jpg", {{"path", nikon.string()}});
  ASSERT_TRUE(base64.is_string());
  // "/9j/" is the Base64 of FF D8 FF.
  EXPECT_TRUE(base64.get<std::string>().starts_with("/9j/")) << base64;

  lumivar::testing::TempDir outside;
  fs::copy_file(nikon, outside / "nikon.jpg");
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c :
       {Case{"nikon.jpg", "Path must be absolute"},
        Case{"//server/share/nikon.jpg", "Network and device paths are not allowed"},
        Case{(app_data_.path() / "calibration" / "missing.jpg").string(), "Cannot resolve path"},
        Case{(outside / "nikon.jpg").string(), "Path is not under an allowed root"}}) {
    for (const char* command : {"read_calibration_photo_metadata", "prepare_calibration_jpg"}) {
      EXPECT_EQ(fails(command, {{"path", c.path}}),
                (std::pair<std::string, std::string>{"path_not_allowed", c.message}))
          << command << " " << c.path;
    }
  }

  lumivar::testing::write_file(app_data_.path() / "calibration" / "notes.jpg", "not an image");
  EXPECT_EQ(fails("prepare_calibration_jpg",
                  {{"path", (app_data_.path() / "calibration" / "notes.jpg").string()}})
                .first,
            "image_decode_failed");
}

}  // namespace
}  // namespace lumivar::imaging::bucketing
