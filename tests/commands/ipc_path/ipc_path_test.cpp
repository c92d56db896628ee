/*
 * Tests two path checks. check_path_under_roots turns request text into a canonical path only when
 * that path lies under one of the given roots, and otherwise answers exactly one refusal.
 * ensure_path_allowed and grant_picked_path work against the app data folder plus the grants
 * recorded in the app state. The grant test builds one CommandContext whose asset scope is a
 * recording fake, so each grant can be checked both in the state's snapshot and in the scope's log
 * of allow calls.
 */
#include "commands/ipc_path/ipc_path.h"

#include <gtest/gtest.h>

#include "lib/command_context.h"
#include "support/test_environment.h"

namespace lumivar::commands::ipc_path {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::TempDir;

// Each case is built so that one check fires before the later ones. Empty text, or text holding a
// NUL, cannot resolve. A leading pair of separators of either slash kind is refused as a network
// path before any file lookup. Relative and drive-letter forms are refused as not absolute. Only
// then is the path resolved: a missing leaf fails to resolve, and the sibling Photos2, which
// shares the Photos prefix, is refused as outside the root.
TEST(CheckPathUnderRoots, RefusalsComeInTheirOrder) {
  TempDir dir;
  fs::create_directories(dir / "Photos" / "a");
  fs::create_directories(dir / "Photos2" / "a");
  // Roots are given in canonical form, because the check compares resolved paths against them.
  const std::vector<fs::path> roots = {fs::canonical(dir / "Photos")};
  const std::string photos = (dir / "Photos").string();
  struct Case {
    std::string text;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"", CANNOT_RESOLVE_PATH},
      {photos + std::string("\0x", 2), CANNOT_RESOLVE_PATH},
      {"//server/share", NETWORK_PATH_REFUSED},
      {"\\\\server\\share\\a", NETWORK_PATH_REFUSED},
      {"/\\a", NETWORK_PATH_REFUSED},
      {"\\/" + photos, NETWORK_PATH_REFUSED},
      {"/" + photos, NETWORK_PATH_REFUSED},  // exists, yet refused before the file system is asked
      {"\\a", PATH_MUST_BE_ABSOLUTE},
      {"C:\\a", PATH_MUST_BE_ABSOLUTE},
      {"a/b", PATH_MUST_BE_ABSOLUTE},
      {"a", PATH_MUST_BE_ABSOLUTE},
      {photos + "/missing", CANNOT_RESOLVE_PATH},
      {(dir / "Photos2" / "a").string(), PATH_NOT_UNDER_ROOT},
      {"/", PATH_NOT_UNDER_ROOT},
  };
  for (const auto& c : cases) {
    auto checked = check_path_under_roots(c.text, roots);
    ASSERT_FALSE(checked.has_value()) << c.text;
    EXPECT_EQ(checked.error(), c.refusal) << c.text;
  }
}

// A root that does not exist does not stop a later root from matching. The answer is always the
// canonical path: dot segments collapse, and a symlink to the root resolves to the root's real
// child.
TEST(CheckPathUnderRoots, GivesTheCanonicalFormOfPathsUnderARoot) {
  TempDir dir;
  fs::create_directories(dir / "Photos" / "a");
  fs::create_directory_symlink(dir / "Photos", dir / "link");
  const fs::path root = fs::canonical(dir / "Photos");
  const std::vector<fs::path> roots = {dir / "nothing", root};
  EXPECT_EQ(check_path_under_roots(root.string(), roots).value(), root);
  EXPECT_EQ(check_path_under_roots((dir / "Photos" / "." / "a" / "..").string(), roots).value(), root);
  EXPECT_EQ(check_path_under_roots((dir / "link" / "a").string(), roots).value(), root / "a");
}

// Logs every allow call. Directory grants succeed and file grants fail, which shows that a failing
// scope call still leaves the grant recorded in the app state.
class RecordingScope final : public AssetScope {
 public:
  std::expected<void, std::string> allow_directory(const fs::path& dir) override {
    allowed.push_back("dir:" + dir.string());
    return {};
  }
  std::expected<void, std::string> allow_file(const fs::path& file) override {
    allowed.push_back("file:" + file.string());
    return std::unexpected(std::string("refused"));
  }
  std::vector<std::string> allowed;
};

TEST(EnsurePathAllowed, AcceptsTheAppDataFolderAndGrantedPathsOnly) {
  TempDir app_data;
  TempDir outside;
  fs::create_directories(app_data / "sessions");
  fs::create_directories(outside / "card" / "DCIM");
  lumivar::testing::write_file(outside / "one.jpg", "x");
  lib::AppState state;
  lib::BlockingPool pool;
  lib::CommandContext context(state, pool, nullptr, app_data.path());
  RecordingScope scope;
  context.set_asset_scope(&scope);

  // The app data folder given to the context is allowed without any grant. A folder outside it is
  // refused with the path_not_allowed code.
  EXPECT_TRUE(ensure_path_allowed(context, (app_data / "sessions").string()).has_value());
  auto refused = ensure_path_allowed(context, (outside / "card" / "DCIM").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_json_text(),
            R"({"code":"path_not_allowed","message":"Path is not under an allowed root"})");

  // The DCIM/.. grant resolves to card, so card is granted twice: the state keeps one entry, but
  // the scope is told both times. The missing path resolves to nothing, so it is neither recorded
  // nor passed to the scope.
  grant_picked_path(context, outside / "card" / "DCIM" / "..");
  grant_picked_path(context, outside / "card");
  grant_picked_path(context, outside / "one.jpg");
  grant_picked_path(context, outside / "missing");
  EXPECT_EQ(state.granted_paths().snapshot(),
            (std::vector<fs::path>{fs::canonical(outside / "card"), fs::canonical(outside / "one.jpg")}));
  EXPECT_EQ(scope.allowed, (std::vector<std::string>{"dir:" + fs::canonical(outside / "card").string(),
                                                     "dir:" + fs::canonical(outside / "card").string(),
                                                     "file:" + fs::canonical(outside / "one.jpg").string()}));
  // DCIM is now allowed through its granted parent, while the folder above that grant stays
  // refused.
  EXPECT_EQ(ensure_path_allowed(context, (outside / "card" / "DCIM").string()).value(),
            fs::canonical(outside / "card" / "DCIM"));
  EXPECT_FALSE(ensure_path_allowed(context, outside.path().string()).has_value());
}

}  // namespace
}  // namespace lumivar::commands::ipc_path
