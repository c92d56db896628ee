/*
 * Checks how the Lightroom plugin bundled with the app is versioned, reported and installed into a
 * Modules folder. parse_plugin_version reads the VERSION table of an Info.lua.
 * compute_plugin_status compares the bundled version with the installed copy's. install_plugin
 * replaces the installed folder by way of a staging folder and a backup, and names each failed
 * step in its error. Renames go through a PluginFileOps object, so FailingRenames can fail chosen
 * moves and drive the rollback path. The last test runs the same work through the app's status,
 * install and reveal commands, both in process and as a separate program.
 */
#include "imaging/edit_bridge/lr_plugin.h"

#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "commands/ipc_path/ipc_path.h"
#include "lib/opener.h"
#include "support/run_program.h"
#include "support/small_volume.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::read_file;
using testing::write_file;
using State = PluginInstallState;

// Builds a minimal Info.lua holding the given fields; the doubled braces are fmt escapes for
// literal braces, so "major = 1" yields "return {\n  VERSION = { major = 1 },\n}\n".
std::string info_lua(std::string_view version) {
  return fmt::format("return {{\n  VERSION = {{ {} }},\n}}\n", version);
}

// Only the first table after "VERSION", "=" and "{" counts. VERSIONS and MY_VERSION_TEXT are
// passed over. A table that lacks revision gives no version even when a full one follows, and a
// key after the closing brace is not taken. A table without a closing brace still runs to the end
// of the text. When a key repeats, a value that is negative or overflows 32 bits gives way to a
// later one, and leading zeros read as decimal (007 is 7).
TEST(PluginVersionText, FirstVersionTableDecides) {
  struct Case {
    std::string text;
    std::optional<PluginVersion> version;
  };
  const Case cases[] = {
      {"VERSION = { major = 1, minor = 4, revision = 0 }", PluginVersion{1, 4, 0}},
      {"VERSION={major=007,minor=10,revision=2}", PluginVersion{7, 10, 2}},
      {"VERSION\t=\n{ major = 1, minor = 2, revision = 3",
       PluginVersion{1, 2, 3}},  // no closing brace
      {"VERSION = { major = -1, minor = 2, revision = 3, major = 4 }", PluginVersion{4, 2, 3}},
      {"VERSION = { major = 4294967296, major = 4294967295, minor = 0, revision = 0 }",
       PluginVersion{4294967295u, 0, 0}},
      {"VERSION = { xminor = 5, minor = 6, major = 1, revision = 0 }", PluginVersion{1, 5, 0}},
      {"VERSION = { minorBuild = 9, minor = 6, major = 1, revision = 0 }", PluginVersion{1, 6, 0}},
      {"-- VERSIONS: see below\nMY_VERSION_TEXT = 1\nVERSION = { major = 2, minor = 0, revision = "
       "1 }",
       PluginVersion{2, 0, 1}},
      {"VERSION = { major = 1, minor = 4 }\nVERSION = { major = 1, minor = 4, revision = 0 }",
       std::nullopt},
      {"VERSION = { major = 1, minor = 4 }, revision = 0", std::nullopt},
      {"no table here", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_plugin_version(c.text), c.version) << c.text;
  // Comparison is by number, field by field, so minor 10 ranks above minor 9 even though "10"
  // sorts before "9" as text.
  EXPECT_EQ((PluginVersion{1, 10, 0} <=> PluginVersion{1, 9, 7}), std::strong_ordering::greater);
  // text() joins the three fields with dots and adds no padding.
  EXPECT_EQ((PluginVersion{7, 0, 12}).text(), "7.0.12");
}

// Text that ends right after "VERSION", a key or its "=": whatever follows the view in memory
// (here the rest of a complete table) is never read.
TEST(PluginVersionText, NothingPastTheEndOfTheTextIsRead) {
  const std::string_view whole = "VERSION = { major = 1, minor = 2, revision = 3 }";
  // Cutting one past the start of "= 3" ends the view at "revision =" with no value. The 3 still
  // sits in memory right after the view, so a parser that read past size() would find a full
  // version.
  const std::string_view up_to_revision = whole.substr(0, whole.find("= 3") + 1);
  EXPECT_EQ(parse_plugin_version(up_to_revision), std::nullopt);
  // substr(0, 7) is exactly "VERSION", and the "major" lookup further down sees only the bare key
  // name.
  EXPECT_EQ(parse_plugin_version(whole.substr(0, 7)), std::nullopt);
  EXPECT_EQ(find_version_field(up_to_revision, "revision"), std::nullopt);
  EXPECT_EQ(find_version_field(std::string_view("major = 5").substr(0, 5), "major"), std::nullopt);
}

// Fixture: a bundled plugin source at 1.9.7 with a nested script and a symlink that points outside
// its tree. It also has a Modules folder that does not exist until something creates it. Both live
// in a fresh temporary folder.
class PluginFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(source_ / "Info.lua", info_lua("major = 1, minor = 9, revision = 7"));
    write_file(source_ / "scripts" / "deep" / "Tool.lua", "-- tool");
    fs::create_symlink("/etc/hostname", source_ / "link-to-outside");
  }
  // The installed plugin folder, followed by the staging and backup siblings that install_plugin
  // uses; after a finished install only the first may remain.
  fs::path target() const { return modules_ / "lumivar-edit-bridge.lrplugin"; }
  fs::path staging() const { return modules_ / ".lumivar-edit-bridge.staging"; }
  fs::path backup() const { return modules_ / ".lumivar-edit-bridge.old"; }
  std::expected<LightroomPluginStatus, lib::CommandError> status() {
    return compute_plugin_status(source_, modules_);
  }
  std::expected<LightroomPluginStatus, lib::CommandError> install(PluginFileOps& ops) {
    return install_plugin(source_, modules_, ops);
  }
  // Sorted so that whole listings compare exactly, which catches any staging or backup folder left
  // behind.
  std::vector<std::string> modules_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(modules_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  fs::path source_ = dir_ / "resources" / "lr-plugin" / "lumivar-edit-bridge";
  fs::path modules_ = dir_ / "data" / "Adobe" / "Lightroom" / "Modules";
  // Performs real renames; tests that inject failures pass a FailingRenames instead.
  PluginFileOps real_ops_;
};

