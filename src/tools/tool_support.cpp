/*
 * Holds what the console tools share: an argument reader that fills ToolArgs, a strict float
 * parser, a one-shot file writer, and the app-data and manifest path lookups. It also holds
 * run_tool, which wraps a tool's body and turns its error text into a standard-error line and exit
 * code. run_tool passes the arguments after the program name to the body, which can hand them to
 * read_tool_args. Every helper reports failure as text that run_tool prints.
 */
#include "tools/tool_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "cache/manifest/app_data_dir.h"
#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/error.h"

namespace lumivar::tools {

// Gives a copy, so the result outlives the map; the transparent comparator lets the lookup use the
// string_view without building a string.
std::optional<std::string> ToolArgs::value(std::string_view option) const {
  const auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<ToolArgs, std::string> read_tool_args(std::span<char* const> args,
                                                    std::span<const std::string_view> value_options,
                                                    std::span<const std::string_view> flag_options,
                                                    std::span<const CheckedValueOption> checked_options) {
  ToolArgs parsed;
  const auto is_one_of = [](std::string_view arg, std::span<const std::string_view> options) {
    for (const std::string_view option : options)
      if (arg == option) return true;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help ends the reading at once, so an unknown argument after it is never reported, while one
    // before it is.
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    // Value options are matched before checked and flag options, so a name placed in several lists
    // behaves as a value option.
    if (is_one_of(arg, value_options)) {
      if (i + 1 < args.size()) {
        parsed.values.insert_or_assign(std::string(arg), std::string(args[i + 1]));
        ++i;
      } else {
        // A value option standing last drops any value given earlier, so "--out a --out" leaves
        // --out unset.
        if (const auto given = parsed.values.find(arg); given != parsed.values.end()) parsed.values.erase(given);
      }
    } else if (const auto checked = std::ranges::find(checked_options, arg, &CheckedValueOption::name);
               checked != checked_options.end()) {
      if (i + 1 == args.size()) return std::unexpected(fmt::format("{} requires a value", arg));
      const std::string_view value = args[++i];
      if (auto ok = checked->check(value); !ok) return std::unexpected(fmt::format("{}: {}", arg, ok.error()));
      parsed.values.insert_or_assign(std::string(arg), std::string(value));
    } else if (is_one_of(arg, flag_options)) {
      parsed.flags.emplace(arg);
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return parsed;
}

std::expected<double, std::string> parse_f64_field(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
  std::string_view body = text;
  // The sign is stripped only for the checks; strtod below still gets the whole text with its
  // sign.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const auto is_word = [&](std::string_view word) {
    // Only the input side is lowercased, and ranges::equal also needs equal lengths, so "-InF"
    // matches "inf" but "infx" does not.
    return std::ranges::equal(body, word, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (!is_word("inf") && !is_word("infinity") && !is_word("nan")) {
    // Digits with an optional point (at least one digit in all), then an optional exponent.
    size_t at = 0;
    size_t digits = 0;
    const auto skip_digits = [&] {
      size_t n = 0;
      while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at, ++n;
      return n;
    };
    digits += skip_digits();
    if (at < body.size() && body[at] == '.') {
      ++at;
      digits += skip_digits();
    }
    // This refuses texts strtod would take in part or in another form, such as ".", "e5", " 1" or
    // "0x1p3", while "1." and ".5" pass.
    if (digits == 0) return invalid();
    if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
      ++at;
      if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
      if (skip_digits() == 0) return invalid();
    }
    if (at != body.size()) return invalid();
  }
  // The text is now one strtod reads whole; it rounds correctly and saturates out-of-range values
  // to infinity or zero. The console tools never change the C locale, so the point is ".".
  const std::string owned(text);
  return std::strtod(owned.c_str(), nullptr);
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                 ExistingFile existing) {
  // Mode "x" makes fopen fail when the file already exists, which is how Refuse leaves it
  // untouched.
  std::FILE* file = std::fopen(path.c_str(), existing == ExistingFile::Refuse ? "wbx" : "wb");
  const auto failed = [&] {
    return std::unexpected(fmt::format("write {}: {}", commands::ipc_path::path_text(path),
                                       imaging::os_error_text(std::error_code(errno, std::system_category()))));
  };
  if (file == nullptr) return failed();
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The file is closed before any failure is reported, and fclose is checked because buffered
  // bytes are written out there.
  if (std::fclose(file) != 0 || !written) return failed();
  return {};
}

std::optional<std::filesystem::path> default_app_data_dir() {
  auto dir = cache::manifest::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::expected<std::filesystem::path, std::string> manifest_path(const std::filesystem::path& app_data_dir,
                                                                std::string_view engagement_id) {
  auto dir = cache::manifest::session_dir(app_data_dir, engagement_id);
  if (!dir) return std::unexpected(dir.error().message());
  return *dir / "manifest.sqlite";
}

int run_tool(std::string_view tool, int argc, char** argv,
             const std::function<std::expected<void, std::string>(std::span<char* const> args)>& body) {
  auto done = body(std::span<char* const>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
  if (done) return 0;
  // Flushing standard output first keeps its buffered text ahead of the error line when both reach
  // the same terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{}: {}\n", tool, done.error());
  return 1;
}

}  // namespace lumivar::tools
