/*
 * Tests the three picker commands with a scripted dialog fake and a recording asset scope
 * installed in the command context. Each test queues the dialog's answer before invoking.
 * pick_folder and pick_files answer the chosen paths as the dialog gave them, while the grant
 * recorded in the app state and passed to the scope uses the canonical form. pick_configured_root
 * also records the folder in the trusted roots file under app data. A dialog with no queued answer
 * makes a command fail with an internal error.
 */
#include "commands/pick_files/pick_files.h"

#include <gtest/gtest.h>

#include "commands/app_command_fixture.h"
#include "commands/ipc_path/ipc_path.h"
#include "commands/scripted_dialogs.h"

namespace lumivar::commands::pick_files {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::AppCommandTest;
using lumivar::testing::json_text;
using lumivar::testing::ScriptedDialogs;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// Accepts both kinds of grant and logs them in call order, so tests can check which form of each
// path reached the scope.
class RecordingScope final : public ipc_path::AssetScope {
 public:
  std::expected<void, std::string> allow_directory(const fs::path& dir) override {
    allowed.push_back("dir " + dir.string());
    return {};
  }
  std::expected<void, std::string> allow_file(const fs::path& file) override {
    allowed.push_back("file " + file.string());
    return {};
  }
  std::vector<std::string> allowed;
};

class PickerCommands : public AppCommandTest {
 protected:
  PickerCommands() {
    auto dialogs = std::make_unique<ScriptedDialogs>();
    dialogs_ = dialogs.get();
    // The raw pointer is taken before ownership moves into the context, so tests can still queue
    // answers and read the calls.
    context_.manage<lib::NativeDialogs>(std::move(dialogs));
    // The scope is a fixture member, so the context gets its address rather than ownership.
    context_.set_asset_scope(&scope_);
  }
  std::vector<fs::path> granted() const { return state_.granted_paths().snapshot(); }

  ScriptedDialogs* dialogs_ = nullptr;
  RecordingScope scope_;
  TempDir outside_;
};

TEST_F(PickerCommands, CancelledDialogsAnswerNullAndChangeNothing) {
  // Each command answers null on cancel and leaves no grant, no scope call and no trusted roots
  // file.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"pick_folder", "{}"},
           {"pick_files", R"({"title":"Photos","extensions":[]})"},
           {"pick_configured_root", R"({"kind":"staging"})"}}) {
    dialogs_->cancel();
    EXPECT_EQ(result(command, args), "null") << command;
  }
  EXPECT_TRUE(granted().empty());
  EXPECT_TRUE(scope_.allowed.empty());
  EXPECT_FALSE(fs::exists(app_data() / "trusted-roots.v1"));
}

TEST_F(PickerCommands, PickFolderGrantsTheCanonicalFolderAndAnswersTheDialogsText) {
  fs::create_directories(outside_ / "card/DCIM");
  fs::create_directory_symlink(outside_ / "card", outside_ / "card-link");
  const std::string as_chosen = (outside_ / "card-link/DCIM/").string();
  dialogs_->answer_path(as_chosen);
  // The answer is the dialog's text as given, symlink and trailing slash included, even though the
  // grant is for the resolved DCIM folder.
  EXPECT_EQ(result("pick_folder", R"({"title":"Choose the card"})"), json_text(as_chosen));
  dialogs_->answer_path(outside_ / "card/DCIM");
  EXPECT_EQ(result("pick_folder", R"({"title":null})"),
            json_text((outside_ / "card/DCIM").string()));
  const fs::path canonical = fs::canonical(outside_ / "card/DCIM");
  // Both picks resolve to the same folder, so the state holds one grant, while the scope was told
  // twice.
  EXPECT_EQ(granted(), std::vector<fs::path>{canonical});
  EXPECT_EQ(scope_.allowed, std::vector<std::string>(2, "dir " + canonical.string()));
  EXPECT_EQ(dialogs_->calls()[0].text, "Choose the card");
  // A null title reaches the dialog as no text at all.
  EXPECT_EQ(dialogs_->calls()[1].text, std::nullopt);
  // A later general check of the answered text finds the grant.
  EXPECT_TRUE(ipc_path::ensure_path_allowed(context_, as_chosen).has_value());
}

