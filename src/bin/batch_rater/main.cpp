// batch_rater: compares two scoring profiles on a labelled test set. It culls the test set once
// under each profile in a manifest held in memory, writes one CSV row per photo with both
// outcomes and prints a summary of the flips, the precision and coverage against the keep flags,
// and the keepers per kid. The header and progress go to standard error, the summary to standard
// output; the CSV is the only file written.
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "tools/corpus.h"
#include "tools/corpus_harness.h"
#include "tools/profile_comparison.h"
#include "tools/tool_support.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;

constexpr std::string_view TOOL = "batch_rater";
constexpr std::string_view ENGAGEMENT_ID = "batch-rater-scratch";
constexpr std::string_view DEFAULT_OUTPUT = "batch_rater_diff.csv";

void print_usage() {
  fmt::print(
      "batch_rater \u2014 run the cull pipeline on the seed corpus under two profiles\n"
      "\n"
      "Usage:\n"
      "  batch_rater \\\n"
      "    --profile-a <name|path>   # preset name or .toml path (required)\n"
      "    --profile-b <name|path>   # preset name or .toml path (required)\n"
      "    --corpus-dir <path>        # path to benchmark_corpus/ (required)\n"
      "    [--output <path>]          # CSV output path (default: ./batch_rater_diff.csv)\n"
      "\n"
      "Preset names: lifestyle  studio\n"
      "\n"
      "Model resolution (in priority order):\n"
      "  1. Env vars: CENTERFACE_MODEL_PATH, FACE_LANDMARKER_MODEL_PATH,\n"
      "               EYE_STATE_MODEL_PATH, EXPRESSION_MODEL_PATH\n"
      "  2. Debug builds: apps/photographer/fixtures-local/models/*.onnx\n"
      "     (needs the tool run from the repository root or a development, non-release build;"
      " not part of this build)\n");
}

// One profile's cull of the test set, labelled from the test set.
std::expected<std::vector<RatedPhoto>, std::string> rate(std::string_view title,
                                                         const ResolvedProfile& profile,
                                                         const std::vector<CorpusRow>& rows,
                                                         const fs::path& corpus_dir,
                                                         const CullModels& models) {
  fmt::print(stderr, "\n--- {}: {} ---\n", title, profile.label);
  fmt::print(stderr, "  Running pipeline with profile: {} \u2026\n", profile.label);
  // Both runs use the same engagement id, rows, corpus folder and models. Any error from the
  // pipeline is passed up as it is.
  auto photos = run_corpus_pipeline(ENGAGEMENT_ID, rows, corpus_dir, profile.profile, models);
  if (!photos) return std::unexpected(photos.error());
  // Pairs each culled photo with its test-set row, giving each outcome the row's labels.
  return join_corpus_labels(rows, *photos);
}

// Steps run in a fixed order: parse, check the required options, resolve both profiles, read the
// manifest, load the models, rate under A and then B, write the CSV, and print the summary. The
// first failure returns its message unchanged, so later steps never run.
std::expected<void, std::string> run_rater(std::span<char* const> args) {
  // These are the options that take a value. read_tool_args is given them, and parsed->value looks
  // each one up.
  constexpr std::string_view VALUES[] = {"--profile-a", "--profile-b", "--corpus-dir", "--output"};
  auto parsed = read_tool_args(args, VALUES);
  if (!parsed) return std::unexpected(parsed.error());
  // --help is checked before the required options, so `batch_rater --help` succeeds even when
  // nothing else is given.
  if (parsed->help) {
    print_usage();
    return {};
  }
  // Required options are checked in the order A, B, corpus, and only the first one missing is
  // reported.
  const auto profile_a_arg = parsed->value("--profile-a");
  if (!profile_a_arg) return std::unexpected(std::string("--profile-a is required"));
  const auto profile_b_arg = parsed->value("--profile-b");
  if (!profile_b_arg) return std::unexpected(std::string("--profile-b is required"));
  const auto corpus_arg = parsed->value("--corpus-dir");
  if (!corpus_arg) return std::unexpected(std::string("--corpus-dir is required"));
  const fs::path corpus_dir = *corpus_arg;
  // Without --output the CSV goes to batch_rater_diff.csv in the current working directory.
  const fs::path output = parsed->value("--output").value_or(std::string(DEFAULT_OUTPUT));

  // The raw arguments are echoed before they are resolved, so a failing preset name or path still
  // shows up in the log.
  fmt::print(
      stderr,
      "batch_rater:\n  corpus-dir : {}\n  profile-a  : {}\n  profile-b  : {}\n  output     : {}\n",
      path_text(corpus_dir), *profile_a_arg, *profile_b_arg, path_text(output));
  auto profile_a = resolve_profile_arg(*profile_a_arg);
  if (!profile_a) return std::unexpected(profile_a.error());
  auto profile_b = resolve_profile_arg(*profile_b_arg);
  if (!profile_b) return std::unexpected(profile_b.error());
  fmt::print(stderr, "  resolved profile A: {}\n  resolved profile B: {}\n", profile_a->label,
             profile_b->label);

  // The manifest is read before the models load, so a wrong --corpus-dir fails without paying for
  // the load.
  auto rows = read_corpus_manifest(corpus_dir / CORPUS_MANIFEST_FILE);
  if (!rows) return std::unexpected(rows.error());
  fmt::print(stderr, "  photos in corpus: {}\n", rows->size());

  fmt::print(stderr, "  loading ONNX models \u2026\n");
  // The models are loaded once and passed to both rate calls, so only the profile differs between
  // the two culls.
  auto models = load_cull_models();
  if (!models) return std::unexpected(models.error());
  fmt::print(stderr, "  models loaded.\n");

  auto rated_a = rate("Profile A", *profile_a, *rows, corpus_dir, *models);
  if (!rated_a) return std::unexpected(rated_a.error());
  // Profile B runs only after A has succeeded, since any failure under A returns first.
  auto rated_b = rate("Profile B", *profile_b, *rows, corpus_dir, *models);
  if (!rated_b) return std::unexpected(rated_b.error());

  fmt::print(stderr, "\n  writing CSV \u2026\n");
  // The CSV is written before the summary is printed, and the write's result is passed into the
  // summary.
  auto written = write_diff_csv(output, *rated_a, *rated_b);
  if (!written) return std::unexpected(written.error());
  fmt::print("{}", render_comparison_summary(*rated_a, *rated_b, profile_a->label, profile_b->label,
                                             output, *written));
  return {};
}

}  // namespace
}  // namespace lumivar::tools

int main(int argc, char** argv) {
  // Hands the tool name and run_rater to run_tool.
  return lumivar::tools::run_tool(lumivar::tools::TOOL, argc, argv, lumivar::tools::run_rater);
}
