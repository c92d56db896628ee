/*
 * Runs the program's commands in a separate process against one temporary app-data directory and
 * checks their JSON output, exit codes and progress events. The test marks a camera offset as
 * skipped and seeds a photo and a mobile session directly in the session manifest. It then
 * refreshes the engagement and checks the bucketing summary, the progress line on stderr and the
 * per-offset student count. It ends with a command refused for an unknown engagement.
 */
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::imaging::bucketing {
namespace {

using lumivar::testing::invoke_command;
using lumivar::testing::ProgramResult;

// The program's own command table, in its own process.
TEST(BucketingThroughTheDriver, CommandsAnswerAndReportProgress) {
  // All commands share this directory, so whatever one invocation stores is seen by the next.
  lumivar::testing::TempDir app_data;

  const ProgramResult skipped = invoke_command(app_data.path(), "skip_camera_for_engagement",
                                               R"({"engagementId":"e1","cameraOffsetId":"cam"})");
  EXPECT_EQ(skipped.exit_code, 0);
  EXPECT_EQ(skipped.out, "null\n");
  // Skipping the camera shows up as the "not_used" status for that offset id.
  EXPECT_EQ(
      invoke_command(app_data.path(), "list_camera_offset_statuses", R"({"engagementId":"e1"})")
          .out,
      "{\"cam\":\"not_used\"}\n");

  {
    // must_exist succeeds only because the earlier commands already created the manifest for "e1".
    // The block scope closes the manifest before the next command opens it in its own process.
    auto opened = cache::manifest::open_session_manifest(
        app_data.path(), "e1", cache::manifest::SessionManifestMode<int>::must_exist());
    ASSERT_TRUE(opened.has_value());
    cache::manifest::Manifest& m = opened->manifest();
    cache::manifest::NewPhoto photo;
    photo.id = "p1";
    photo.engagement_id = "e1";
    photo.capture_time = "2025-05-01T10:05:00Z";
    photo.exif_json = "{}";
    photo.camera_offset_id = "cam";
    ASSERT_TRUE(m.insert_photo(photo).has_value());
    // The capture at 10:05 lies inside the session's 10:00 to 10:10 window and the offset is zero,
    // so the refresh assigns the photo with high confidence.
    ASSERT_TRUE(
        m.upsert_mobile_session({"e1", "s1", "2025-05-01T10:00:00Z", "2025-05-01T10:10:00+00:00",
                                 std::nullopt, 0.0, "cam", "2025-05-01T00:00:00Z"})
            .has_value());
  }

  const ProgramResult refreshed =
      invoke_command(app_data.path(), "refresh_engagement_metadata", R"({"engagementId":"e1"})");
  EXPECT_EQ(refreshed.exit_code, 0);
  EXPECT_EQ(refreshed.out,
            "{\"photosProcessed\":1,\"photosAssignedHigh\":1,\"photosUnassigned\":0,"
            "\"photosUnassignedOverlap\":0,"
            "\"photosSkippedManualOverride\":0}\n");
  // Progress goes to stderr as one JSON event among other text, so the check searches err instead
  // of comparing it whole.
  EXPECT_NE(
      refreshed.err.find(
          R"({"event":"bucket-progress","payload":{"engagementId":"e1","current":1,"total":1}})"),
      std::string::npos)
      << refreshed.err;
  EXPECT_EQ(
      invoke_command(app_data.path(), "count_students_by_camera_offset", R"({"engagementId":"e1"})")
          .out,
      "{\"cam\":1}\n");

  // A refused command exits with 1 and still prints its error as JSON, with a code and a message,
  // on stdout.
  const ProgramResult refused = invoke_command(app_data.path(), "rebucket_photo",
                                               R"({"engagementId":"missing","photoId":"p1"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out,
            "{\"code\":\"engagement_not_found\",\"message\":\"no session manifest for engagement "
            "missing\"}\n");
}

}  // namespace
}  // namespace lumivar::imaging::bucketing
