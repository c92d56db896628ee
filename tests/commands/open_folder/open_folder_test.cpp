/*
 * Tests the open_folder command against the path policy, and through a shared case table also
 * tests scan_directory. The fixture puts a recording Opener into the context and keeps a raw
 * pointer to it for checks. A folder goes to open_directory and a file goes to reveal_item. An
 * opener failure becomes a file_system error that carries the opener's text.
 */
#include "commands/open_folder/open_folder.h"

#include <gtest/gtest.h>

#include "commands/app_command_fixture.h"
#include "commands/ipc_path/ipc_path.h"
#include "lib/opener.h"

namespace lumivar::commands::open_folder {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::AppCommandTest;
using lumivar::testing::json_text;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// Records what it was asked to open or show. Thread-safe enough for one command at a time.
class RecordingOpener final : public lib::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    calls.push_back("url " + std::string(url));
    return {};
  }
  // Records the call first, then fails with the failure text when one is set.
  std::expected<void, std::string> open_directory(const fs::path& dir) override {
    calls.push_back("open " + dir.string());
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }
  std::expected<void, std::string> reveal_item(const fs::path& path) override {
    calls.push_back("show " + path.string());
    return {};
  }
  std::vector<std::string> calls;
  // Empty means success; a test sets it to make open_directory fail.
  std::string failure;
};

class OpenFolderCommand : public AppCommandTest {
 protected:
  OpenFolderCommand() {
    auto opener = std::make_unique<RecordingOpener>();
    // The raw pointer is taken before the unique_ptr is moved into the context, because after the
    // move the local no longer holds it.
    opener_ = opener.get();
    context_.manage<lib::Opener>(std::move(opener));
  }
  std::string open(const std::string& path) {
    return result("open_folder", R"({"path":)" + json_text(path) + "}");
  }
  RecordingOpener* opener_ = nullptr;
};

TEST_F(OpenFolderCommand, OpensFoldersAndShowsFilesNeverRunningThem) {
  // Expected paths use the canonical app data folder, because the opener receives the resolved
  // path; the trailing slash on staging/ does not survive.
  const fs::path root = fs::canonical(app_data());
  write_file(root / "staging/run-me.sh", "#!/bin/sh\n");
  EXPECT_EQ(open((app_data() / "staging/").string()), "null");
  EXPECT_EQ(open((app_data() / "staging/run-me.sh").string()), "null");
  EXPECT_EQ(opener_->calls,
            (std::vector<std::string>{"open " + (root / "staging").string(),
                                      "show " + (root / "staging/run-me.sh").string()}));
  opener_->failure = "no file manager";
  EXPECT_EQ(open(app_data().string()),
            R"(FAILED {"code":"file_system","message":"no file manager"})");
}

// The general path policy as the commands that take paths apply it.
TEST_F(OpenFolderCommand, PathPolicyTable) {
  // pick is granted and its sibling pickle is not, and photos/escape is a symlink from inside app
  // data to the outside folder. Together these show that paths are judged after links and dot
  // segments are resolved, and that a grant does not cover a sibling that shares its name prefix.
  TempDir outside;
  write_file(outside / "pick/inside/photo.jpg", "");
  fs::create_directories(outside / "pickle");
  fs::create_directories(app_data() / "photos/day1");
  fs::create_symlink(outside.path(), app_data() / "photos/escape");
  ASSERT_TRUE(ipc_path::record_picked_path(state_.granted_paths(), outside / "pick").has_value());
  const std::string data = app_data().string();
  const std::string pick = (outside / "pick").string();

  const struct {
    std::string path;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {data, ""},
      {data + "/photos/day1", ""},
      {data + "/photos/./day1/../day1/", ""},
      {pick, ""},
      {pick + "/inside", ""},
      {data + "/photos/escape", "Path is not under an allowed root"},
      {data + "/photos/escape/pick", ""},  // resolves into a granted folder
      {data + "/photos/escape/pickle", "Path is not under an allowed root"},
      {data + "/photos/../../", "Path is not under an allowed root"},
      {pick + "/../pickle", "Path is not under an allowed root"},
      {(outside / "pickle").string(), "Path is not under an allowed root"},
      {"//" + data.substr(1), "Network and device paths are not allowed"},
      {"\\\\server\\share\\photos", "Network and device paths are not allowed"},
      {"\\\\?\\C:\\photos", "Network and device paths are not allowed"},
      {"\\\\.\\COM1", "Network and device paths are not allowed"},
      {"/\\server", "Network and device paths are not allowed"},
      {"/dev/null", "Path is not under an allowed root"},
      {data + std::string("\0/x", 3), "Cannot resolve path"},
      {"", "Cannot resolve path"},
      {data + "/photos/missing", "Cannot resolve path"},
      {"photos/day1", "Path must be absolute"},
      {"C:\\photos", "Path must be absolute"},
  };
  for (const auto& c : cases) {
    const std::string args = R"({"path":)" + json_text(c.path) + "}";
    // Both commands must give exactly the same refusal for each path, so one table covers them
    // both.
    for (const std::string_view command : {"open_folder", "scan_directory"}) {
      const std::string answer = result(command, args);
      if (c.refusal.empty()) {
        // Allowed paths are only checked for not failing, because the two commands answer
        // different success values.
        EXPECT_FALSE(answer.starts_with("FAILED")) << command << " " << c.path << ": " << answer;
      } else {
        EXPECT_EQ(answer, R"(FAILED {"code":"path_not_allowed","message":")" + c.refusal + R"("})")
            << command << " " << c.path;
      }
    }
  }
}

}  // namespace
}  // namespace lumivar::commands::open_folder
