// cutoff_tuner: derives the two pick thresholds of a scoring profile from a representative test
// set. It culls the test set once under the profile in a manifest held in memory and reports the
// distribution of the cull scores with the scores at two percentiles as the recommended
// excellent and acceptable thresholds. The header and progress go to standard error, the report
// to standard output; no file is written.
#include <cmath>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "number_text/number_text.h"
#include "tools/corpus.h"
#include "tools/corpus_harness.h"
#include "tools/score_distribution.h"
#include "tools/tool_support.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;
using number_text::shortest;

// Tool name passed to run_tool in main.
constexpr std::string_view TOOL = "cutoff_tuner";
// Fixed engagement id under which run_corpus_pipeline processes the test set for this run.
constexpr std::string_view ENGAGEMENT_ID = "cutoff-tuner-scratch";
// Defaults keep acceptable (40) at or below excellent (70), so a run with neither option passes
// the order check in run_tuner.
constexpr double DEFAULT_EXCELLENT_PERCENTILE = 70;
constexpr double DEFAULT_ACCEPTABLE_PERCENTILE = 40;
constexpr std::string_view EXCELLENT_OPTION = "--excellent-percentile";
constexpr std::string_view ACCEPTABLE_OPTION = "--acceptable-percentile";

void print_usage() {
  fmt::print(
      "cutoff_tuner \u2014 derive two-tier picker thresholds from a representative corpus\n"
      "\n"
      "Usage:\n"
      "  cutoff_tuner \\\n"
      "    --profile <name|path>            # preset (lifestyle|studio) or .toml path\n"
      "    [--corpus-dir <path>]            # default: fixtures-local/benchmark_corpus\n"
      "    [--excellent-percentile <0-100>] # default: 70\n"
      "    [--acceptable-percentile <0-100>]# default: 40\n"
      "\n"
      "Output: histogram + percentile table + recommended pair of thresholds.\n"
      "Paste the recommended values into the matching profile TOML's [pick_policy] section.\n");
}

// The test set beside the sources: the parent of the tools' source folder (fixed when the tool is
// built) joined with fixtures-local/benchmark_corpus.
fs::path default_corpus_dir() {
  // LUMIVAR_TOOL_PACKAGE_DIR is a build-time setting, so the default test set location does not
  // depend on where the tool is run from, unless this fallback is taken.
  const fs::path package_dir = LUMIVAR_TOOL_PACKAGE_DIR;
  const fs::path parent = package_dir.parent_path();
  // A package path with no parent falls back to a relative path, which resolves against the
  // current working folder.
  if (parent.empty()) return fs::path("apps/photographer/fixtures-local/benchmark_corpus");
  return parent / "fixtures-local" / "benchmark_corpus";
}

std::expected<void, std::string> check_range(std::string_view name, double value) {
  // Only finite values from 0 to 100 inclusive pass: 0 and 100 are accepted, while 100.5, NaN or
  // an infinity return the message below.
  if (std::isfinite(value) && value >= 0 && value <= 100) return {};
  return std::unexpected(fmt::format("{} = {} must be in [0.0, 100.0]", name, shortest(value)));
}

