/*
 * Starts programs for tests with posix_spawn, without a shell, and collects their exit status and
 * output. run_program sends stdout and stderr to files in a TempDir, waits for the program, then
 * reads both files back. RunningProgram keeps stdout in a file but reads stderr from a pipe as it
 * arrives, so a test can wait for a line, kill the program, and then call wait for the rest. Both
 * paths go through spawn, which merges the environment, and reap, which turns the wait status into
 * an exit code. The driver and console-tool helpers only build argument vectors for run_program.
 */
#include "support/run_program.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_environment.h"

extern char** environ;

namespace lumivar::testing {
namespace {

// The test's environment with `extra` ("NAME=VALUE") added or replacing.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  // Entries are keyed by the text before '=', and `extra` is added after environ, so it replaces a
  // variable of the same name: environ PATH=/bin with extra PATH=/x gives PATH=/x. The result
  // comes out sorted by name.
  std::map<std::string, std::string> by_name;
  auto add = [&](const std::string& entry) { by_name[entry.substr(0, entry.find('='))] = entry; };
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  for (const auto& entry : extra) add(entry);
  std::vector<std::string> merged;
  for (auto& [name, entry] : by_name) merged.push_back(std::move(entry));
  return merged;
}

// Builds the null-terminated char* array that posix_spawn expects. The pointers point into
// `texts`, which must outlive the returned vector.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the program with stdout on `out_path` and stderr on `err_path` or, when `err_pipe` is
// given, on the write end of that pipe. -1 (and a test failure) when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& out_path, const std::filesystem::path* err_path, const int* err_pipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The output file is created with mode 0600 and truncated, so each run starts from an empty
  // file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err_pipe != nullptr) {
    // The child's stderr becomes the pipe's write end. Both original pipe descriptors are then
    // closed in the child, so it keeps only its stderr copy.
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const auto args = pointers(argv);
  const auto environment = merged_environment(env);
  const auto env_pointers = pointers(environment);
  pid_t pid = -1;
  // args[0] is taken as a path, because posix_spawn does not search PATH. args, environment and
  // env_pointers stay alive until this call returns.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << std::strerror(spawned);
    return -1;
  }
  return pid;
}

// The exit status, or -1 when the program did not exit normally.
int reap(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ProgramResult result;
  // outputs and its files are removed when this function returns, which is after both files have
  // been read into result.
  TempDir outputs;
  const auto out_path = outputs / "stdout";
  const auto err_path = outputs / "stderr";
  const pid_t pid = spawn(argv, env, out_path, &err_path, nullptr);
  if (pid < 0) return result;
  result.exit_code = reap(pid);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : outputs_(std::make_unique<TempDir>()) {
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe out of programs started later. spawn still hands the write end to
  // this child as its stderr.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = spawn(argv, env, *outputs_ / "stdout", nullptr, err_pipe);
  // The parent closes its write end at once. Otherwise reads would never see the end of the stream
  // after the program exits.
  close(err_pipe[1]);
  err_fd_ = err_pipe[0];
}

RunningProgram::~RunningProgram() {
  // A program still running is killed and reaped, so it leaves no zombie. wait sets pid_ to -1, so
  // this never happens twice.
  if (pid_ > 0) {
    kill();
    reap(pid_);
  }
  if (err_fd_ >= 0) close(err_fd_);
}

bool RunningProgram::read_stderr_until(std::string_view text,
                                       std::optional<std::chrono::milliseconds> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    // The search resumes at searched_, so a line matched by an earlier call is not matched again.
    const auto found = err_.find(text, searched_);
    if (found != std::string::npos) {
      const auto line_end = err_.find('\n', found);
      // A match counts only once its whole line, up to '\n', has arrived. The next search then
      // starts after that line.
      if (line_end != std::string::npos) {
        searched_ = line_end + 1;
        return true;
      }
    }
    if (!read_more_stderr(deadline)) return false;
  }
}

bool RunningProgram::read_more_stderr(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buf[4096];
  for (;;) {
    // Without a deadline, read blocks until data arrives or the stream ends.
    if (deadline && err_fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      pollfd readable{err_fd_, POLLIN, 0};
      // The time left is recomputed on each pass, so after EINTR poll waits only for the
      // remainder. A deadline that has already passed returns false without reading.
      const int ready =
          left.count() <= 0 ? 0 : ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    // err_fd_ is -1 when the pipe could not be made, and that reads as the end of the stream.
    const ssize_t n = err_fd_ < 0 ? 0 : read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

void RunningProgram::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

ProgramResult RunningProgram::wait() {
  ProgramResult result;
  // Reads stderr to its end before reaping, so the program cannot block on a full pipe while this
  // waits.
  while (read_more_stderr()) {
  }
  if (pid_ > 0) {
    result.exit_code = reap(pid_);
    pid_ = -1;
  }
  result.out = read_file(*outputs_ / "stdout");
  result.err = err_;
  return result;
}

std::filesystem::path lumivar_invoke_path() { return LUMIVAR_INVOKE_PATH; }

ProgramResult invoke_command(const std::filesystem::path& app_data, const std::string& command,
                             const std::string& json_args) {
  return run_program({lumivar_invoke_path().string(), "--app-data", app_data.string(), command, json_args});
}

std::filesystem::path console_tool_path(const std::string& name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "src" / name;
}

ProgramResult run_console_tool(const std::string& name, std::vector<std::string> args) {
  // args is taken by value, so putting the tool path in front as argv[0] leaves the caller's
  // vector unchanged.
  args.insert(args.begin(), console_tool_path(name).string());
  return run_program(args);
}

}  // namespace lumivar::testing
