// Shared pieces of the cull tests: seeded engagements in a manifest, preview files painted from
// rectangles, a recording event sink and the stand-in model files of the build tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/manifest.h"
#include "imaging/culling/model_paths.h"
#include "imaging/culling/run.h"

namespace lumivar::testing {

// A profile for end-to-end culls over the stand-in models: both rule sets reject a photo with an
// eye below 0.5 open; two keepers per bucket.
inline constexpr std::string_view END_TO_END_PROFILE_TOML = R"(
[profile]
name = "end-to-end"

[weights]
sharpness_eye_region = 1.0
eyes_open = 1.0
smile_genuine = 1.0
gaze_at_camera = 1.0
head_pose_extreme_penalty = 0.5
mouth_open_penalty = 0.5

[classifier]
studio_rule_set = "studio_portrait"
default_rule_set = "candid"
studio_min_median_gaze = 0.6
studio_max_mean_head_pose = 0.3

[[rule_sets]]
name = "studio_portrait"
[[rule_sets.hard_rejects]]
kind = "any_eye_closed"
threshold = 0.5

[[rule_sets]]
name = "candid"
[[rule_sets.hard_rejects]]
kind = "any_eye_closed"
threshold = 0.5

[pick_policy]
target_per_bucket = 2
floor_per_bucket = 2
excellent_threshold = 1.5
acceptable_threshold = 1.0

[coverage]
eyes_open = 0.5
smile = 0.5
gaze = 0.5
pose = 0.5
mouth_open = 0.5

[vlm]
enabled = false
prompt_template = ""
top_candidates_to_rank = 0
)";


// An 8-bit RGB colour.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// A filled rectangle of a preview.
struct PaintedRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  Rgb colour;
};

// Writes a binary PPM of `width` x `height` filled with `background` and then each rectangle in
// order; `noise` (0 for none) adds seeded per-pixel noise of up to +-noise to every channel.
void write_preview(const std::filesystem::path& path, uint32_t width, uint32_t height,
                   Rgb background, const std::vector<PaintedRect>& rects, uint32_t noise = 0,
                   uint32_t seed = 1);

// One photo of a seeded engagement.
struct SeedPhoto {
  std::string id;
  std::string capture_time = "2026-05-04T09:00:00Z";
  std::optional<std::string> camera_serial = "CAM1";
  std::optional<std::string> student;  // bucket_student_id
  std::optional<cache::manifest::BucketConfidence> confidence =
      cache::manifest::BucketConfidence::High;
  std::string preview_path;
};

// Inserts the photos into `manifest` under `engagement_id` and assigns their buckets.
void seed_photos(cache::manifest::Manifest& manifest, const std::string& engagement_id,
                 const std::vector<SeedPhoto>& photos);

// The row of `photo_id`, which must exist.
cache::manifest::PhotoRow photo_row(cache::manifest::Manifest& manifest,
                                    const std::string& photo_id);

// The stand-in model files generated into the build tree.
imaging::culling::ModelPaths stand_in_model_paths();

// A sink that keeps every call as the JSON the program would send. Thread-safe.
class RecordingCullSink final : public imaging::culling::CullEventSink {
 public:
  void on_progress(const imaging::finalize::CullProgressEvent& update) override;
  void on_cancelled(std::string_view engagement_id, uint64_t completed_buckets) override;
  // "progress <json>" or "cancelled <json>", in call order.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace lumivar::testing
