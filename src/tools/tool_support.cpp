#include "tools/tool_support.h"

#include <cstdio>

#include <fmt/format.h>

#include "cache/manifest/app_data_dir.h"
#include "cache/manifest/manifest.h"

namespace lumivar::tools {

std::optional<std::string> ToolArgs::value(std::string_view option) const {
  const auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<ToolArgs, std::string> read_tool_args(std::span<char* const> args,
                                                    std::span<const std::string_view> value_options,
                                                    std::span<const std::string_view> flag_options) {
  ToolArgs parsed;
  const auto is_one_of = [](std::string_view arg, std::span<const std::string_view> options) {
    for (const std::string_view option : options)
      if (arg == option) return true;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (is_one_of(arg, value_options)) {
      if (i + 1 < args.size()) {
        parsed.values.insert_or_assign(std::string(arg), std::string(args[i + 1]));
        ++i;
      } else {
        if (const auto given = parsed.values.find(arg); given != parsed.values.end()) parsed.values.erase(given);
      }
    } else if (is_one_of(arg, flag_options)) {
      parsed.flags.emplace(arg);
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return parsed;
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

int run_tool(std::string_view tool, const std::function<std::expected<void, std::string>()>& body) {
  auto done = body();
  if (done) return 0;
  std::fflush(stdout);
  fmt::print(stderr, "{}: {}\n", tool, done.error());
  return 1;
}

}  // namespace lumivar::tools
