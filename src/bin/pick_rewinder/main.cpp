// pick_rewinder: puts one engagement's manifest back to its state before culling (every photo's
// cull results cleared, the engagement collecting again), so that it can be finalized and culled
// again. It never creates a manifest.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "build_settings.h"
#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/finalize/corpus_engagement.h"
#include "tools/tool_support.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;
using imaging::finalize::CORPUS_ENGAGEMENT_ID;

constexpr std::string_view TOOL = "pick_rewinder";

void print_usage() {
  fmt::print(
      "pick_rewinder \u2014 flip the seed engagement back to its pre-cull state\n"
      "\n"
      "Usage:\n"
      "  pick_rewinder \\\n"
      "    [--app-data-dir <path>]            # default: platform user data dir + {}\n"
      "    [--engagement-id <uuid>]           # default: {}\n",
      LUMIVAR_APP_IDENTIFIER, CORPUS_ENGAGEMENT_ID);
}

// Resolves the app data folder and engagement, confirms the manifest file exists, then asks
// Manifest to reset the engagement and prints how many photos were reset.
std::expected<void, std::string> run(std::span<char* const> args) {
  constexpr std::string_view VALUES[] = {"--app-data-dir", "--engagement-id"};
  auto parsed = read_tool_args(args, VALUES);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->help) {
    print_usage();
    return {};
  }
  std::optional<fs::path> app = parsed->value("--app-data-dir");
  // An explicit --app-data-dir wins, then the platform default; when neither is available the run
  // fails.
  if (!app) app = default_app_data_dir();
  if (!app) return std::unexpected(std::string("could not resolve --app-data-dir (no platform default)"));
  // Without --engagement-id the corpus engagement constant is used, the same default that
  // sample_loader seeds.
  const std::string engagement = parsed->value("--engagement-id").value_or(std::string(CORPUS_ENGAGEMENT_ID));
  auto manifest_file = manifest_path(*app, engagement);
  // manifest_path fails for engagement ids it cannot turn into a path, so a bad id is reported
  // before any file access.
  if (!manifest_file) return std::unexpected(fmt::format("invalid engagement id: {}", manifest_file.error()));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. Any error while
  // probing is treated like absence, so Manifest::open is reached only for a path that is there.
  if (fs::symlink_status(*manifest_file, ec).type() == fs::file_type::not_found || ec) {
    return std::unexpected(fmt::format(
        "manifest not found at {} \u2014 run `sample_loader` (or `bootstrap-local.sh`) first", path_text(*manifest_file)));
  }
  auto manifest = cache::manifest::Manifest::open(*manifest_file);
  if (!manifest)
    return std::unexpected(fmt::format("Manifest::open({}) failed: {}", path_text(*manifest_file), manifest.error().message()));
  // The reset reports the number of photos it changed, and that count is printed below.
  auto reset = manifest->reset_cull_state_for_engagement(engagement);
  if (!reset) return std::unexpected(fmt::format("reset_cull_state_for_engagement failed: {}", reset.error().message()));
  fmt::print("\u2713 reset {} photo(s) for engagement {} \u2014 state=collecting, cull_outcome=NULL\n", *reset, engagement);
  fmt::print("  manifest: {}\n", path_text(*manifest_file));
  fmt::print("  next: open the desktop app, navigate to the engagement, hit Finalize\n");
  return {};
}

}  // namespace
}  // namespace lumivar::tools

int main(int argc, char** argv) { return lumivar::tools::run_tool(lumivar::tools::TOOL, argc, argv, lumivar::tools::run); }