TEST_F(PluginFolders, StatusStates) {
  // With no Modules folder, the status is Missing and has no installed version.
  const LightroomPluginStatus missing{State::Missing, "1.9.7", std::nullopt};
  EXPECT_EQ(status(), missing);
  EXPECT_FALSE(fs::exists(modules_));  // the status creates nothing
  // A plain file in the plugin's place is not an install, so the status stays Missing.
  write_file(target(), "a plain file");
  EXPECT_EQ(status(), missing);
  fs::remove(target());

  struct Case {
    std::string installed;
    LightroomPluginStatus status;
  };
  // The installed Info.lua is compared with 1.9.7 to decide Newer, Current or Outdated. A file
  // with no parseable version is Outdated with no installed version, so an install will replace
  // it. That includes the last case, a valid table followed by the escaped byte.
  const Case cases[] = {
      {info_lua("major = 1, minor = 10, revision = 0"), {State::Newer, "1.9.7", "1.10.0"}},
      {info_lua("major = 1, minor = 9, revision = 7"), {State::Current, "1.9.7", "1.9.7"}},
      {info_lua("major = 1, minor = 4, revision = 0"), {State::Outdated, "1.9.7", "1.4.0"}},
      {"return {}", {State::Outdated, "1.9.7", std::nullopt}},
      {"VERSION = { major = 1, minor = 9, revision = 7 } -- \xff",
       {State::Outdated, "1.9.7", std::nullopt}},
  };
  for (const Case& c : cases) {
    write_file(target() / "Info.lua", c.installed);
    EXPECT_EQ(status(), c.status) << c.installed;
  }
  // A plugin folder without an Info.lua also counts as Outdated, not Missing.
  fs::remove(target() / "Info.lua");
  EXPECT_EQ(status(), (LightroomPluginStatus{State::Outdated, "1.9.7", std::nullopt}));

  // Without a bundled version there is nothing to compare, so this is an error and not a state. A
  // bundled Info.lua that cannot be read names its I/O error kind in parentheses.
  write_file(source_ / "Info.lua", "return {}");
  const auto unparsable = status();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().code, lib::CommandErrorCode::RuntimeComponentMissing);
  EXPECT_EQ(unparsable.error().message,
            "lightroom plugin: bundled plugin has no parseable version");
  fs::remove(source_ / "Info.lua");
  EXPECT_EQ(status().error().message, "lightroom plugin: bundled plugin is unreadable (NotFound)");
}

