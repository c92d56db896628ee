// The app-wide commands through the command driver, as a shell script would run them.
#include "commands/app_wide_commands.h"

#include <gtest/gtest.h>

#include "lib/command_table.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::testing {
namespace {

namespace fs = std::filesystem;

// Builds the driver command line in this order: the app data folder, one "--dialog" pair per
// answer, then the command name and its JSON argument text. Each answer is the JSON that the next
// dialog returns. With no answers, the dialog channel reports itself closed.
ProgramResult invoke_with_dialogs(const fs::path& app_data, const std::vector<std::string>& answers,
                                  const std::string& command, const std::string& args) {
  std::vector<std::string> argv = {lumivar_invoke_path().string(), "--app-data", app_data.string()};
  for (const auto& answer : answers) {
    argv.push_back("--dialog");
    argv.push_back(answer);
  }
  argv.push_back(command);
  argv.push_back(args);
  return run_program(argv);
}

// JSON-encodes a path as a quoted string literal, the same form in which the driver prints path
// results.
std::string quoted(const fs::path& path) { return json::dump_compact(json::Json(path.string())); }

TEST(AppWideCommands, EveryCommandIsRegisteredWithItsMode) {
  // Every listed command must be in the table with the given mode. The dialog and save commands
  // run as Task and the others as Blocking.
  const lib::CommandRegistry table = lib::build_command_table();
  const std::pair<std::string, lib::CommandMode> expected[] = {
      {"get_staging_root_override", lib::CommandMode::Blocking},
      {"set_staging_root_override", lib::CommandMode::Blocking},
      {"get_google_calendar_selections", lib::CommandMode::Blocking},
      {"set_google_calendar_selection", lib::CommandMode::Blocking},
      {"get_google_calendar_mirror_target", lib::CommandMode::Blocking},
      {"set_google_calendar_mirror_target", lib::CommandMode::Blocking},
      {"get_google_calendar_mirror_enabled", lib::CommandMode::Blocking},
      {"set_google_calendar_mirror_enabled", lib::CommandMode::Blocking},
      {"pending_oauth_count", lib::CommandMode::Blocking},
      {"pending_oauth_take", lib::CommandMode::Blocking},
      {"pending_oauth_write", lib::CommandMode::Blocking},
      {"pick_folder", lib::CommandMode::Task},
      {"pick_files", lib::CommandMode::Task},
      {"pick_configured_root", lib::CommandMode::Task},
      {"save_text_to_disk", lib::CommandMode::Task},
      {"save_url_to_disk", lib::CommandMode::Task},
      {"scan_directory", lib::CommandMode::Blocking},
      {"export_logs", lib::CommandMode::Blocking},
      {"open_folder", lib::CommandMode::Blocking},
      {"log_event", lib::CommandMode::Blocking},
  };
  for (const auto& [name, mode] : expected) {
    const lib::RegisteredCommand* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, mode) << name;
  }
}

TEST(AppWideCommands, DialogsAndTheOpenerThroughTheDriver) {
  TempDir app_data;
  TempDir outside;
  fs::create_directories(outside / "card");
  const ProgramResult picked =
      invoke_with_dialogs(app_data.path(), {quoted(outside / "card")}, "pick_folder", "{}");
  EXPECT_EQ(picked.exit_code, 0);
  EXPECT_EQ(picked.out, quoted(outside / "card") + "\n");
  EXPECT_EQ(invoke_with_dialogs(app_data.path(), {"null"}, "pick_files",
                                R"({"title":"t","extensions":["jpg"]})")
                .out,
            "null\n");
  // With no answer scripted, the channel failure becomes an internal error, and the driver prints
  // it on stdout as a JSON object.
  EXPECT_EQ(invoke_with_dialogs(app_data.path(), {}, "pick_folder", "{}").out,
            R"({"code":"internal","message":"file dialog channel closed: channel closed"})"
            "\n");
  const ProgramResult root =
      invoke_with_dialogs(app_data.path(), {quoted(outside / "card")}, "pick_configured_root",
                          R"({"kind":"editorInbox"})");
  // Unlike pick_folder, pick_configured_root answers the canonical path and records it in
  // trusted-roots.v1 in the app data folder.
  EXPECT_EQ(root.out, quoted(fs::canonical(outside / "card")) + "\n");
  EXPECT_TRUE(fs::exists(app_data / "trusted-roots.v1"));

  const ProgramResult saved =
      invoke_with_dialogs(app_data.path(), {quoted(outside / "export")}, "save_text_to_disk",
                          R"({"contents":"a,b","suggestedFilename":"x.csv","extension":"csv"})");
  // The dialog answer has no extension, so ".csv" is appended before writing, and the result
  // carries the final path.
  EXPECT_EQ(saved.out, R"({"status":"saved","path":)" + quoted(outside / "export.csv") + "}\n");
  EXPECT_EQ(read_file(outside / "export.csv"), "a,b");

  fs::create_directories(app_data / "staging");
  // invoke_command passes no dialog answers. The default staging folder in app data counts as an
  // allowed root for open_folder.
  const ProgramResult opened = invoke_command(app_data.path(), "open_folder",
                                              R"({"path":)" + quoted(app_data / "staging") + "}");
  EXPECT_EQ(opened.out, "null\n");
  // The opener request appears as one JSON line on stderr naming the action and the canonical
  // target.
  EXPECT_EQ(opened.err, R"({"opener":"open_directory","target":)" +
                            quoted(fs::canonical(app_data / "staging")) + "}\n");
  const ProgramResult refused = invoke_command(app_data.path(), "open_folder",
                                               R"({"path":)" + quoted(outside / "card") + "}");
  EXPECT_EQ(refused.out,
            R"({"code":"path_not_allowed","message":"Path is not under an allowed root"})"
            "\n");
  // A refused path reaches no opener, so stderr stays empty.
  EXPECT_EQ(refused.err, "");
}

TEST(AppWideCommands, FilesAndLogsThroughTheDriver) {
  TempDir app_data;
  write_file(app_data / "card/IMG_1.CR2", "raw");
  // The extension is lowercased ("CR2" becomes "cr2"), and the raw file counts as both an image
  // and a capture, giving counts of 1 each.
  EXPECT_EQ(
      invoke_command(app_data.path(), "scan_directory",
                     R"({"path":)" + quoted(app_data / "card") + "}")
          .out,
      R"({"files":[{"name":"IMG_1.CR2","path":)" +
          quoted(fs::canonical(app_data / "card/IMG_1.CR2")) +
          R"(,"extension":"cr2","size_bytes":3,"is_image":true,"is_capture":true}],"total_count":1,"image_count":1,"capture_count":1})"
          "\n");
  write_file(app_data / "logs/lumivar-photographer.log", "x\n");
  const ProgramResult exported = invoke_command(app_data.path(), "export_logs");
  EXPECT_EQ(exported.exit_code, 0);
  // The archive goes to the Desktop in the test home folder, not to the app data folder.
  EXPECT_EQ(exported.out, quoted(test_home() / "Desktop/lumivar-logs.zip") + "\n");
  // log_event takes level, target and message as the "args" array and answers null.
  EXPECT_EQ(invoke_command(app_data.path(), "log_event", R"({"args":["info","ui","hello"]})").out,
            "null\n");
}

}  // namespace
}  // namespace lumivar::testing
