/*
 * Tests the layer under every settings command: save_json_file writes pretty, key-sorted JSON with
 * owner-only permissions and leaves no temporary file behind, and load_json_object_file reads
 * missing files as empty and damaged ones as empty but unreadable, with a log line. The remaining
 * tests go through real setters to show how the two parts combine: a damaged file is moved aside
 * before the next write, a failed save leaves what stood at the path, and writers of different
 * keys on two threads don't lose each other's changes.
 */
#include "commands/app_settings/settings_file.h"

#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "commands/app_settings/app_settings.h"
#include "commands/app_settings/calendar_settings.h"
#include "support/captured_log.h"
#include "support/test_environment.h"

namespace lumivar::commands::app_settings {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::CapturedLog;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// The loader logs under this full module path, not under the short target the calendar tests
// filter on.
constexpr std::string_view SETTINGS_TARGET = "lumivar_photographer_lib::commands::app_settings";

// The save creates the missing nested folder, sorts keys at every depth, escapes the quote and
// newline, writes é as raw UTF-8 bytes, and prints empty arrays and objects inline.
TEST(SettingsFile, SavesPrettySortedJsonOwnerOnly) {
  TempDir dir;
  const json::Json object =
      json::parse_strict(
          R"({"zeta":{"b":[1,"caf\u00e9",[]],"a":{}},"alpha":[],"staging.root.override":"/p\"q\n","n":null})")
          .value();
  ASSERT_TRUE(save_json_file(dir / "nested", "app-settings.json", object).has_value());
  EXPECT_EQ(read_file(dir / "nested/app-settings.json"),
            "{\n"
            "  \"alpha\": [],\n"
            "  \"n\": null,\n"
            "  \"staging.root.override\": \"/p\\\"q\\n\",\n"
            "  \"zeta\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      \"caf\xc3\xa9\",\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "nested/app-settings.json").c_str(), &st), 0);
  // Only the owner may read or write the file, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "nested/app-settings.json.tmp"));

  // An empty object saves as {} with no trailing newline.
  ASSERT_TRUE(save_json_file(dir.path(), "empty.json", json::Json::object()).has_value());
  EXPECT_EQ(read_file(dir / "empty.json"), "{}");
}

// A missing file is not an error: it reads as empty, is not flagged unreadable and logs nothing.
TEST(SettingsFile, LoadTreatsMissingAndDamagedFilesAsEmpty) {
  TempDir dir;
  CapturedLog log;
  const fs::path file = dir / "app-settings.json";
  LoadedJsonObject missing = load_json_object_file(file);
  EXPECT_EQ(missing.object, json::Json::object());
  EXPECT_FALSE(missing.unreadable);
  EXPECT_TRUE(log.messages(SETTINGS_TARGET).empty());

  // Each damaged form reads as an empty object and is flagged: a top-level array, null, truncated
  // text, a duplicate key, trailing text and an invalid UTF-8 byte. Each logs once, six lines in
  // all.
  for (const std::string damaged :
       {"[]", "null", "{\"a\":1", "{\"a\":1,\"a\":2}", "{} x", "\xff"}) {
    write_file(file, damaged);
    LoadedJsonObject loaded = load_json_object_file(file);
    EXPECT_EQ(loaded.object, json::Json::object()) << damaged;
    EXPECT_TRUE(loaded.unreadable) << damaged;
  }
  EXPECT_EQ(log.messages(SETTINGS_TARGET),
            std::vector<std::string>(6, "ignoring unreadable settings file"));

  // Whitespace around a valid object is accepted.
  write_file(file, " {\"a\": [1]} \n");
  EXPECT_EQ(load_settings(file), json::parse_strict(R"({"a":[1]})").value());
}

// Clearing a key on a damaged file first moves the old bytes to .bad, then writes a fresh {}; the
// user's lost value survives only there.
TEST(SettingsFile, UnreadableFileIsSetAsideBeforeTheNextWrite) {
  TempDir app_data;
  write_file(app_data / "app-settings.json", "{\"staging.root.override\": \"/mine\", oops");
  ASSERT_TRUE(set_staging_root_override(app_data.path(), std::nullopt).has_value());
  EXPECT_EQ(read_file(app_data / "app-settings.json"), "{}");
  EXPECT_EQ(read_file(app_data / "app-settings.json.bad"),
            "{\"staging.root.override\": \"/mine\", oops");
  // Once replaced, the good file is not set aside again.
  ASSERT_TRUE(set_google_calendar_mirror_enabled(app_data.path(), {}, false).has_value());
  EXPECT_EQ(read_file(app_data / "app-settings.json.bad"),
            "{\"staging.root.override\": \"/mine\", oops");
}

// A directory at the settings path makes the final rename fail: the error is FileSystem with a
// fixed message, the directory and its contents remain, and there is neither a temporary file nor
// a .bad copy.
TEST(SettingsFile, FailedRenameLeavesWhatStoodThereAndNoTemporaryFile) {
  TempDir app_data;
  fs::create_directories(app_data / "app-settings.json/inside");
  const auto saved = set_google_calendar_mirror_enabled(app_data.path(), {}, true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, lib::CommandErrorCode::FileSystem);
  EXPECT_EQ(saved.error().message, "Cannot save settings");
  EXPECT_TRUE(fs::is_directory(app_data / "app-settings.json/inside"));
  EXPECT_FALSE(fs::exists(app_data / "app-settings.json.tmp"));
  EXPECT_FALSE(fs::exists(app_data / "app-settings.json.bad"));
}

// Each thread writes its own key 50 times. The staging key must end as the folder, and the flag as
// the value from the last loop, where 49 % 2 is 1, so false. The fallback of true in value() means
// a lost flag would show up as true.
TEST(SettingsFile, ConcurrentWritersOfDifferentKeysKeepEachOthersChanges) {
  TempDir app_data;
  fs::create_directories(app_data / "staging/a");
  const std::string folder = (app_data / "staging/a").string();
  std::thread staging([&] {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(set_staging_root_override(app_data.path(), folder).has_value());
  });
  std::thread calendar([&] {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(set_google_calendar_mirror_enabled(app_data.path(), {}, i % 2 == 0).has_value());
  });
  staging.join();
  calendar.join();
  const json::Json settings = read_settings(app_data.path());
  EXPECT_EQ(settings.value("staging.root.override", ""), folder);
  EXPECT_EQ(settings.value("googleCalendar.mirrorEnabled", true), false);
}

}  // namespace
}  // namespace lumivar::commands::app_settings
