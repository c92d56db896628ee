/*
 * Tests the program's logging. format_log_line writes a bracketed UTC date, time, target and level
 * before the message and redacts the home folder. filter_log_target drops noisy window and web
 * view library targets, and write and its level helpers drop records below Info.
 * configure_program_logging is process-wide and writes to standard output, so those tests run in a
 * child process that silences stdout and reports through its exit code.
 */
#include "lib/logging.h"

#include <filesystem>
#include <fstream>
#include <stdio.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/captured_log.h"
#include "support/test_environment.h"

namespace lumivar::log {
namespace {

TEST(FormatLogLine, UtcBracketsTargetLevelAndMessage) {
  // 2026-03-04T09:15:02.75Z
  const time_fmt::Instant at{1772615702, 750'000'000};
  // The fractional 750 ms is dropped from the time field.
  EXPECT_EQ(
      format_log_line(Level::Info, "run_marker", "previous run ended before the last OS restart",
                      at),
      "[2026-03-04][09:15:02][run_marker][INFO] previous run ended before the last OS restart");
  // An empty message still keeps the space after the level tag.
  EXPECT_EQ(format_log_line(Level::Warn, "run_marker", "", at),
            "[2026-03-04][09:15:02][run_marker][WARN] ");
  EXPECT_EQ(format_log_line(Level::Error, "panic", "x", at),
            "[2026-03-04][09:15:02][panic][ERROR] x");
}

TEST(FormatLogLine, RedactsHomeFolder) {
  const std::string home = testing::test_home().string();
  // The instant {0, 0} formats as the epoch date and midnight.
  const std::string line = format_log_line(Level::Error, "imaging::ingest",
                                           "open " + home + "/Pictures/a.jpg failed", {0, 0});
  EXPECT_EQ(line,
            "[1970-01-01][00:00:00][imaging::ingest][ERROR] open <HOME>/Pictures/a.jpg failed");
}

TEST(FilterLogTarget, DropsWindowAndWebViewLibraries) {
  // Both capitalised and lowercase library prefixes are dropped, including names with suffixes
  // such as GLib-GIO and gtk::widget.
  for (const std::string_view dropped :
       {"Gtk", "gtk::widget", "Gdk", "GLib", "GLib-GIO", "WebKit", "webkit2gtk::net", "Web"}) {
    EXPECT_FALSE(filter_log_target(dropped)) << dropped;
  }
  // Shorter starts such as gt, We and GL, the empty target and the program's own targets all pass.
  for (const std::string_view kept :
       {"gt", "We", "", "run_marker", "panic", "timing", "GL",
        "lumivar_photographer_lib::commands::ipc_path", "imaging::ort_runtime"}) {
    EXPECT_TRUE(filter_log_target(kept)) << kept;
  }
}

// Debug and trace are below Info and GLib-GIO is filtered, so only the warning and the two-letter
// error reach the sink.
TEST(Write, DropsBelowInfoAndFilteredTargets) {
  testing::CapturedLog log;
  debug("run_marker", "debug record");
  write(Level::Trace, "run_marker", "trace record");
  warn("run_marker", "kept warning");
  info("GLib-GIO", "library noise");
  error("ab", "two-letter target");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "run_marker");
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_TRUE(records[0].line.ends_with("][run_marker][WARN] kept warning")) << records[0].line;
  // The prefix before the target is 22 characters: 12 for the bracketed date and 10 for the
  // bracketed time.
  EXPECT_EQ(records[0].line.size(),
            22 + std::string_view("[run_marker][WARN] kept warning").size());
  EXPECT_EQ(records[1].target, "ab");
}

// Reads a file line by line. A missing file gives an empty list.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs in a child process: configuring the program outputs is process-wide and writes to standard
// output, which the child sends to /dev/null.
TEST(ConfigureProgramLogging, RotatingFileKeepsFiveRotations) {
  testing::TempDir dir;
  const auto log_dir = dir / "app/logs";
  // The child writes about 35 MB, enough to fill the current file and five rotations. It exits
  // with 3 if stdout cannot be silenced and with 2 if setup fails.
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        if (!configure_program_logging(log_dir)) _exit(2);
        info("run_marker", "first line " + testing::test_home().string() + "/x");
        const std::string filler(10'000, 'x');
        for (int i = 0; i < 3'500; ++i) info("filler", filler);  // about 35 MB
        info("run_marker", "last line");
        flush();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto current = log_dir / LOG_FILE_NAME;
  ASSERT_TRUE(std::filesystem::exists(current));
  // Rotations are numbered 1 to 5, and none may exceed the size cap.
  for (int i = 1; i <= 5; ++i) {
    const auto rotated = log_dir / fmt::format("lumivar-photographer.{}.log", i);
    ASSERT_TRUE(std::filesystem::exists(rotated)) << rotated;
    EXPECT_LE(std::filesystem::file_size(rotated), LOG_FILE_MAX_BYTES);
  }
  // No sixth rotation may exist, so output past five rotations is discarded.
  EXPECT_FALSE(std::filesystem::exists(log_dir / "lumivar-photographer.6.log"));
  EXPECT_LE(std::filesystem::file_size(current), LOG_FILE_MAX_BYTES);
  const auto lines = lines_of(current);
  ASSERT_FALSE(lines.empty());
  // The last line written sits at the end of the current file, so writing goes on under the same
  // name after each rotation.
  EXPECT_TRUE(lines.back().ends_with("][run_marker][INFO] last line")) << lines.back();
}

TEST(ConfigureProgramLogging, WritesRedactedLinesToFile) {
  testing::TempDir dir;
  const auto log_dir = dir / "logs";
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        if (!configure_program_logging(log_dir)) _exit(2);
        if (!configure_program_logging(log_dir)) _exit(4);  // second call adds nothing
        warn("run_marker", "could not read " + testing::test_home().string() + "/run-marker.json");
        debug("run_marker", "not written");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the warning reaches the file: debug is below Info, and one line also shows that the
  // repeated configure call did not duplicate output.
  const auto lines = lines_of(log_dir / LOG_FILE_NAME);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("][run_marker][WARN] could not read <HOME>/run-marker.json"))
      << lines[0];
  EXPECT_EQ(lines[0][0], '[');
  // Index 21 is the closing bracket of the time field, which ends the 22-character prefix.
  EXPECT_EQ(lines[0][21], ']');
}

// The path that the fatal-signal handler reads stays owned for the life of the process: the leak
// checker of the sanitizer build finds no lost block.
TEST(ConfigureProgramLogging, KeepsTheSignalHandlersPathOwned) {
  testing::TempDir dir;
  // Exit code 4 means the handler path differs from the log file path, and 5 means the leak check
  // found a lost block.
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        if (!configure_program_logging(dir / "logs")) _exit(2);
        if (log_file_path_for_signal_handler() != (dir / "logs" / LOG_FILE_NAME).string()) _exit(4);
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0) _exit(5);
#endif
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigureProgramLogging, UncreatableFolderIsAnError) {
  testing::TempDir dir;
  // A plain file where a folder is needed makes creating dir/file/logs fail.
  testing::write_file(dir / "file", "x");
  // Besides a CreateFolder error, the child requires is_configured to report true after the failed
  // call.
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        const auto result = configure_program_logging(dir / "file/logs");
        _exit(!result && result.error().kind == LogSetupErrorKind::CreateFolder && is_configured()
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumivar::log
