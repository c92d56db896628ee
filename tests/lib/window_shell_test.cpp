// The library side of the windowed program: the web view's asset scope, deep links on a second
// launch, and the grant of dropped files.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_config.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/deep_link.h"
#include "lib/opener.h"
#include "lib/second_instance.h"
#include "lib/web_asset_scope.h"
#include "lib/window_event.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::lib {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// The policy is split on ';', one leading space is dropped from each directive, and the text up to
// the first space is taken as its name, so "default-src 'self'; script-src 'self'" yields
// default-src and script-src. The connect-src directive is kept whole so that its sources can be
// checked.
TEST(AppConfig, PolicyListsItsDirectivesInOrderAndLetsThePageReachItsIpcOrigin) {
  const AppConfig config = build_app_config();
  std::vector<std::string> names;
  std::string connect;
  std::istringstream directives(config.content_security_policy);
  for (std::string directive; std::getline(directives, directive, ';');) {
    if (directive.starts_with(" ")) directive.erase(0, 1);
    const std::string name = directive.substr(0, directive.find(' '));
    names.push_back(name);
    if (name == "connect-src") connect = directive;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "font-src",
                                             "img-src", "media-src", "connect-src", "frame-src",
                                             "object-src", "base-uri", "form-action"}));
  // The prefix fixes the order of the first three sources. Its trailing space requires that the
  // IPC origin be followed by a separator, so a longer host name starting with the same text would
  // not match.
  EXPECT_TRUE(connect.starts_with("connect-src 'self' ipc: http://ipc.localhost ")) << connect;
}

// The root is made canonical first, so the canonical path that resolve returns compares equal even
// when the temporary folder sits behind a symbolic link.
TEST(WebAssetScope, ServesOnlyCanonicalPathsInsideAllowedFoldersAndFiles) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "app/previews/ab/photo.jpg", "p");
  write_file(root / "app/previews-old/photo.jpg", "o");
  write_file(root / "app/secret.json", "s");
  write_file(root / "picked/one.jpg", "1");
  write_file(root / "picked/two.jpg", "2");
  // These two links check that links are followed before the scope test. "up" leads from an
  // allowed folder back to its parent, and secret-link.json points at a file outside the folder,
  // so both must be refused.
  fs::create_directory_symlink(root / "app", root / "app/previews/up");
  fs::create_symlink(root / "app/secret.json", root / "app/previews/secret-link.json");
  write_file(root / "elsewhere/inside.jpg", "i");
  // This is the reverse case: an allowed folder given through a link is expected to cover the real
  // folder it points to, since "elsewhere/inside.jpg" is served below.
  fs::create_directory_symlink(root / "elsewhere", root / "link-to-elsewhere");

  WebAssetScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "app/previews").has_value());
  // Allowing a folder that does not exist yet still succeeds, and the end of the test shows that
  // files written there later are served.
  ASSERT_TRUE(scope.allow_directory(root / "app/thumbnails").has_value());  // does not exist yet
  ASSERT_TRUE(scope.allow_file(root / "picked/one.jpg").has_value());
  ASSERT_TRUE(scope.allow_directory(root / "link-to-elsewhere").has_value());

  struct Case {
    fs::path requested;
    bool served;
  };
  // Each case pairs a request with whether resolve must yield a path. "previews-old" shares a text
  // prefix with "previews" yet is refused, so whole path components are compared. A missing file
  // is refused, so the file must exist. A relative path is refused even though it names an allowed
  // file.
  const std::vector<Case> cases = {
      {root / "app/previews/ab/photo.jpg", true},
      {root / "app/previews/ab/../ab/photo.jpg", true},
      {root / "app/previews/../secret.json", false},
      {root / "app/previews/up/secret.json", false},
      {root / "app/previews/secret-link.json", false},
      {root / "app/previews-old/photo.jpg", false},
      {root / "app/secret.json", false},
      {root / "picked/one.jpg", true},
      {root / "picked/two.jpg", false},
      {root / "app/previews/ab/missing.jpg", false},
      {"app/previews/ab/photo.jpg", false},
      {root / "elsewhere/inside.jpg", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.resolve(c.requested).has_value(), c.served) << c.requested;
  }
  // resolve returns the canonical path with "." and ".." removed, not the requested text.
  EXPECT_EQ(scope.resolve(root / "app/previews/ab/../ab/photo.jpg"),
            root / "app/previews/ab/photo.jpg");

  // A folder of the scope that appears after start is served from then on.
  write_file(root / "app/thumbnails/t.jpg", "t");
  EXPECT_TRUE(scope.resolve(root / "app/thumbnails/t.jpg").has_value());
}

// args[0] is the program path and is skipped, so a link there is ignored. The first later argument
// whose scheme matches exactly in lower case and is followed by "://" is returned, and a second
// link after it is passed over.
TEST(DeepLink, FindsTheFirstLinkAfterTheProgramPathAndCutsItForTheLog) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/lumivar_photographer", "--switch", "lumivar-qa://auth/verify?page=2#top",
        "lumivar://other"},
       "lumivar-qa://auth/verify?page=2#top"},
      {{"/usr/bin/lumivar_photographer", "lumivar://gallery/7"}, "lumivar://gallery/7"},
      {{"/usr/bin/lumivar_photographer"}, std::nullopt},
      {{"lumivar-qa://as-program-path"}, std::nullopt},
      {{"prog", "lumivar-qa:/single-slash"}, std::nullopt},
      {{"prog", "LUMIVAR-QA://upper"}, std::nullopt},
      {{"prog", "Lumivar://mixed"}, std::nullopt},
      {{"prog", "https://lumivar.example"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_deep_link(c.args), c.link) << c.args.back();
  }
  // The log form keeps only the part before whichever of '?' or '#' comes first, so query values
  // and fragments stay out of the log. In "verify#top?x" the '#' comes first.
  EXPECT_EQ(cut_deep_link_for_log("lumivar-qa://auth/verify?page=2#top"),
            "lumivar-qa://auth/verify");
  EXPECT_EQ(cut_deep_link_for_log("lumivar-qa://auth/verify#top?x"), "lumivar-qa://auth/verify");
  EXPECT_EQ(cut_deep_link_for_log("lumivar://plain"), "lumivar://plain");
}