TEST_F(PluginFolders, InstallIntoNothingThenUpgradeOverAnyOlderCopy) {
  const auto first = install(real_ops_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (LightroomPluginStatus{State::Current, "1.9.7", "1.9.7"}));
  EXPECT_EQ(read_file(target() / "scripts" / "deep" / "Tool.lua"), "-- tool");
  // The symlink in the source is not carried over, so the installed plugin holds no link leading
  // out of its own tree.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "link-to-outside")));
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});

  // An older copy with a file of its own, plus leftovers of an earlier crash: all replaced.
  write_file(target() / "Info.lua", info_lua("major = 1, minor = 0, revision = 0"));
  write_file(target() / "obsolete.lua", "-- old");
  write_file(modules_ / ".lumivar-edit-bridge.staging" / "half", "x");
  // The upgrade replaces the whole folder, so obsolete.lua is gone, and the stale staging folder
  // with its half file is cleared away.
  ASSERT_EQ(install(real_ops_), (LightroomPluginStatus{State::Current, "1.9.7", "1.9.7"}));
  EXPECT_FALSE(fs::exists(target() / "obsolete.lua"));
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});

  // A plain file in the plugin's place counts as a previous install.
  fs::remove_all(target());
  write_file(target(), "stray");
  // The plain file at the target path is replaced by the plugin directory.
  ASSERT_EQ(install(real_ops_), (LightroomPluginStatus{State::Current, "1.9.7", "1.9.7"}));
  EXPECT_TRUE(fs::is_directory(target()));
}

TEST_F(PluginFolders, ConcurrentInstallsRunOneAfterTheOther) {
  // Twenty 4 KiB scripts make each copy take longer, which widens the window in which the four
  // installs overlap.
  for (int i = 0; i < 20; ++i)
    write_file(source_ / "scripts" / fmt::format("part{}.lua", i), std::string(4096, 'x'));
  std::vector<std::expected<LightroomPluginStatus, lib::CommandError>> results(4);
  std::vector<std::thread> installs;
  // Each thread writes only its own slot. results is sized before any thread starts, so no
  // reallocation happens under them.
  for (auto& result : results) installs.emplace_back([&] { result = install(real_ops_); });
  for (auto& t : installs) t.join();
  for (const auto& result : results)
    EXPECT_EQ(result, (LightroomPluginStatus{State::Current, "1.9.7", "1.9.7"}));
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});
}

// A backup left by an interrupted install is recovered before the new install runs; once the
// install is done no backup remains.
TEST_F(PluginFolders, BackupOfAnInterruptedInstallIsRestoredFirst) {
  write_file(modules_ / ".lumivar-edit-bridge.old" / "Info.lua",
             info_lua("major = 0, minor = 1, revision = 0"));
  ASSERT_EQ(install(real_ops_), (LightroomPluginStatus{State::Current, "1.9.7", "1.9.7"}));
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});
}

// Fails the renames of the paths in `fail_from` with "permission denied".
class FailingRenames : public PluginFileOps {
 public:
  // Source paths whose rename fails; a rename whose from path matches exactly returns permission
  // denied, and any other goes to the real rename.
  std::vector<fs::path> fail_from;
  std::expected<void, std::error_code> rename(const fs::path& from, const fs::path& to) override {
    if (std::find(fail_from.begin(), fail_from.end(), from) != fail_from.end()) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return PluginFileOps::rename(from, to);
  }
};

TEST_F(PluginFolders, FailedSwapIsRolledBack) {
  const std::string old_info = info_lua("major = 1, minor = 0, revision = 0");
  write_file(target() / "Info.lua", old_info);

  FailingRenames into_place;
  // The move of staging into place comes after the old copy has been moved aside. When it fails,
  // the old copy is moved back and staging is removed, so only the plugin folder with its old
  // Info.lua remains.
  into_place.fail_from = {staging()};
  const auto first_try = install(into_place);
  ASSERT_FALSE(first_try);
  EXPECT_EQ(first_try.error().code, lib::CommandErrorCode::FileSystem);
  EXPECT_EQ(first_try.error().message,
            "lightroom plugin: move staged plugin into place: PermissionDenied");
  EXPECT_EQ(read_file(target() / "Info.lua"), old_info);  // moved back
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});

  FailingRenames aside;
  // When the first move fails, the old copy stays where it was and nothing else appears in
  // Modules.
  aside.fail_from = {target()};
  EXPECT_EQ(install(aside).error().message,
            "lightroom plugin: move previous install aside: PermissionDenied");
  EXPECT_EQ(read_file(target() / "Info.lua"), old_info);
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});
}

TEST_F(PluginFolders, FailedRollbackLeavesTheBackupForTheNextInstall) {
  write_file(target() / "Info.lua", info_lua("major = 1, minor = 0, revision = 0"));
  FailingRenames nothing_into_place;
  // Also the move back fails: the old copy waits as the backup.
  nothing_into_place.fail_from = {staging(), backup()};
  // Staging cannot move in and the old copy cannot move back. Modules then holds only the backup,
  // and the status sees no plugin.
  ASSERT_FALSE(install(nothing_into_place));
  EXPECT_EQ(modules_entries(), std::vector<std::string>{".lumivar-edit-bridge.old"});
  EXPECT_EQ(status()->state, State::Missing);

  // Recovery itself can fail too, leaving everything as it was.
  EXPECT_EQ(install(nothing_into_place).error().message,
            "lightroom plugin: recover previous install: PermissionDenied");
  EXPECT_EQ(modules_entries(), std::vector<std::string>{".lumivar-edit-bridge.old"});

  // With real renames the backup is recovered first and then upgraded.
  ASSERT_EQ(install(real_ops_), (LightroomPluginStatus{State::Current, "1.9.7", "1.9.7"}));
  EXPECT_EQ(modules_entries(), std::vector<std::string>{"lumivar-edit-bridge.lrplugin"});
}