std::expected<void, std::string> run_tuner(std::span<char* const> args) {
  constexpr std::string_view VALUES[] = {"--profile", "--corpus-dir"};
  // is_float only proves that the text parses as a number; the range is checked later by
  // check_range, once defaults have been applied.
  const auto is_float = [](std::string_view value) -> std::expected<void, std::string> {
    auto parsed = parse_f64_field(value);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  };
  const CheckedValueOption CHECKED[] = {{EXCELLENT_OPTION, is_float},
                                        {ACCEPTABLE_OPTION, is_float}};
  // No flags are declared, hence the empty braces; both percentile options are validated with
  // is_float while they are read, and any error is returned unchanged.
  auto parsed = read_tool_args(args, VALUES, {}, CHECKED);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->help) {
    print_usage();
    return {};
  }
  const auto profile_arg = parsed->value("--profile");
  // --profile has no default, so a run without it fails before anything is loaded.
  if (!profile_arg) return std::unexpected(std::string("--profile is required"));
  const auto corpus_arg = parsed->value("--corpus-dir");
  const fs::path corpus_dir = corpus_arg ? fs::path(*corpus_arg) : default_corpus_dir();
  // Values given were checked while the arguments were read.
  const auto percentile_value = [&](std::string_view option, double fallback) {
    const auto given = parsed->value(option);
    // The unchecked dereference relies on the is_float check made in read_tool_args; an absent
    // option yields the fallback.
    return given ? *parse_f64_field(*given) : fallback;
  };
  const double excellent = percentile_value(EXCELLENT_OPTION, DEFAULT_EXCELLENT_PERCENTILE);
  const double acceptable = percentile_value(ACCEPTABLE_OPTION, DEFAULT_ACCEPTABLE_PERCENTILE);
  if (auto ok = check_range("excellent_percentile", excellent); !ok) return ok;
  if (auto ok = check_range("acceptable_percentile", acceptable); !ok) return ok;
  // Equal percentiles pass. For example, acceptable 80 with excellent 70 fails here, before the
  // manifest or any model is loaded.
  if (acceptable > excellent) {
    return std::unexpected(
        fmt::format("--acceptable-percentile ({}) must not exceed --excellent-percentile ({})",
                    shortest(acceptable), shortest(excellent)));
  }

  // The header goes to standard error so standard output carries only the report. It echoes the
  // raw --profile text before resolution, so it still appears when resolution fails.
  fmt::print(stderr,
             "cutoff_tuner:\n  profile               : {}\n  corpus-dir            : {}\n"
             "  excellent percentile  : P{}\n  acceptable percentile : P{}\n",
             *profile_arg, path_text(corpus_dir), shortest(excellent), shortest(acceptable));
  auto profile = resolve_profile_arg(*profile_arg);
  if (!profile) return std::unexpected(profile.error());
  fmt::print(stderr, "  resolved profile      : {}\n", profile->label);

  auto rows = read_corpus_manifest(corpus_dir / CORPUS_MANIFEST_FILE);
  if (!rows) return std::unexpected(rows.error());
  fmt::print(stderr, "  photos in corpus      : {}\n", rows->size());

  fmt::print(stderr, "  loading ONNX models \u2026\n");
  // Models are loaded only after the arguments, profile and manifest have all succeeded, so bad
  // input fails before the costly step.
  auto models = load_cull_models();
  if (!models) return std::unexpected(models.error());
  fmt::print(stderr, "  running pipeline \u2026\n");
  auto photos = run_corpus_pipeline(ENGAGEMENT_ID, *rows, corpus_dir, profile->profile, *models);
  if (!photos) return std::unexpected(photos.error());

  // Photos without a cull score contribute nothing. If none has one, there is no distribution, so
  // the run fails rather than printing an empty report.
  std::vector<double> scores = collect_cull_scores(*photos);
  if (scores.empty()) {
    return std::unexpected(
        std::string("no per-photo scores collected \u2014 every photo had cull_score = NULL (no "
                    "faces detected?)"));
  }
  // The scores are sorted in place, then counted and handed to render_score_report.
  sort_scores(scores);
  fmt::print(stderr, "  collected scores      : {}\n", scores.size());
  // The report is labelled with the resolved profile's label and name and with both percentiles,
  // and is printed as one block.
  fmt::print("{}", render_score_report(
                       scores, ScoreReportLabels{profile->label, profile->profile.profile.name,
                                                 excellent, acceptable}));
  return {};
}

}  // namespace
}  // namespace lumivar::tools

int main(int argc, char** argv) {
  // main only forwards to run_tool with the tool name and run_tuner; the exit code is whatever
  // run_tool returns.
  return lumivar::tools::run_tool(lumivar::tools::TOOL, argc, argv, lumivar::tools::run_tuner);
}
