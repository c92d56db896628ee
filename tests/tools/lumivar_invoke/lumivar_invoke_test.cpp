#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::testing {
namespace {

TEST(LumivarInvoke, CancelUploadResolvesWithNullAndRejectionsExitWithTwo) {
  TempDir app_data;
  const ProgramResult ok = invoke_command(app_data.path(), "cancel_upload", R"({"engagementId":"e1"})");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "null\n");
  EXPECT_EQ(ok.err, "");

  const ProgramResult bad = invoke_command(app_data.path(), "cancel_upload", R"({"engagementId":1})");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out,
            "invalid args `engagementId` for command `cancel_upload`: invalid type: integer `1`, expected a string\n");

  const ProgramResult unknown = invoke_command(app_data.path(), "Cancel_upload");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "Command Cancel_upload not found\n");
}

TEST(LumivarInvoke, TakeUncleanExitReportAfterACrashedRunAnswersOnce) {
  TempDir app_data;
  // A marker left behind that cannot be read back counts as a crash with no known version.
  write_file(app_data / "run-marker.json", "{\"appVersion\":");
  const ProgramResult first = invoke_command(app_data.path(), "take_unclean_exit_report");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "{}\n");
  // That run ended normally and removed its marker, so the next one starts clean.
  EXPECT_FALSE(std::filesystem::exists(app_data / "run-marker.json"));
  const ProgramResult second = invoke_command(app_data.path(), "take_unclean_exit_report");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "null\n");
}

}  // namespace
}  // namespace lumivar::testing
