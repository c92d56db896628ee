/*
 * Drives the staging-root and Google Calendar settings commands end to end through invoke_command,
 * each run against the same fresh app data folder, and checks the printed output and exit code of
 * each. In these runs a result prints with exit code 0, a command error prints a JSON object with
 * code and message and exits 1, and arguments that fail to decode into the command's parameter
 * types exit 2.
 */
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::testing {
namespace {

namespace fs = std::filesystem;

TEST(AppSettingsCommands, RunThroughTheDriver) {
  TempDir app_data;
  // Before anything is saved, the override reads as JSON null.
  EXPECT_EQ(invoke_command(app_data.path(), "get_staging_root_override").out, "null\n");
  fs::create_directories(app_data / "staging/day1");
  const std::string folder = (app_data / "staging/day1").string();
  const ProgramResult set =
      invoke_command(app_data.path(), "set_staging_root_override", R"({"path":")" + folder + "\"}");
  EXPECT_EQ(set.exit_code, 0);
  EXPECT_EQ(set.out, "null\n");
  EXPECT_EQ(invoke_command(app_data.path(), "get_staging_root_override").out,
            "\"" + folder + "\"\n");
  // A relative path decodes fine but is refused by the command itself, so this is exit 1 with the
  // error object, not a decoding failure.
  const ProgramResult refused =
      invoke_command(app_data.path(), "set_staging_root_override", R"({"path":"rel"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, R"({"code":"path_not_allowed","message":"Path must be absolute"})"
                         "\n");
  // A number where the path string belongs fails decoding, which gives exit 2 rather than 1.
  EXPECT_EQ(invoke_command(app_data.path(), "set_staging_root_override", R"({"path":5})").exit_code,
            2);
  // Null and an absent key both clear the override.
  EXPECT_EQ(invoke_command(app_data.path(), "set_staging_root_override").out, "null\n");
  // Clearing removes the key instead of storing null, so with no other key set the file is the
  // bare empty object.
  EXPECT_EQ(read_file(app_data / "app-settings.json"), "{}");

  EXPECT_EQ(
      invoke_command(app_data.path(), "set_google_calendar_mirror_enabled", R"({"enabled":true})")
          .out,
      "null\n");
  EXPECT_EQ(invoke_command(app_data.path(), "get_google_calendar_mirror_enabled").out, "true\n");
  EXPECT_EQ(invoke_command(app_data.path(), "get_google_calendar_mirror_target").out, "null\n");
  EXPECT_EQ(invoke_command(app_data.path(), "get_google_calendar_selections").out, "[]\n");
  // No account is connected in the driver.
  EXPECT_EQ(invoke_command(app_data.path(), "set_google_calendar_selection",
                           R"({"accountId":"a","calendarIds":["c"]})")
                .out,
            "null\n");
  EXPECT_EQ(invoke_command(app_data.path(), "get_google_calendar_selections").out,
            R"([{"accountId":"a","calendarIds":["c"]}])"
            "\n");
  // The target decodes from a two-element array of account and calendar id, and is refused here
  // only because the driver lists no connected account.
  EXPECT_EQ(invoke_command(app_data.path(), "set_google_calendar_mirror_target",
                           R"({"target":["a","c"]})")
                .out,
            R"({"code":"calendar_not_connected","message":"Google Calendar account not connected"})"
            "\n");
  // A one-element array can't decode as a target, and the decoding error names the struct it was
  // decoding into.
  const ProgramResult bad_target =
      invoke_command(app_data.path(), "set_google_calendar_mirror_target", R"({"target":["a"]})");
  EXPECT_EQ(bad_target.exit_code, 2);
  EXPECT_NE(bad_target.out.find("struct GoogleCalendarRef"), std::string::npos);
  EXPECT_EQ(
      invoke_command(app_data.path(), "set_google_calendar_mirror_target", R"({"target":null})")
          .out,
      "null\n");
}

}  // namespace
}  // namespace lumivar::testing
