/*
 * Implements the publish test fixture. Helpers open or create an engagement's session manifest
 * under the temporary app data folder, and seed() drives a new photo into a requested state
 * through the manifest's own setters. The invoke wrappers run a command through the real
 * dispatcher and sort the answer by kind. Each helper opens its own Manifest rather than holding
 * one across calls. ok_text, fails and rejected each expect one answer kind, record a test failure
 * on any other, and then return a fallback value.
 */
#include "publish_fixture.h"

#include <future>

#include <fmt/format.h>

#include "lib/command_table.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::publish::testing {

using cache::manifest::Manifest;
using cache::manifest::PhotoRow;
using Kind = lib::CommandAnswer::Kind;

// A fresh command table is built for each test.
void PublishTest::SetUp() { registry_ = lib::build_command_table(); }

Manifest PublishTest::open_manifest(std::string_view engagement) {
  // m.error() is only read when the create call failed.
  auto m = cache::manifest::create_session_manifest(app_data_.path(), engagement);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return std::move(*m);
}

void PublishTest::create_engagement(std::string_view engagement, bool with_state) {
  Manifest m = open_manifest(engagement);
  if (with_state) {
    // The publish-state commands fail without this row, which is why with_state defaults to true.
    ASSERT_TRUE(m.ensure_engagement_state(engagement).has_value());
  }
}

PhotoRow PublishTest::seed(const PhotoSeed& s, std::string_view engagement) {
  Manifest m = open_manifest(engagement);
  cache::manifest::NewPhoto photo;
  photo.id = s.id;
  photo.engagement_id = std::string(engagement);
  // An empty staging_path falls back to <staging>/<id>.JPG. That file is not written here.
  photo.staging_path = s.staging_path.empty() ? (staging_dir() / (s.id + ".JPG")).string() : s.staging_path;
  // inserted_ counts seeds per test, so the minute field rises by one per insertion; the third
  // seed gets minute 03. Results ordered by capture time therefore follow seed order.
  photo.capture_time =
      s.capture_time.empty() ? fmt::format("2025-05-01T10:{:02}:00+00:00", ++inserted_) : s.capture_time;
  photo.exif_json = "{}";
  EXPECT_TRUE(m.insert_photo(photo).has_value()) << s.id;
  // A verdict is always set, Kept unless the seed says otherwise.
  EXPECT_TRUE(m.set_cull_verdict(s.id, std::nullopt, s.decision, std::nullopt, std::nullopt).has_value());
  if (s.editor_rejected) {
    EXPECT_TRUE(m.set_editor_rejected(s.id, *s.editor_rejected).has_value());
  }
  if (s.export_filename) {
    EXPECT_TRUE(m.set_export_filename(s.id, *s.export_filename).has_value());
  }
  if (s.edited_jpeg_path) {
    EXPECT_TRUE(m.set_edited_jpeg_path(s.id, *s.edited_jpeg_path).has_value());
  }
  // A published hash stamps the photo uploaded at the current time with that hash.
  if (s.published_sha256) {
    EXPECT_TRUE(m.set_photo_uploaded(s.id, time_fmt::now(), *s.published_sha256).has_value());
  }
  if (s.cloud_photo_id) {
    EXPECT_TRUE(m.set_gallery_photo_id(s.id, *s.cloud_photo_id).has_value());
  }
  // student_id only takes effect together with confidence. A student without a confidence leaves
  // the photo unassigned.
  if (s.confidence) {
    EXPECT_TRUE(m.update_bucket_assignment(s.id, s.student_id, *s.confidence).has_value());
  }
  if (s.status) {
    EXPECT_TRUE(m.set_photo_status(s.id, *s.status).has_value());
  }
  auto row = m.get_photo(s.id);
  // Falls back to a default PhotoRow when the lookup failed or found no row.
  return row && *row ? **row : PhotoRow{};
}

PhotoRow PublishTest::photo(std::string_view id, std::string_view engagement) {
  Manifest m = open_manifest(engagement);
  auto row = m.get_photo(id);
  EXPECT_TRUE(row && *row) << id;
  return row && *row ? **row : PhotoRow{};
}

lib::CommandAnswer PublishTest::invoke_text(std::string_view name, std::string args_json) {
  // dispatch_command reports through a callback. The promise turns that into a blocking call, and
  // get() waits until the callback has run. That is also why capturing answered by reference is
  // valid.
  std::promise<lib::CommandAnswer> answered;
  auto answer = answered.get_future();
  lib::dispatch_command(registry_, context_, name, lib::InvokePayload::json_text(std::move(args_json)),
                        [&](lib::CommandAnswer a) { answered.set_value(std::move(a)); });
  return answer.get();
}

std::string PublishTest::ok_text(std::string_view name, const nlohmann::json& args) {
  const lib::CommandAnswer answer = invoke(name, args);
  EXPECT_EQ(answer.kind, Kind::Resolved) << name << ": " << answer.body;
  // "null" keeps ok() parseable after a failed expectation.
  return answer.kind == Kind::Resolved ? answer.body : "null";
}

std::pair<std::string, std::string> PublishTest::fails(std::string_view name, const nlohmann::json& args) {
  const lib::CommandAnswer answer = invoke(name, args);
  EXPECT_EQ(answer.kind, Kind::RejectedWithError) << name << ": " << answer.body;
  if (answer.kind != Kind::RejectedWithError) return {};
  const auto error = nlohmann::json::parse(answer.body);
  // A CommandError body is a JSON object with code and message fields.
  return {error.at("code").get<std::string>(), error.at("message").get<std::string>()};
}

std::string PublishTest::rejected(std::string_view name, const nlohmann::json& args) {
  const lib::CommandAnswer answer = invoke(name, args);
  // Returns the body even when the kind differs, so the caller's comparison also shows the
  // unexpected text.
  EXPECT_EQ(answer.kind, Kind::RejectedWithText) << name << ": " << answer.body;
  return answer.body;
}

}  // namespace lumivar::imaging::publish::testing
