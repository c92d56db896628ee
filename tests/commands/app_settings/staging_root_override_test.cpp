/*
 * Tests the staging root override kept in app-settings.json in the app data folder.
 * set_staging_root_override checks a path against the staging roots before writing it, and
 * get_staging_root_override reads the value back. Writes are pretty-printed with a two-space
 * indent and sorted keys. Clearing removes only the override key. Each refused path in the cases
 * leaves the file byte for byte as it was, and a folder recorded as a Staging root through
 * configured_roots widens what set accepts.
 */
#include <gtest/gtest.h>

#include "commands/app_settings/app_settings.h"
#include "commands/app_settings/settings_file.h"
#include "commands/configured_roots/configured_roots.h"
#include "support/test_environment.h"

namespace lumivar::commands::app_settings {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

TEST(StagingRootOverride, SetStoresTheTextAsSentAndGetReadsOnlyStrings) {
  TempDir app_data;
  // With no settings file yet, get answers nullopt rather than an error.
  EXPECT_EQ(get_staging_root_override(app_data.path()), std::nullopt);
  // The folder has to exist, since a missing folder is refused with "Cannot resolve path" in the
  // refusal cases below.
  fs::create_directories(app_data / "staging/card 1");
  // A trailing separator and a doubled one pass the check and are stored unchanged.
  const std::string sent = (app_data / "staging").string() + "//card 1/";
  ASSERT_TRUE(set_staging_root_override(app_data.path(), sent).has_value());
  // The written text ends at the closing brace with no newline, and the check compares exact
  // bytes.
  EXPECT_EQ(read_file(app_data / "app-settings.json"),
            "{\n  \"staging.root.override\": \"" + sent + "\"\n}");
  EXPECT_EQ(get_staging_root_override(app_data.path()), sent);

  // Each stored value is valid JSON but not a string (a number, an object, null), so get treats
  // the key as absent instead of failing.
  for (const std::string stored : {"42", "{\"p\":\"/x\"}", "null"}) {
    write_file(app_data / "app-settings.json", "{\"staging.root.override\":" + stored + "}");
    EXPECT_EQ(get_staging_root_override(app_data.path()), std::nullopt) << stored;
  }
}

TEST(StagingRootOverride, ClearingKeepsOtherKeysSortedAndLeavesBracesWhenEmpty) {
  TempDir app_data;
  write_file(app_data / "app-settings.json",
             R"({"z.unknown":[1],"staging.root.override":"/x","a.unknown":true})");
  // Passing nullopt clears the key. The two other keys stay and are written back in sorted order
  // ("a.unknown" before "z.unknown"), with the nested array expanded to one element per line.
  ASSERT_TRUE(set_staging_root_override(app_data.path(), std::nullopt).has_value());
  EXPECT_EQ(read_file(app_data / "app-settings.json"),
            "{\n  \"a.unknown\": true,\n  \"z.unknown\": [\n    1\n  ]\n}");
  write_file(app_data / "app-settings.json", R"({"staging.root.override":"/x"})");
  ASSERT_TRUE(set_staging_root_override(app_data.path(), std::nullopt).has_value());
  // When the last key goes, the file still holds an empty object rather than being deleted.
  EXPECT_EQ(read_file(app_data / "app-settings.json"), "{}");
}

TEST(StagingRootOverride, RefusedPathsLeaveTheFileUntouched) {
  TempDir app_data;
  TempDir elsewhere;
  fs::create_directories(app_data / "staging");
  fs::create_directories(app_data / "staging-sibling");
  // The symlink sits inside the default staging folder but points at another temporary folder, so
  // its resolved target lies outside every allowed root.
  fs::create_symlink(elsewhere.path(), app_data / "staging/escape");
  write_file(app_data / "app-settings.json", R"({"staging.root.override":"/kept"})");
  // Each case pairs a path with the exact message, and all share the PathNotAllowed code.
  // "//server/share" is refused before resolution. "staging-sibling" shows the match goes by path
  // component, not by string prefix. "staging/../staging-sibling" is resolved first, so the
  // textual staging prefix does not help it.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "Cannot resolve path"},
      {"relative/dir", "Path must be absolute"},
      {"//server/share", "Network and device paths are not allowed"},
      {(app_data / "staging/missing").string(), "Cannot resolve path"},
      {(app_data / "staging/escape").string(), "Path is not under an allowed root"},
      {(app_data / "staging-sibling").string(), "Path is not under an allowed root"},
      {(app_data / "staging/../staging-sibling").string(), "Path is not under an allowed root"},
      {elsewhere.path().string(), "Path is not under an allowed root"},
  };
  for (const auto& c : cases) {
    const auto result = set_staging_root_override(app_data.path(), c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().code, lib::CommandErrorCode::PathNotAllowed) << c.path;
    EXPECT_EQ(result.error().message, c.message) << c.path;
  }
  // After all the refusals the file keeps its original compact text, so a refused set writes
  // nothing.
  EXPECT_EQ(read_file(app_data / "app-settings.json"), R"({"staging.root.override":"/kept"})");
}

TEST(StagingRootOverride, TrustedStagingRootsAreAccepted) {
  TempDir app_data;
  TempDir external;
  // Recording the external folder as a Staging root in the app data folder makes it acceptable as
  // an override.
  ASSERT_TRUE(configured_roots::record_trusted_root(
                  app_data.path(), configured_roots::ConfiguredRootKind::Staging, external.path())
                  .has_value());
  EXPECT_TRUE(set_staging_root_override(app_data.path(), external.path().string()).has_value());
  // A folder trusted for another kind is not a staging root.
  TempDir outbox;
  ASSERT_TRUE(
      configured_roots::record_trusted_root(
          app_data.path(), configured_roots::ConfiguredRootKind::EditorOutbox, outbox.path())
          .has_value());
  // This folder was recorded only for EditorOutbox, and the override check consults roots of the
  // Staging kind.
  EXPECT_FALSE(set_staging_root_override(app_data.path(), outbox.path().string()).has_value());
}

}  // namespace
}  // namespace lumivar::commands::app_settings
