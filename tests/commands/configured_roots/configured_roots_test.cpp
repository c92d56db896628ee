/*
 * Tests the configured roots file trusted-roots.v1: a header line, then one kind and absolute path
 * per line, separated by a tab. load_trusted_roots answers an empty list for a missing or damaged
 * file. record_trusted_root canonicalises a folder and rewrites the file.
 * check_path_under_configured_roots accepts a path under the kind's default folder or under a
 * recorded root of that kind, and ensure_path_under_configured_root turns its refusal into a
 * CommandError.
 */
#include "commands/configured_roots/configured_roots.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/command_context.h"
#include "support/test_environment.h"

namespace lumivar::commands::configured_roots {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

constexpr auto STAGING = ConfiguredRootKind::Staging;
constexpr auto OUTBOX = ConfiguredRootKind::EditorOutbox;

TEST(ConfiguredRoots, KindTextsAreExact) {
  EXPECT_EQ(parse_configured_root_kind("editorOutbox").value(), OUTBOX);
  // Kind text is case-sensitive, and the error lists the three accepted spellings.
  EXPECT_EQ(parse_configured_root_kind("EditorOutbox").error(),
            "unknown variant `EditorOutbox`, expected one of `staging`, `editorOutbox`, `editorInbox`");
  // The default folder comes from the app data folder: "/d" gives "/d/edit-bridge/inbox" for
  // EditorInbox.
  EXPECT_EQ(default_root_for_kind("/d", ConfiguredRootKind::EditorInbox), fs::path("/d/edit-bridge/inbox"));
}

TEST(ConfiguredRoots, LoadAcceptsCrlfAndBlankLinesAndRefusesDamagedFiles) {
  TempDir app_data;
  EXPECT_TRUE(load_trusted_roots(app_data.path()).empty());
  // CRLF endings and blank lines are accepted, and a last line without a newline is still read.
  // Only the first tab splits a line, so the path "/a\tb" keeps its tab.
  write_file(app_data / "trusted-roots.v1", "lumivar trusted-roots v1\r\nstaging\t/a\tb\r\n\neditorInbox\t/c");
  EXPECT_EQ(load_trusted_roots(app_data.path()),
            (std::vector<TrustedRoot>{{STAGING, "/a\tb"}, {ConfiguredRootKind::EditorInbox, "/c"}}));
  // One bad line rejects the whole file rather than being skipped. The cases cover wrong case, a
  // space instead of a tab, the wrong version, a relative path, a stray carriage return, and an
  // empty file with no header.
  for (const std::string damaged : {"lumivar trusted-roots v1\nStaging\t/a\n", "lumivar trusted-roots v1\nstaging /a\n",
                                    "lumivar trusted-roots v2\nstaging\t/a\n", "lumivar trusted-roots v1\nstaging\trel\n",
                                    // a carriage return that no line end takes away, at the end or inside
                                    "lumivar trusted-roots v1\nstaging\t/a\r", "lumivar trusted-roots v1\nstaging\t/a\rb\n",
                                    ""}) {
    write_file(app_data / "trusted-roots.v1", damaged);
    EXPECT_TRUE(load_trusted_roots(app_data.path()).empty()) << damaged;
  }
}

TEST(ConfiguredRoots, RecordKeepsOneRecordPerFolderAndSixteenPerKind) {
  TempDir app_data;
  TempDir picks;
  std::vector<fs::path> folders;
  for (int i = 0; i < 18; ++i) {
    folders.push_back(picks / ("f" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  ASSERT_TRUE(record_trusted_root(app_data.path(), OUTBOX, folders[17]).has_value());
  ASSERT_TRUE(record_trusted_root(app_data.path(), STAGING, folders[0]).has_value());
  ASSERT_TRUE(record_trusted_root(app_data.path(), STAGING, folders[1]).has_value());
  // Recording again moves the folder to the end.
  EXPECT_EQ(record_trusted_root(app_data.path(), STAGING, folders[0] / "." ).value(), fs::canonical(folders[0]));
  // The call above passed folders[0] with "/." appended. That canonicalises to the existing
  // record, which is removed and appended, so folders[1] now comes before it.
  auto roots = load_trusted_roots(app_data.path());
  // Expected order: the outbox f17, then staging f1, then staging f0.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[1], (TrustedRoot{STAGING, fs::canonical(folders[1])}));
  EXPECT_EQ(roots[2], (TrustedRoot{STAGING, fs::canonical(folders[0])}));
  EXPECT_EQ(read_file(app_data / "trusted-roots.v1").substr(0, 25), "lumivar trusted-roots v1\n");

  // Fifteen more staging folders make 17 staging records against a cap of 16. The oldest staging
  // record, folders[1], is dropped, while the outbox record, being another kind, stays first.
  for (int i = 2; i < 17; ++i) ASSERT_TRUE(record_trusted_root(app_data.path(), STAGING, folders[i]).has_value());
  roots = load_trusted_roots(app_data.path());
  ASSERT_EQ(roots.size(), 17u);  // 16 staging + the outbox record
  EXPECT_EQ(roots[0], (TrustedRoot{OUTBOX, fs::canonical(folders[17])}));
  EXPECT_EQ(roots[1], (TrustedRoot{STAGING, fs::canonical(folders[0])}));  // folders[1] was the oldest
  struct stat info {};
  ASSERT_EQ(::stat((app_data / "trusted-roots.v1").c_str(), &info), 0);
  // The file is written readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ConfiguredRoots, RecordRefusals) {
  TempDir app_data;
  TempDir picks;
  write_file(picks / "file.jpg", "x");
  fs::create_directories(picks / "line\nbreak");
  // Each refusal happens before any write, so the file is never created.
  EXPECT_EQ(record_trusted_root(app_data.path(), STAGING, picks / "missing").error(), "Cannot resolve path");
  EXPECT_EQ(record_trusted_root(app_data.path(), STAGING, picks / "file.jpg").error(), "Path is not a folder");
  EXPECT_EQ(record_trusted_root(app_data.path(), STAGING, picks / "line\nbreak").error(),
            "Folder name is not supported");
  EXPECT_FALSE(fs::exists(app_data / "trusted-roots.v1"));
  write_file(app_data / "blocker", "x");
  fs::create_directories(picks / "ok");
  // A regular file used as the app data folder makes the write fail, which is reported as "Cannot
  // save trusted folders".
  EXPECT_EQ(record_trusted_root(app_data / "blocker", STAGING, picks / "ok").error(), "Cannot save trusted folders");
}

TEST(ConfiguredRoots, CheckUsesTheDefaultFolderAndTheTrustedRootsOfTheKind) {
  TempDir app_data;
  TempDir picks;
  fs::create_directories(picks / "ssd" / "shoot");
  fs::create_directories(picks / "outbox");
  ASSERT_TRUE(record_trusted_root(app_data.path(), STAGING, picks / "ssd").has_value());
  ASSERT_TRUE(record_trusted_root(app_data.path(), OUTBOX, picks / "outbox").has_value());

  // The check creates the missing default staging folder and answers its canonical path.
  auto staging = check_path_under_configured_roots(app_data.path(), STAGING, (app_data / "staging").string());
  EXPECT_EQ(staging.value(), fs::canonical(app_data / "staging"));
  EXPECT_TRUE(fs::is_directory(app_data / "staging"));
  EXPECT_EQ(check_path_under_configured_roots(app_data.path(), STAGING, (picks / "ssd" / "shoot").string()).value(),
            fs::canonical(picks / "ssd" / "shoot"));
  // This folder was recorded only for OUTBOX, so a STAGING check refuses it.
  EXPECT_EQ(check_path_under_configured_roots(app_data.path(), STAGING, (picks / "outbox").string()).error(),
            "Path is not under an allowed root");

  // A default folder that cannot be created still leaves the trusted roots.
  write_file(app_data / "edit-bridge", "not a folder");
  // The file named edit-bridge blocks the default outbox folder, yet the recorded outbox root
  // still passes.
  EXPECT_TRUE(check_path_under_configured_roots(app_data.path(), OUTBOX, (picks / "outbox").string()).has_value());

  lib::AppState state;
  lib::BlockingPool pool;
  lib::CommandContext context(state, pool, nullptr, app_data.path());
  auto refused = ensure_path_under_configured_root(context, STAGING, "relative/path");
  ASSERT_FALSE(refused.has_value());
  // The refusal carries the path_not_allowed code with the checker's message.
  EXPECT_EQ(refused.error().to_json_text(), R"({"code":"path_not_allowed","message":"Path must be absolute"})");
}

}  // namespace
}  // namespace lumivar::commands::configured_roots
