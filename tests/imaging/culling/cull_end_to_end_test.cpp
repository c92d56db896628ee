// A whole cull with the stand-in vision models of the build tree over a seeded engagement.
//
// The stand-in detector sees a face wherever a 4x4 block is bright in red; every face gets the
// same landmarks, and the eye-state stand-in finds the left eye open when its region is bright
// (blue here) and closed when it is dark. Backgrounds are green ramps with no red, so the only
// face of a preview is its white block, and the ramp's direction sets the burst hash.
#include <gtest/gtest.h>

#include "cull_fixture.h"
#include "imaging/culling/face_signals.h"
#include "imaging/culling/run.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "lib/app_state.h"
#include "number_text/number_text.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::imaging::culling {
namespace {

using cache::manifest::CullDecision;
using lumivar::testing::PaintedRect;
using lumivar::testing::Rgb;
using lumivar::testing::SeedPhoto;

constexpr uint32_t WIDTH = 320;
constexpr uint32_t HEIGHT = 240;

// Columns of a green ramp, rising or falling from left to right, over `blue`.
std::vector<PaintedRect> ramp(bool rising, uint8_t blue) {
  std::vector<PaintedRect> columns;
  for (uint32_t x = 0; x < WIDTH; ++x) {
    const uint32_t step = rising ? x : WIDTH - 1 - x;
    columns.push_back(
        PaintedRect{x, 0, 1, HEIGHT, Rgb{0, static_cast<uint8_t>(step * 200 / (WIDTH - 1)), blue}});
  }
  return columns;
}

// A preview with one face at (x, y) over a ramp; `eyes_open` lights the eye region.
void paint(const std::filesystem::path& path, bool rising, bool eyes_open, uint32_t x, uint32_t y,
           uint32_t seed) {
  std::vector<PaintedRect> rects = ramp(rising, eyes_open ? 220 : 0);
  rects.push_back(PaintedRect{x, y, 4, 4, Rgb{255, 255, 255}});
  lumivar::testing::write_preview(path, WIDTH, HEIGHT, Rgb{}, rects, 6, seed);
}

struct Expected {
  std::string id;
  CullDecision decision;
  std::optional<double> score;
  std::optional<int64_t> xmp;
  std::optional<int64_t> burst;
  bool has_signals;
};

// Two students: stu-1 with a burst of three near-identical frames and one other photo, stu-2 with
// an open-eyed and a closed-eyed photo; one photo without a student.
TEST(CullEndToEnd, CullsASmallEngagementWithTheStandInModels) {
  lumivar::testing::TempDir dir;
  auto manifest = cache::manifest::Manifest::open(dir / "manifest.sqlite");
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto preview = [&](const char* name) { return (dir / (std::string(name) + ".ppm")).string(); };
  paint(preview("f1"), true, true, 160, 120, 1);
  paint(preview("f2"), true, true, 160, 120, 2);
  paint(preview("f3"), true, true, 160, 120, 3);
  paint(preview("f4"), false, true, 200, 100, 4);
  paint(preview("g1"), true, true, 100, 80, 5);
  paint(preview("g2"), false, false, 160, 120, 6);
  paint(preview("u1"), false, true, 160, 120, 7);
  const auto high = cache::manifest::BucketConfidence::High;
  lumivar::testing::seed_photos(
      *manifest, "e2e",
      {
          {"f1", "2026-05-04T09:00:00.000Z", "CAM1", "stu-1", high, preview("f1")},
          {"f2", "2026-05-04T09:00:00.400Z", "CAM1", "stu-1", high, preview("f2")},
          {"f3", "2026-05-04T09:00:00.800+00:00", "CAM1", "stu-1", high, preview("f3")},
          {"f4", "2026-05-04T09:01:00Z", "CAM1", "stu-1", high, preview("f4")},
          {"g1", "2026-05-04T09:05:00Z", "CAM1", "stu-2", high, preview("g1")},
          {"g2", "2026-05-04T09:06:00Z", "CAM1", "stu-2", high, preview("g2")},
          {"u1", "2026-05-04T09:10:00Z", "CAM1", std::nullopt,
           cache::manifest::BucketConfidence::Unassigned, preview("u1")},
      });
  auto profile = scoring_profile::parse_profile_toml(lumivar::testing::END_TO_END_PROFILE_TOML);
  ASSERT_TRUE(profile) << profile.error().message();

  lib::AppState state;
  auto events = std::make_shared<lumivar::testing::RecordingEventEmitter>();
  EmittingCullEventSink sink(events);
  auto summary = run_cull_pipeline("e2e", *profile, *manifest,
                                   lumivar::testing::stand_in_model_paths(), state, sink);
  ASSERT_TRUE(summary) << summary.error().message();

  using lumivar::testing::RecordedEvent;
  EXPECT_EQ(
      events->events(),
      (std::vector<RecordedEvent>{
          {"cull-progress",
           R"({"engagementId":"e2e","completedBuckets":1,"totalBuckets":2,"currentPhase":"writing",)"
           R"("kept":2,"rejected":0,"review":3,"reshootBuckets":0})"},
          {"cull-progress",
           R"({"engagementId":"e2e","completedBuckets":2,"totalBuckets":2,"currentPhase":"writing",)"
           R"("kept":3,"rejected":1,"review":3,"reshootBuckets":0,"lowCoverageStudentId":"stu-2"})"},
      }));
  EXPECT_EQ(summary->low_coverage_student_ids, std::vector<std::string>{"stu-2"});
  EXPECT_EQ(summary->buckets, 2U);
  EXPECT_EQ(summary->photos, 7U);
  EXPECT_EQ(summary->kept, 3U);
  EXPECT_EQ(summary->rejected, 1U);
  EXPECT_EQ(summary->undecided, 3U);
  EXPECT_EQ(summary->failed, 0U);

  // Every face has the stand-in landmarks, so every photo with a face has these signals; the
  // scores differ by the sharpness of each frame's eye region.
  const std::string signals =
      R"({"smile_score":0.395836,"gaze_at_camera":0.4,"head_yaw_deg":-55.492283,)"
      R"("head_pitch_deg":-69.53244,"head_roll_deg":7.1250167,"mouth_openness":0.70710677})";
  const Expected expected[] = {
      // The burst: only its best frame is kept; the other excellent frames wait for review.
      {"f1", CullDecision::Kept, 1.6523736715316772, 5, 0, true},
      {"f2", CullDecision::Undecided, 1.5927666425704956, std::nullopt, 0, true},
      {"f3", CullDecision::Undecided, 1.6166571378707886, std::nullopt, 0, true},
      {"f4", CullDecision::Kept, 1.5803061723709106, 5, std::nullopt, true},
      {"g1", CullDecision::Kept, 1.6252158880233765, 5, std::nullopt, true},
      // Closed left eye: rejected by the rule although its score would top the bucket up.
      {"g2", CullDecision::Rejected, 1.3771387338638306, -1, std::nullopt, true},
      // No student, a face: left for review without a score.
      {"u1", CullDecision::Undecided, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Expected& e : expected) {
    const cache::manifest::PhotoRow row = lumivar::testing::photo_row(*manifest, e.id);
    EXPECT_EQ(row.cull_decision, e.decision) << e.id;
    EXPECT_EQ(row.cull_score, e.score) << e.id;
    EXPECT_EQ(row.xmp_rating, e.xmp) << e.id;
    EXPECT_EQ(row.burst_index, e.burst) << e.id;
    EXPECT_EQ(row.face_signals_json, e.has_signals ? std::optional(signals) : std::nullopt) << e.id;
    EXPECT_FALSE(row.manually_decided) << e.id;
  }
}

TEST(CullEndToEnd, MissingModelEndsTheRunBeforeAnythingIsWritten) {
  auto manifest = cache::manifest::Manifest::open_in_memory();
  ASSERT_TRUE(manifest);
  lumivar::testing::seed_photos(*manifest, "e",
                                {{.id = "a", .student = "s1", .preview_path = "/none"}});
  auto profile = scoring_profile::parse_profile_toml(lumivar::testing::END_TO_END_PROFILE_TOML);
  ASSERT_TRUE(profile);
  ModelPaths paths = lumivar::testing::stand_in_model_paths();
  paths.eye_state.reset();
  lib::AppState state;
  lumivar::testing::RecordingCullSink sink;
  auto summary = run_cull_pipeline("e", *profile, *manifest, paths, state, sink);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, ImagingErrorKind::ModelMissing);
  EXPECT_TRUE(sink.calls().empty());
  EXPECT_EQ(lumivar::testing::photo_row(*manifest, "a").cull_decision, CullDecision::Pending);
}

}  // namespace
}  // namespace lumivar::imaging::culling
