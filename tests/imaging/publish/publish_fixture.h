// A seeded engagement for the gallery publish tests: a manifest under a temporary app data
// folder, photos inserted and brought into any publish state through the manifest's own
// operations, and a command context whose dispatcher runs the real command table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/manifest/manifest.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::imaging::publish::testing {

inline constexpr const char* kEngagement = "eng-1";

// How one seeded photo stands. Options struct; copyable.
struct PhotoSeed {
  std::string id;
  std::string staging_path;             // default: <staging>/<id>.JPG
  std::string capture_time;             // default: ordered by insertion
  cache::manifest::CullDecision decision = cache::manifest::CullDecision::Kept;
  std::optional<bool> editor_rejected;  // NULL unless set
  std::optional<std::string> cloud_photo_id;
  std::optional<std::string> edited_jpeg_path;
  std::optional<std::string> export_filename;
  std::optional<std::string> published_sha256;  // stamps the photo uploaded with this hash
  std::optional<std::string> student_id;
  std::optional<cache::manifest::BucketConfidence> confidence;
  std::optional<cache::manifest::PhotoStatus> status;  // set last
};

class PublishTest : public ::testing::Test {
 protected:
  // Creates the engagement's manifest (with an engagement_state row when `with_state`).
  cache::manifest::Manifest open_manifest(std::string_view engagement = kEngagement);
  void create_engagement(std::string_view engagement = kEngagement, bool with_state = true);
  // Inserts the photo and applies the seed; returns its row.
  cache::manifest::PhotoRow seed(const PhotoSeed& seed, std::string_view engagement = kEngagement);
  cache::manifest::PhotoRow photo(std::string_view id, std::string_view engagement = kEngagement);

  lib::CommandAnswer invoke(std::string_view name, const nlohmann::json& args) { return invoke_text(name, args.dump()); }
  lib::CommandAnswer invoke_text(std::string_view name, std::string args_json);
  // The answer's JSON text, expecting success.
  std::string ok_text(std::string_view name, const nlohmann::json& args);
  nlohmann::json ok(std::string_view name, const nlohmann::json& args) {
    return nlohmann::json::parse(ok_text(name, args));
  }
  // (code, message) of the CommandError, expecting one.
  std::pair<std::string, std::string> fails(std::string_view name, const nlohmann::json& args);
  // The plain rejection text, expecting one.
  std::string rejected(std::string_view name, const nlohmann::json& args);

  std::filesystem::path staging_dir() const { return app_data_.path() / "staging"; }
  std::filesystem::path gallery_dir(std::string_view engagement = kEngagement) const {
    return app_data_.path() / "gallery-src" / std::string(engagement);
  }

  lumivar::testing::TempDir app_data_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  std::shared_ptr<lumivar::testing::RecordingEventEmitter> emitter_ =
      std::make_shared<lumivar::testing::RecordingEventEmitter>();
  lib::CommandContext context_{state_, pool_, emitter_, app_data_.path()};
  lib::CommandRegistry registry_;

  void SetUp() override;

 private:
  int inserted_ = 0;
};

}  // namespace lumivar::imaging::publish::testing
