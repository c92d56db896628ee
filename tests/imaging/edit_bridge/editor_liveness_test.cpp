/*
 * Tests the editor-liveness side of the edit bridge. Cases cover decoding the heartbeat file read
 * from the outbox, the commands that read it and report default roots, finding the editor program
 * on PATH, spotting it among processes, and launching it. The program and launch tests run real
 * shell scripts and change PATH or the working folder, restoring both before their assertions.
 */
#include "imaging/edit_bridge/editor_liveness.h"

#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "build_settings.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::write_file;
using Kind = lib::CommandAnswer::Kind;

TEST(EditorHeartbeat, Decoding) {
  struct Case {
    std::string text;
    std::optional<EditorHeartbeat> heartbeat;
  };
  // A heartbeat is either an object with a required integer ts, optional integer counters and an
  // optional string or null pluginVersion, or a positional array in the same order. Counters
  // default to 0 and extra object keys are ignored. Refused inputs include quoted, fractional or
  // exponent integers, values past the int64 range, a missing ts, a null counter, a non-string
  // version, duplicate keys, trailing text, leading extra bytes, a bare number and arrays that are
  // empty or too long.
  const Case cases[] = {
      {R"({"ts":5})", EditorHeartbeat{5, 0, 0, 0, std::nullopt}},
      {R"({"ts":-1,"generation":2,"ticks":3,"imports":4,"pluginVersion":"1.0.0","other":[{}]})",
       EditorHeartbeat{-1, 2, 3, 4, "1.0.0"}},
      {R"({"ts":9223372036854775807,"pluginVersion":null})",
       EditorHeartbeat{9223372036854775807, 0, 0, 0, std::nullopt}},
      {R"([7,1])", EditorHeartbeat{7, 1, 0, 0, std::nullopt}},
      {R"([7,1,2,3,"v"])", EditorHeartbeat{7, 1, 2, 3, "v"}},
      {R"([7,1,2,3,"v",0])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"ts":"5"})", std::nullopt},
      {R"({"ts":5.0})", std::nullopt},
      {R"({"ts":1e3})", std::nullopt},
      {R"({"ts":9223372036854775808})", std::nullopt},
      {R"({"generation":1})", std::nullopt},
      {R"({"ts":5,"ticks":null})", std::nullopt},
      {R"({"ts":5,"pluginVersion":1})", std::nullopt},
      {R"({"ts":5,"ticks":1,"ticks":2})", std::nullopt},
      {R"({"ts":5} x)", std::nullopt},
      {"\xef\xbb\xbf{\"ts\":5}", std::nullopt},
      {"5", std::nullopt},
  };
  // The text is streamed with each failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(parse_editor_heartbeat(c.text), c.heartbeat) << c.text;
}

TEST(EditorHeartbeat, CommandReadsTheOutboxRootOrAnswersNull) {
  testing::BridgeApp app;
  const fs::path outbox = app.outbox_root();
  const auto read = [&](const fs::path& root) {
    return app.invoke("read_editor_heartbeat", Json{{"outboxRoot", root.string()}});
  };
  // Before any heartbeat exists the answer is null, not an error.
  EXPECT_EQ(read(outbox).body, "null");
  write_file(outbox / ".lumivar-heartbeat.json", R"({"ts":5})");
  EXPECT_EQ(read(outbox).body,
            R"({"ts":5,"generation":0,"ticks":0,"imports":0,"pluginVersion":null})");
  write_file(app.scratch() / ".lumivar-heartbeat.json", R"({"ts":5})");
  EXPECT_EQ(read(app.scratch()).body, "null");  // not an allowed root: no error either
  // A missing outboxRoot argument is rejected with text.
  EXPECT_EQ(app.invoke("read_editor_heartbeat", Json::object()).kind, Kind::RejectedWithText);
}

TEST(DefaultRoots, AreCreatedAndAnsweredTheSameEachTime) {
  testing::BridgeApp app;
  const std::string expected =
      Json{{"outboxRoot", (app.app_data() / "edit-bridge" / "outbox").string()},
           {"inboxRoot", (app.app_data() / "edit-bridge" / "inbox").string()}}
          .dump();
  // Json sorts keys; the answer keeps outboxRoot first.
  const std::string answer = app.invoke("get_default_edit_bridge_roots", Json::object()).body;
  EXPECT_EQ(Json::parse(answer), Json::parse(expected));
  EXPECT_TRUE(answer.starts_with(R"({"outboxRoot":)"));
  EXPECT_TRUE(fs::is_directory(app.app_data() / "edit-bridge" / "inbox"));
  // A second call answers the same bytes, now that the folders already exist.
  EXPECT_EQ(app.invoke("get_default_edit_bridge_roots", Json::object()).body, answer);
}

void write_executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  // Gives owner rwx and group read/execute. Files written by write_file alone stay non-executable,
  // like plain/editor below.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(EditorProgram, IsLookedUpInAbsoluteFoldersOfPathOnly) {
  testing::TempDir dir;
  write_executable(dir / "abs" / "editor", "#!/bin/sh\n");
  write_executable(dir / "rel" / "editor", "#!/bin/sh\n");
  write_file(dir / "plain" / "editor", "not executable");
  fs::create_directories(dir / "rel" / "sub");
  const fs::path here = fs::current_path();
  // Relative PATH entries would resolve against this folder, so entering it shows they are skipped
  // even when they would find the program.
  fs::current_path(dir.path());
  const std::string abs = (dir / "abs").string();
  const std::string plain = (dir / "plain").string();
  // The relative and empty entries are skipped, and plain holds a non-executable file, so the
  // absolute abs folder wins.
  EXPECT_EQ(find_program_on_path("editor", "rel::" + plain + ":" + abs), dir / "abs" / "editor");
  // rel/editor is executable from here, yet only relative and empty entries plus plain are listed,
  // so nothing is found.
  EXPECT_EQ(find_program_on_path("editor", ":rel:./rel:" + plain), std::nullopt);
  EXPECT_EQ(find_program_on_path("sub/../editor", abs),
            std::nullopt);  // no relative path with a folder
  // An absolute program path is taken as it is, even with an empty PATH.
  EXPECT_EQ(find_program_on_path((dir / "abs" / "editor").string(), ""), dir / "abs" / "editor");
  EXPECT_EQ(find_program_on_path("", abs), std::nullopt);
  // Restoring the process-wide working folder is not guarded by an ASSERT, so it always runs.
  fs::current_path(here);
}

