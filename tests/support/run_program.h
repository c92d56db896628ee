// Running a program from a test: an argument vector in, exit status and both outputs back. Used
// by the end-to-end tests of the command driver lumivar_invoke.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace lumivar::testing {

class TempDir;

struct ProgramResult {
  int exit_code = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;     // everything written to stdout
  std::string err;     // everything written to stderr
};

// Runs `argv[0]` with `argv` (no shell) and waits for it. `env` entries ("NAME=VALUE") are added
// to the test's own environment, replacing a variable of the same name. Fails the current test
// and returns exit_code -1 when the program cannot be started.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A program that runs while the test reads its stderr line by line, and may kill it; stdout is
// collected in a file. The destructor kills and reaps a program still running.
// Not thread-safe.
class RunningProgram {
 public:
  // Starts `argv[0]` as run_program does; fails the current test when it cannot be started.
  explicit RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads stderr until a line holding `text` has been read (true), or the stream ends or
  // `timeout` (when given) passes first (false).
  bool read_stderr_until(std::string_view text,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends SIGKILL.
  void kill();
  // The program's process id (-1 when it did not start or has been reaped).
  pid_t pid() const { return pid_; }
  // Reads the rest of stderr and reaps the program. `err` holds every stderr line read so far.
  ProgramResult wait();

 private:
  // Appends the next chunk of stderr to err_; false at the end of the stream or, when a deadline
  // is given, once it has passed.
  bool read_more_stderr(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::unique_ptr<TempDir> outputs_;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;          // everything read from stderr
  size_t searched_ = 0;      // err_ before this offset holds no match of an earlier search
};

// The built command driver: `lumivar_invoke --app-data DIR COMMAND JSON-ARGS`.
std::filesystem::path lumivar_invoke_path();

// Runs the driver for one command against `app_data`.
ProgramResult invoke_command(const std::filesystem::path& app_data, const std::string& command,
                             const std::string& json_args = "{}");

// The built console tool `name` (catalog_maker, batch_rater, ...).
std::filesystem::path console_tool_path(const std::string& name);

// Runs the built console tool `name` with `args`.
ProgramResult run_console_tool(const std::string& name, std::vector<std::string> args);

}  // namespace lumivar::testing