TEST(Opener, HandsOnlyWebAndMailLinksToTheDesktop) {
  for (const char* url :
       {"https://lumivar.example/help", "http://x", "HTTPS://X", "mailto:help@lumivar.example"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "https://", "lumivar-qa://x",
                          "/usr/bin/xterm", "smb://server/share", ""}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

// Records each window call by name and makes the call named in `failing` return an error, so the
// test can check that later steps still run after a failure.
class RecordingWindow final : public WindowControl {
 public:
  std::expected<void, std::string> unminimize() override { return step("unminimize"); }
  std::expected<void, std::string> show() override { return step("show"); }
  std::expected<void, std::string> set_focus() override { return step("focus"); }

  std::vector<std::string> calls;
  std::string failing;

 private:
  // The name is pushed before the failure check, so a failing step is still recorded.
  std::expected<void, std::string> step(std::string name) {
    calls.push_back(name);
    if (name == failing) return std::unexpected("no display");
    return {};
  }
};

// A window lookup holding one window under the label "main". Any other label gives nullptr, and
// constructing it with nullptr models a missing main window.
class OneWindow final : public WindowLookup {
 public:
  explicit OneWindow(WindowControl* main) : main_(main) {}
  WindowControl* find_window(std::string_view label) override {
    return label == "main" ? main_ : nullptr;
  }

 private:
  WindowControl* main_;
};

// The empty string is the case where no step fails. In every case all three calls must appear in
// this order, so handle_second_instance does not stop at the first error.
TEST(SecondInstance, RestoresShowsAndFocusesTheMainWindowEvenWhenAStepFails) {
  const std::vector<std::string> args = {"prog", "lumivar-qa://auth/verify?page=2"};
  for (const std::string failing : {"", "unminimize", "show", "focus"}) {
    RecordingWindow window;
    window.failing = failing;
    OneWindow windows(&window);
    handle_second_instance(windows, args, "/tmp");
    EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "focus"})) << failing;
  }
  OneWindow none(nullptr);
  // With no main window the call must return without crashing. Nothing is asserted.
  handle_second_instance(none, args, "/tmp");  // only logs
}

// Members are initialised in declaration order, so state_, pool_ and app_data_ exist before
// context_ takes them. SetUp then hands the context the scope, so that drop handling can extend
// it.
class DropTest : public ::testing::Test {
 protected:
  TempDir app_data_;
  AppState state_;
  BlockingPool pool_;
  CommandContext context_{
      state_, pool_, std::make_shared<lumivar::testing::RecordingEventEmitter>(), app_data_.path()};
  WebAssetScope scope_;
  TempDir files_;

  void SetUp() override { context_.set_asset_scope(&scope_); }
};

// Of three dropped files only the first is recorded in granted_paths and added to the scope; the
// second stays unserved.
TEST_F(DropTest, GrantsOnlyTheFirstDroppedPath) {
  const fs::path root = fs::canonical(files_.path());
  write_file(root / "a/first.jpg", "1");
  write_file(root / "b/second.jpg", "2");
  write_file(root / "c/third.jpg", "3");
  handle_window_event(
      FileDropEvent{{root / "a/first.jpg", root / "b/second.jpg", root / "c/third.jpg"}}, context_);
  EXPECT_EQ(state_.granted_paths().snapshot(), (std::vector<fs::path>{root / "a/first.jpg"}));
  EXPECT_TRUE(scope_.resolve(root / "a/first.jpg").has_value());
  EXPECT_FALSE(scope_.resolve(root / "b/second.jpg").has_value());

  // A dropped folder is granted with everything below it.
  write_file(root / "shoot/day1/x.jpg", "x");
  // The dropped path carries ".", ".." and a trailing slash, and it is granted in its canonical
  // form "shoot", as the last granted path shows.
  handle_window_event(FileDropEvent{{root / "shoot/./day1/../"}}, context_);
  EXPECT_TRUE(scope_.resolve(root / "shoot/day1/x.jpg").has_value());
  EXPECT_EQ(state_.granted_paths().snapshot().back(), root / "shoot");
}

// An empty drop, a drop whose first path is missing, and the three drag-motion events each grant
// nothing. The existing second file of the failed drop stays unserved, so a later path does not
// stand in for a failed first one.
TEST_F(DropTest, GrantsNothingForEmptyDropsUnresolvablePathsAndDragMotion) {
  const fs::path root = fs::canonical(files_.path());
  write_file(root / "a.jpg", "1");
  handle_window_event(FileDropEvent{}, context_);
  handle_window_event(FileDropEvent{{root / "missing.jpg", root / "a.jpg"}}, context_);
  handle_window_event(DragEnterEvent{}, context_);
  handle_window_event(DragOverEvent{}, context_);
  handle_window_event(DragLeaveEvent{}, context_);
  EXPECT_TRUE(state_.granted_paths().snapshot().empty());
  EXPECT_FALSE(scope_.resolve(root / "a.jpg").has_value());
}

}  // namespace
}  // namespace lumivar::lib