TEST_F(PluginFolders, SourceWithoutVersionTouchesNothing) {
  write_file(source_ / "Info.lua", "return {}");
  const auto refused = install(real_ops_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, lib::CommandErrorCode::RuntimeComponentMissing);
  // The bundled version is checked before any file work, so Modules is never even created.
  EXPECT_FALSE(fs::exists(modules_));
}

// A plugin copy onto a volume that fills up part-way names a full disk, and installs nothing.
TEST_F(PluginFolders, FullVolumeIsReportedAsStorageFull) {
  // Gives a 64 KiB volume or a reason to skip. An empty path with no reason ends the test without
  // any checks.
  const auto volume = testing::small_volume_for_test(64 * 1024);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  // 200 KiB cannot fit in 64 KiB, so the copy to staging fails part-way.
  write_file(source_ / "scripts" / "Large.lua", std::string(200 * 1024, '-'));
  // Reassigned after SetUp, so target() now points onto the small volume.
  modules_ = *volume.path / "Modules";
  const auto failed = install(real_ops_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "lightroom plugin: copy to staging: StorageFull");
  EXPECT_FALSE(fs::exists(target()));
}

// Records each revealed path and succeeds on every other call, so reveal can be checked without
// opening a window.
class RecordingOpener : public lib::Opener {
 public:
  std::vector<fs::path> revealed;
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> open_directory(const fs::path&) override { return {}; }
  std::expected<void, std::string> reveal_item(const fs::path& path) override {
    revealed.push_back(path);
    return {};
  }
};

// The commands work on the bundled plugin among the test programs' resource files and on the
// Modules folder below this test process's data home.
TEST(PluginCommands, StatusInstallAndReveal) {
  testing::BridgeApp app;
  auto modules = lightroom_modules_dir();
  ASSERT_TRUE(modules);
  EXPECT_TRUE(commands::ipc_path::is_path_under(*modules, testing::test_home())) << *modules;
  EXPECT_TRUE(modules->string().ends_with("/Adobe/Lightroom/Modules")) << *modules;
  // Removed so the first status is Missing whatever an earlier run left behind.
  fs::remove_all(*modules);
  // The expected version is read from the bundled folder, so the test still holds when that
  // version changes.
  const auto bundled = read_bundled_plugin_version(*bundled_plugin_dir());
  ASSERT_TRUE(bundled) << bundled.error().message;
  const std::string version = bundled->text();

  EXPECT_EQ(
      Json::parse(app.invoke("get_lightroom_plugin_status", Json::object()).body),
      (Json{{"state", "missing"}, {"bundledVersion", version}, {"installedVersion", nullptr}}));
  // With no Opener managed in the app context, reveal fails with the framework's message for
  // unmanaged state.
  EXPECT_EQ(app.invoke("reveal_lightroom_plugin", Json::object()).body,
            "state not managed for field `state` on command `reveal_lightroom_plugin`");

  auto opener = std::make_unique<RecordingOpener>();
  RecordingOpener* recorded = opener.get();
  app.context().manage<lib::Opener>(std::move(opener));
  // Before any install, reveal creates the Modules folder and reveals that folder.
  EXPECT_EQ(app.invoke("reveal_lightroom_plugin", Json::object()).body, "null");
  EXPECT_TRUE(fs::is_directory(*modules));

  const auto installed = app.invoke("install_lightroom_plugin", Json::object());
  EXPECT_EQ(installed.body,
            fmt::format(R"({{"state":"current","bundledVersion":"{0}","installedVersion":"{0}"}})",
                        version));
  EXPECT_EQ(app.invoke("reveal_lightroom_plugin", Json::object()).body, "null");
  // Runs the command as a separate program on the same app data, so the installed state is read
  // back from disk.
  const auto driven = testing::invoke_command(app.app_data(), "get_lightroom_plugin_status");
  EXPECT_EQ(driven.exit_code, 0) << driven.err;
  EXPECT_EQ(Json::parse(driven.out)["state"], "current");
  // The first reveal shows the Modules folder and the one after the install shows the plugin
  // folder itself, both canonicalised.
  EXPECT_EQ(recorded->revealed,
            (std::vector<fs::path>{fs::canonical(*modules),
                                   fs::canonical(*modules / "lumivar-edit-bridge.lrplugin")}));
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
