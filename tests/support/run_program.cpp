#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_environment.h"

extern char** environ;

namespace lumivar::testing {

ProgramResult run_program(const std::vector<std::string>& argv) {
  ProgramResult result;
  TempDir outputs;
  const auto out_path = outputs / "stdout";
  const auto err_path = outputs / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << std::strerror(spawned);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::filesystem::path lumivar_invoke_path() { return LUMIVAR_INVOKE_PATH; }

ProgramResult invoke_command(const std::filesystem::path& app_data, const std::string& command,
                             const std::string& json_args) {
  return run_program({lumivar_invoke_path().string(), "--app-data", app_data.string(), command, json_args});
}

ProgramResult run_console_tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), (std::filesystem::path(LUMIVAR_BINARY_DIR) / "src" / name).string());
  return run_program(args);
}

}  // namespace lumivar::testing