TEST(EditorProgram, IsRunningLooksAtProcessNamesOnly) {
  testing::TempDir proc;
  write_file(proc / "1" / "comm", "bash\n");
  write_file(proc / "2" / "comm", "sh\n");
  // Process 2 names the editor only in its command line and working-folder link, and neither is
  // looked at.
  write_file(proc / "2" / "cmdline", std::string("sh\0/opt/lightroom/run\0", 22));
  fs::create_directory_symlink("/opt/lightroom", proc / "2" / "cwd");
  write_file(proc / "self" / "comm", "lightroom\n");  // not a process folder
  EXPECT_FALSE(is_editor_running_for_testing(proc.path()));
  fs::create_directories(proc / "3");
  // A process whose exe link points at a program with the editor's name counts as running.
  fs::create_symlink("/opt/Adobe/Lightroom.exe", proc / "3" / "exe");
  EXPECT_TRUE(is_editor_running_for_testing(proc.path()));
  fs::remove(proc / "3" / "exe");
  // Matching ignores case and finds the name inside a longer process name.
  write_file(proc / "4" / "comm", "MyLIGHTROOMHelp\n");
  EXPECT_TRUE(is_editor_running_for_testing(proc.path()));
}

// A stand-in editor found on PATH: started, seen running, then ended by the test.
TEST(EditorProgram, LaunchStartsTheEditorFoundOnPath) {
  testing::BridgeApp app;
  const fs::path bin = app.scratch() / "bin";
  const fs::path pid_file = app.scratch() / "editor.pid";
  // It lets go of the test's output at once (a runner waits for those to close) and ends its
  // own child when it is told to end.
  write_executable(bin / LUMIVAR_EDITOR_PROGRAM,
                   "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\ntrap 'kill $child; exit 0' "
                   "TERM\nsleep 60 &\nchild=$!\n"
                   "echo $$ > \"" +
                       pid_file.string() + ".tmp\"\nmv \"" + pid_file.string() + ".tmp\" \"" +
                       pid_file.string() + "\"\nwait\n");
  // PATH changes only around the launch. Its relative and empty entries precede bin, so the script
  // is found in bin.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", ("relative-dir::" + bin.string() + ":/usr/bin:/bin").c_str(), 1);
  const auto launched = app.invoke("launch_lightroom", Json::object());
  // PATH is restored before any assertion, so a failure can't leave it changed for later tests.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(launched.kind, Kind::Resolved) << launched.body;
  // The command answers null once the program is started, without waiting for it to finish.
  EXPECT_EQ(launched.body, "null");

  // The editor keeps running after the command has answered; wait for it to say who it is.
  std::string pid;
  // Polls up to 1000 times at 10 ms, about ten seconds. The script writes its pid to .tmp and
  // renames it, so any non-empty read is the whole pid.
  for (int i = 0; i < 1000 && pid.empty(); ++i) {
    pid = testing::read_file(pid_file);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  // The real process table is checked, and the script carries the editor's program name.
  EXPECT_EQ(app.invoke("is_lightroom_running", Json::object()).body, "true");
  // SIGTERM runs the script's trap, which kills its sleep child and exits.
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM), 0);
}

TEST(EditorProgram, LaunchFailures) {
  testing::BridgeApp app;
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path bin = app.scratch() / "bin";
  fs::create_directories(bin);
  // A stand-in reachable only through a relative PATH entry is not started.
  write_executable(app.scratch() / "rel" / LUMIVAR_EDITOR_PROGRAM, "#!/bin/sh\ntouch started\n");
  const fs::path here = fs::current_path();
  // The working folder becomes scratch, so the PATH entry rel would point at the script.
  fs::current_path(app.scratch());
  setenv("PATH", ("rel::" + bin.string()).c_str(), 1);
  // bin is still empty and relative entries are skipped, so the program is not found.
  const auto missing = app.invoke("launch_lightroom", Json::object());
  fs::current_path(here);
  setenv("PATH", bin.string().c_str(), 1);
  // An executable whose interpreter does not exist cannot be started.
  write_executable(bin / LUMIVAR_EDITOR_PROGRAM, "#!/nonexistent/interpreter\n");
  // The program is found this time, but starting it fails, so the answer carries the system's
  // error text.
  const auto broken = app.invoke("launch_lightroom", Json::object());
  setenv("PATH", saved_path.c_str(), 1);
  // A program that can't be found gets a generic ask-to-open-manually message. A failed start gets
  // the error text of the launch.
  EXPECT_EQ(
      missing.body,
      R"({"code":"editor_launch_failed","message":"Could not open Lightroom automatically. Please open it manually."})");
  EXPECT_FALSE(fs::exists(app.scratch() / "started"));
  EXPECT_EQ(
      broken.body,
      R"x({"code":"editor_launch_failed","message":"Could not start Lightroom: No such file or directory (os error 2)"})x");
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
