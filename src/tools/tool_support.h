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

// A value option that must have a value and whose value is checked the moment it is read, so
// that its failure comes in argument order. Value type.
struct CheckedValueOption {
  std::string_view name;
  // Gives the error text for a value that is refused.
  std::function<std::expected<void, std::string>(std::string_view value)> check;
};

// Reads the arguments after the program name one at a time, each matched exactly. A value option
// takes the next argument whatever it looks like; standing last it counts as not given (also
// dropping an earlier occurrence); a repeated option replaces its earlier value. A checked option
// takes its value the same way, but standing last it fails. "-h" or "--help" stops the reading
// with `help` set. Errors: "unknown argument: {}"; for a checked option "{option} requires a
// value" and "{option}: {check's text}".
std::expected<ToolArgs, std::string> read_tool_args(std::span<char* const> args,
                                                    std::span<const std::string_view> value_options,
                                                    std::span<const std::string_view> flag_options = {},
                                                    std::span<const CheckedValueOption> checked_options = {});

// A 64-bit float written as a decimal: an optional sign, then digits with an optional decimal
// point and an optional exponent, or inf, infinity or nan in any letter case; no white space.
// Out-of-range values become infinity or zero. Errors: "cannot parse float from empty string",
// "invalid float literal".
std::expected<double, std::string> parse_f64_field(std::string_view text);

// Whether write_text_file may replace an existing file.
enum class ExistingFile { Replace, Refuse };

// Writes `text` to the file at `path` in one go, creating it (never its folder). With Refuse an
// existing file is an error and stays untouched. Error: "write {}: {}" (path, system error).
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                 ExistingFile existing);

// The windowed program's app data folder, or nothing when it cannot be resolved.
std::optional<std::filesystem::path> default_app_data_dir();

// {app}/sessions/{engagement}/manifest.sqlite. Error: the manifest error's message for an id that
// is not a single path segment.
std::expected<std::filesystem::path, std::string> manifest_path(const std::filesystem::path& app_data_dir,
                                                                std::string_view engagement_id);

// A tool's main: runs `body` with the arguments after the program name; its error text is printed
// as "{tool}: {text}" on standard error with exit code 1; success gives 0.
int run_tool(std::string_view tool, int argc, char** argv,
             const std::function<std::expected<void, std::string>(std::span<char* const> args)>& body);

}  // namespace lumivar::tools