TEST_F(PickerCommands, PickFilesOffersOneFilterPerExtensionAndAnswersEveryChosenFile) {
  write_file(outside_ / "a.jpg", "");
  write_file(outside_ / "b.CR3", "");
  // The answer mixes a local file, an entry with only a URL, a file that does not exist and
  // another local file. Every entry that has a path is answered, in dialog order, including the
  // missing one; the URL-only entry is left out.
  dialogs_->answer(std::vector<lib::ChosenEntry>{{outside_ / "b.CR3", ""},
                                                 {std::nullopt, "sftp://host/remote.jpg"},
                                                 {outside_ / "gone.jpg", ""},
                                                 {outside_ / "a.jpg", ""}});
  EXPECT_EQ(result("pick_files", R"({"title":"Photos","extensions":["jpg","cr3"]})"),
            "[" + json_text((outside_ / "b.CR3").string()) + "," +
                json_text((outside_ / "gone.jpg").string()) + "," +
                json_text((outside_ / "a.jpg").string()) + "]");
  const auto call = dialogs_->calls().at(0);
  // Each extension gets its own filter, named by the extension in upper case.
  ASSERT_EQ(call.filters.size(), 2u);
  EXPECT_EQ(call.filters[0].name, "JPG");
  EXPECT_EQ(call.filters[0].extensions, std::vector<std::string>{"jpg"});
  EXPECT_EQ(call.filters[1].name, "CR3");
  // The file that does not resolve is answered but not granted.
  EXPECT_EQ(granted(), (std::vector<fs::path>{fs::canonical(outside_ / "b.CR3"),
                                              fs::canonical(outside_ / "a.jpg")}));
  // The first scope call is a file grant for b.CR3, the first file chosen.
  EXPECT_EQ(scope_.allowed[0], "file " + fs::canonical(outside_ / "b.CR3").string());

  dialogs_->cancel();
  EXPECT_EQ(result("pick_files", R"({"title":"Photos","extensions":[]})"), "null");
  EXPECT_TRUE(dialogs_->calls().at(1).filters.empty());
  // The title field is required: leaving it out rejects the args.
  EXPECT_EQ(invoke("pick_files", R"({"extensions":[]})").kind,
            lib::CommandAnswer::Kind::RejectedWithText);
}

TEST_F(PickerCommands, PickConfiguredRootRecordsAndGrantsTheCanonicalFolder) {
  fs::create_directories(outside_ / "Outbox");
  fs::create_directory_symlink(outside_ / "Outbox", outside_ / "outbox-link");
  dialogs_->answer_path(outside_ / "outbox-link");
  const fs::path canonical = fs::canonical(outside_ / "Outbox");
  // Unlike pick_folder, this answers the canonical path rather than the dialog's text, and the
  // trusted roots file records it under the kind given.
  EXPECT_EQ(result("pick_configured_root", R"({"kind":"editorOutbox","title":"Outbox"})"),
            json_text(canonical.string()));
  EXPECT_EQ(configured_roots::load_trusted_roots(app_data()),
            (std::vector<configured_roots::TrustedRoot>{
                {configured_roots::ConfiguredRootKind::EditorOutbox, canonical}}));
  EXPECT_EQ(granted(), std::vector<fs::path>{canonical});

  fs::create_directories(outside_ / "line\nbreak");
  write_file(outside_ / "file.txt", "");
  // A folder name with a line break, a plain file and a missing path are each refused with a
  // file_system error and grant nothing, so the grant count stays at one.
  const struct {
    fs::path chosen;
    std::string message;
  } refusals[] = {{outside_ / "line\nbreak", "Folder name is not supported"},
                  {outside_ / "file.txt", "Path is not a folder"},
                  {outside_ / "missing", "Cannot resolve path"}};
  for (const auto& r : refusals) {
    dialogs_->answer_path(r.chosen);
    EXPECT_EQ(result("pick_configured_root", R"({"kind":"staging"})"),
              R"(FAILED {"code":"file_system","message":")" + r.message + R"("})");
  }
  EXPECT_EQ(granted().size(), 1u);
  // Kind names are case-sensitive: Staging is rejected as args.
  EXPECT_EQ(invoke("pick_configured_root", R"({"kind":"Staging"})").kind,
            lib::CommandAnswer::Kind::RejectedWithText);
}

TEST_F(PickerCommands, AnUnansweredDialogIsAnInternalError) {
  // With no answer queued, the fake's channel is closed, and each command reports that as an
  // internal error carrying the channel's text.
  EXPECT_EQ(result("pick_folder"),
            R"(FAILED {"code":"internal","message":"file dialog channel closed: channel closed"})");
  EXPECT_EQ(result("pick_files", R"({"title":"t","extensions":["jpg"]})"),
            R"(FAILED {"code":"internal","message":"file dialog channel closed: channel closed"})");
}

}  // namespace
}  // namespace lumivar::commands::pick_files
