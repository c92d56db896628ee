// What the console tools share: their command-line reading, the app data folder they default to
// (the windowed program's own, so a seeded engagement shows up there), the manifest location of
// an engagement, and the one-line failure report.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace lumivar::tools {

// The arguments of one run. Value type.
struct ToolArgs {
  std::map<std::string, std::string, std::less<>> values;  // value options that were given
  std::set<std::string, std::less<>> flags;                 // flag options that were given
  bool help = false;                                        // "-h" or "--help" came first

  std::optional<std::string> value(std::string_view option) const;
  bool flag(std::string_view option) const { return flags.contains(option); }
};

// Reads the arguments after the program name one at a time, each matched exactly. A value option
// takes the next argument whatever it looks like; standing last it counts as not given (also
// dropping an earlier occurrence); a repeated option replaces its earlier value. "-h" or "--help"
// stops the reading with `help` set. Error: "unknown argument: {}".
std::expected<ToolArgs, std::string> read_tool_args(std::span<char* const> args,
                                                    std::span<const std::string_view> value_options,
                                                    std::span<const std::string_view> flag_options = {});

// The windowed program's app data folder, or nothing when it cannot be resolved.
std::optional<std::filesystem::path> default_app_data_dir();

// {app}/sessions/{engagement}/manifest.sqlite. Error: the manifest error's message for an id that
// is not a single path segment.
std::expected<std::filesystem::path, std::string> manifest_path(const std::filesystem::path& app_data_dir,
                                                                std::string_view engagement_id);

// Runs a tool's body: its error text is printed as "{tool}: {text}" on standard error with exit
// code 1; success gives 0.
int run_tool(std::string_view tool, const std::function<std::expected<void, std::string>()>& body);

}  // namespace lumivar::tools
