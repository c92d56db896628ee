// Running a program from a test: an argument vector in, exit status and both outputs back. Used
// by the end-to-end tests of the command driver lumivar_invoke.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumivar::testing {

struct ProgramResult {
  int exit_code = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;     // everything written to stdout
  std::string err;     // everything written to stderr
};

// Runs `argv[0]` with `argv` (no shell) and waits for it. Fails the current test and returns
// exit_code -1 when the program cannot be started.
ProgramResult run_program(const std::vector<std::string>& argv);

// The built command driver: `lumivar_invoke --app-data DIR COMMAND JSON-ARGS`.
std::filesystem::path lumivar_invoke_path();

// Runs the driver for one command against `app_data`.
ProgramResult invoke_command(const std::filesystem::path& app_data, const std::string& command,
                             const std::string& json_args = "{}");

// Runs the built console tool `name` (catalog_maker, batch_rater, ...) with `args`.
ProgramResult run_console_tool(const std::string& name, std::vector<std::string> args);

}  // namespace lumivar::testing
