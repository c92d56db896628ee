// The culling tools as built programs over a small generated test set and the stand-in models:
// batch_rater compares two profiles, cutoff_tuner recommends thresholds.
//
// The stand-in detector sees a face wherever a 4x4 block is bright in red, and the eye-state
// stand-in finds the left eye open when the picture is bright in blue there; backgrounds are
// green ramps without red, so a photo's only face is its white block.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/stand_in_models.h"
#include "support/test_environment.h"
#include "support/test_jpeg.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::ProgramResult;
using lumivar::testing::TempDir;

// The studio preset's weights and rule sets with thresholds that fit the stand-in models' scores
// (about 0.25 to 0.55): two keepers per kid, one per burst.
constexpr std::string_view TUNED_PROFILE = R"(
[profile]
name = "tuned"

[weights]
sharpness_eye_region = 1.0
eyes_open = 1.2
smile_genuine = 0.8
gaze_at_camera = 1.0
head_pose_extreme_penalty = 0.6
mouth_open_penalty = 0.6
expression_pleasant_reward = 0.7
expression_negative_penalty = 0.5
expression_arousal_extreme_penalty = 0.4

[classifier]
studio_rule_set = "studio_portrait"
default_rule_set = "candid"
studio_min_median_gaze = 0.6
studio_max_mean_head_pose = 0.3

[[rule_sets]]
name = "studio_portrait"
[[rule_sets.hard_rejects]]
kind = "any_eye_closed"
threshold = 0.5

[[rule_sets]]
name = "candid"
[[rule_sets.hard_rejects]]
kind = "any_eye_closed"
threshold = 0.5

[pick_policy]
target_per_bucket = 2
floor_per_bucket = 2
excellent_threshold = 0.547
acceptable_threshold = 0.5
burst_diversity_enabled = true
burst_hamming_threshold = 10

[coverage]
eyes_open = 0.5
smile = 0.5
gaze = 0.5
pose = 0.5
mouth_open = 0.5

[vlm]
enabled = false
prompt_template = ""
top_candidates_to_rank = 0
)";

// Runs a built console tool by name and returns its exit code and captured out and err, which the
// tests compare byte for byte.
ProgramResult run(const std::string& name, std::vector<std::string> args) {
  return lumivar::testing::run_console_tool(name, std::move(args));
}

// gtest builds a new fixture for each test, so every test gets its own TempDir with a freshly
// written corpus and profile file.
class CullingToolsTest : public ::testing::Test {
 protected:
  CullingToolsTest() {
    using lumivar::testing::write_stand_in_shot;
    // kid_01: a burst of two frames and two other photos; kid_02: eyes open, eyes closed and a
    // missing file; kid_03: no face.
    write_stand_in_shot(corpus_ / "kid_01/photo_001-keep.jpg", {true, 220, 160, 120});
    // This frame matches photo_001 in every parameter except the last, and the pair forms kid_01's
    // burst. Both frames score 0.547777 in the comparison, and the tuned profile keeps only
    // photo_001.
    write_stand_in_shot(corpus_ / "kid_01/photo_002.jpg", {true, 220, 160, 124});
    write_stand_in_shot(corpus_ / "kid_01/photo_003.jpg", {false, 220, 200, 100});
    write_stand_in_shot(corpus_ / "kid_01/photo_004-keep.jpg", {false, 200, 80, 60});
    write_stand_in_shot(corpus_ / "kid_02/photo_001-keep.jpg", {true, 220, 100, 80});
    // This photo scores 0.256012, the lowest of all, and both profiles reject it. The manifest
    // also lists kid_02/photo_003.jpg, which is never written and so produces the missing-file
    // line.
    write_stand_in_shot(corpus_ / "kid_02/photo_002.jpg", {false, 0, 160, 120});
    // This photo yields no score, so its score columns in the comparison CSV are empty and both
    // profiles reject it.
    write_stand_in_shot(corpus_ / "kid_03/photo_001.jpg", {true, 220, -1, 0});
    // The manifest has eight rows, one per listed photo, including the unwritten
    // kid_02/photo_003.jpg. The tools therefore report "photos in corpus: 8", the CSV gets 7 rows
    // after the missing file is skipped, and the tuner collects 6 scores because kid_03 gives
    // none. Three rows carry keep_flag 1, the denominator of coverage.
    lumivar::testing::write_file(
        corpus_ / "manifest.csv",
        "original_filename,new_path,kid_id,photo_idx,keep_flag,capture_time,subject_count_min,"
        "subject_count_max,sibling_group_id\n"
        "a.jpg,kid_01/photo_001-keep.jpg,kid_01,1,1,2024-05-14T10:00:00Z,1,1,\n"
        "b.jpg,kid_01/photo_002.jpg,kid_01,2,0,2024-05-14T10:00:01Z,1,1,\n"
        "c.jpg,kid_01/photo_003.jpg,kid_01,3,0,2024-05-14T10:00:02Z,1,1,\n"
        "d.jpg,kid_01/photo_004-keep.jpg,kid_01,4,1,2024-05-14T10:00:03Z,1,1,\n"
        "e.jpg,kid_02/photo_001-keep.jpg,kid_02,1,1,2024-05-14T11:00:00Z,1,1,\n"
        "f.jpg,kid_02/photo_002.jpg,kid_02,2,0,2024-05-14T11:00:01Z,1,1,\n"
        "g.jpg,kid_02/photo_003.jpg,kid_02,3,0,2024-05-14T11:00:02Z,1,1,\n"
        "h.jpg,kid_03/photo_001.jpg,kid_03,1,0,2024-05-14T12:00:00Z,1,1,\n");
    // The tuned profile is written as a file and loaded by its path. "studio", by contrast,
    // resolves to "studio (embedded)".
    lumivar::testing::write_file(tuned_, TUNED_PROFILE);
    // MissingModelEndsTheRunWithItsVariable unsets model variables, and the tests that follow rely
    // on this call running again in each new fixture.
    lumivar::testing::set_stand_in_model_variables();
  }
  ~CullingToolsTest() override { lumivar::testing::set_stand_in_model_variables(0); }

  // Declared before corpus_ and tuned_, which are built from it. Members are initialised in
  // declaration order, so moving this below them would use a TempDir that is not yet constructed.
  TempDir dir_;
  fs::path corpus_ = dir_ / "corpus";
  fs::path tuned_ = dir_ / "tuned.toml";
};

// Errors of the arguments and of the inputs: one line on standard error, exit 1, nothing on
// standard output.
TEST_F(CullingToolsTest, RefusesBadArgumentsAndInputs) {
  // One expected failure: the tool, its arguments, and the error text after the "tool: " prefix.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string corpus = corpus_.string();
  // Arguments are read in order and the first problem wins. With --bogus before --help, the
  // unknown argument is reported; with --help first, as below, the usage is printed. A trailing
  // flag with no value reads as missing for --profile but as "requires a value" for
  // --excellent-percentile. Range checks run only once --profile is present, so "150" alone still
  // reports the missing profile. NaN and -inf are printed in the range error.
  const Case cases[] = {
      {"batch_rater", {}, "--profile-a is required"},
      {"batch_rater", {"--profile-a", "studio"}, "--profile-b is required"},
      {"batch_rater",
       {"--profile-a", "studio", "--profile-b", "studio"},
       "--corpus-dir is required"},
      {"batch_rater", {"--profile-a", "studio", "--bogus", "--help"}, "unknown argument: --bogus"},
      {"cutoff_tuner", {}, "--profile is required"},
      {"cutoff_tuner", {"--profile"}, "--profile is required"},
      {"cutoff_tuner", {"--excellent-percentile"}, "--excellent-percentile requires a value"},
      {"cutoff_tuner",
       {"--profile", "studio", "--acceptable-percentile", "abc"},
       "--acceptable-percentile: invalid float literal"},
      {"cutoff_tuner",
       {"--excellent-percentile", ""},
       "--excellent-percentile: cannot parse float from empty string"},
      {"cutoff_tuner", {"--excellent-percentile", "150"}, "--profile is required"},
      {"cutoff_tuner",
       {"--profile", "studio", "--excellent-percentile", "150"},
       "excellent_percentile = 150 must be in [0.0, 100.0]"},
      {"cutoff_tuner",
       {"--profile", "studio", "--excellent-percentile", "nan"},
       "excellent_percentile = NaN must be in [0.0, 100.0]"},
      {"cutoff_tuner",
       {"--profile", "studio", "--acceptable-percentile", "-inf"},
       "acceptable_percentile = -inf must be in [0.0, 100.0]"},
      {"cutoff_tuner",
       {"--profile", "studio", "--excellent-percentile", "40", "--acceptable-percentile", "70"},
       "--acceptable-percentile (70) must not exceed --excellent-percentile (40)"},
  };
  // Each error must be the only output: exactly one line on err, nothing on out, and exit code 1.
  // The expected message is streamed with the check, so a failing case is named in the report.
  for (const Case& c : cases) {
    const auto result = run(c.tool, c.args);
    EXPECT_EQ(result.exit_code, 1) << c.error;
    EXPECT_EQ(result.err, c.tool + ": " + c.error + "\n");
    EXPECT_EQ(result.out, "");
  }

  // Failures after the run's header: the header stays on standard error, the error line ends it.
  const Case late[] = {
      {"batch_rater",
       {"--profile-a", "Studio", "--profile-b", "studio", "--corpus-dir", corpus},
       "load profile from path 'Studio': Scoring profile I/O error: Studio: No such file or "
       "directory"},
      {"cutoff_tuner",
       {"--profile", "studio", "--corpus-dir", (dir_ / "nowhere").string()},
       "read corpus CSV (" + (dir_ / "nowhere" / "manifest.csv").string() +
           "): No such file or directory (os error 2)"},
  };
  // These cases fail after the tool has printed its header. err must start with "tool:" on a line
  // of its own and end with the error line, and the lines in between are not checked. "Studio"
  // with a capital letter is not taken as a preset name, so it is loaded as a path and fails.
  for (const Case& c : late) {
    const auto result = run(c.tool, c.args);
    EXPECT_EQ(result.exit_code, 1) << c.error;
    EXPECT_TRUE(result.err.starts_with(c.tool + ":\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + c.tool + ": " + c.error + "\n")) << result.err;
    EXPECT_EQ(result.out, "");
  }

  // Without --corpus-dir the tuner reads the test set beside the sources.
  const auto by_default = run("cutoff_tuner", {"--profile", "studio"});
  // Only the corpus-dir line of the header is checked, because the default test set beside the
  // sources may hold anything.
  EXPECT_NE(
      by_default.err.find(
          "  corpus-dir            : " +
          (fs::path(LUMIVAR_SOURCE_DIR) / "fixtures-local" / "benchmark_corpus").string() + "\n"),
      std::string::npos)
      << by_default.err;

  // Help before an unknown argument prints the usage and succeeds.
  const auto help = run("batch_rater", {"--help", "--bogus"});
  // Usage goes to out with exit 0 and err stays empty, even though an unknown argument follows
  // --help.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with(
      "batch_rater \u2014 run the cull pipeline on the seed corpus under two profiles\n"));
  EXPECT_EQ(help.err, "");
  // -h is honoured as well, and also after a valid --profile.
  const auto tuner_help = run("cutoff_tuner", {"--profile", "studio", "-h"});
  EXPECT_EQ(tuner_help.exit_code, 0);
  EXPECT_TRUE(tuner_help.out.ends_with(
      "Paste the recommended values into the matching profile TOML's [pick_policy] section.\n"));
}

// Each tool runs with a model variable removed. The run must stop right after model loading
// starts, name the variable, and leave no output file behind.
TEST_F(CullingToolsTest, MissingModelEndsTheRunWithItsVariable) {
  ::unsetenv("FACE_LANDMARKER_MODEL_PATH");
  const auto rated =
      run("batch_rater", {"--profile-a", "studio", "--profile-b", "lifestyle", "--corpus-dir",
                          corpus_.string(), "--output", (dir_ / "diff.csv").string()});
  EXPECT_EQ(rated.exit_code, 1);
  EXPECT_TRUE(
      rated.err.ends_with("  loading ONNX models \u2026\nbatch_rater: FACE_LANDMARKER_MODEL_PATH "
                          "is not set and dev fixtures not found.\n"))
      << rated.err;
  // The CSV is never created when the models fail to load.
  EXPECT_FALSE(fs::exists(dir_ / "diff.csv"));

  ::unsetenv("CENTERFACE_MODEL_PATH");
  // FACE_LANDMARKER_MODEL_PATH is still unset here as well, yet with both variables missing the
  // tuner reports CENTERFACE_MODEL_PATH.
  const auto tuned = run("cutoff_tuner", {"--profile", "studio", "--corpus-dir", corpus_.string()});
  EXPECT_EQ(tuned.exit_code, 1);
  EXPECT_TRUE(tuned.err.ends_with(
      "cutoff_tuner: CENTERFACE_MODEL_PATH is not set and dev fixtures not found. Set "
      "the env var or run from repo root in debug mode.\n"))
      << tuned.err;
}

// Compares the tuned profile file (A) with the studio preset (B) over the test corpus, and checks
// the CSV, the summary on out, and the progress log on err byte for byte.
TEST_F(CullingToolsTest, BatchRaterWritesTheComparison) {
  const fs::path csv = dir_ / "diff.csv";
  const std::vector<std::string> args = {"--profile-a", tuned_.string(), "--profile-b",
                                         "studio",      "--corpus-dir",  corpus_.string(),
                                         "--output",    csv.string()};
  const auto rated = run("batch_rater", args);
  // ASSERT rather than EXPECT, because every later check reads the output of a successful run.
  ASSERT_EQ(rated.exit_code, 0) << rated.err;
  // The tuned profile keeps the best frame of kid_01's burst and tops up with its next photo;
  // the studio preset's thresholds lie above every stand-in score. The missing file and the
  // faceless photo take no part in the flips.
  EXPECT_EQ(lumivar::testing::read_file(csv),
            "photo_id,kid_id,keep_flag,score_a,decision_a,score_b,decision_b,flipped\n"
            "kid_01/photo_001-keep.jpg,kid_01,1,0.547777,kept,0.547777,rejected,1\n"
            "kid_01/photo_002.jpg,kid_01,0,0.547777,undecided,0.547777,rejected,1\n"
            "kid_01/photo_003.jpg,kid_01,0,0.546507,kept,0.546507,rejected,1\n"
            "kid_01/photo_004-keep.jpg,kid_01,1,0.504024,rejected,0.504024,rejected,0\n"
            "kid_02/photo_001-keep.jpg,kid_02,1,0.545872,kept,0.545872,rejected,1\n"
            "kid_02/photo_002.jpg,kid_02,0,0.256012,rejected,0.256012,rejected,0\n"
            "kid_03/photo_001.jpg,kid_03,0,,rejected,,rejected,0\n");
  // Tracing the counts: A keeps kid_01's photo_001 and photo_003 and kid_02's photo_001, and B
  // keeps nothing, which gives 3 K→R. kid_01's photo_002, undecided by A and rejected by B, is the
  // 1 U→R, and the other 3 rows are unchanged. A's precision is 2/3 because photo_003 has
  // keep_flag 0, and its coverage is 2/3 because photo_004-keep.jpg is rejected. With no kept
  // photos, B's precision is n/a while its coverage is 0/3.
  EXPECT_EQ(rated.out,
            "\n"
            "=== batch_rater summary ===\n"
            "profile A: " +
                tuned_.string() +
                "\n"
                "profile B: studio (embedded)\n"
                "\n"
                "photos: 7\n"
                "  flipped K\u2192R:     3    (kept by A, rejected by B)\n"
                "  flipped K\u2192U:     0    (kept by A, undecided by B)\n"
                "  flipped U\u2192K:     0\n"
                "  flipped U\u2192R:     1\n"
                "  flipped R\u2192K:     0    (rejected by A, kept by B)\n"
                "  flipped R\u2192U:     0\n"
                "  unchanged:       3\n"
                "  total flipped:   4\n"
                "\n"
                "precision (Kept \u2229 keep_flag=1 / Kept):\n"
                "  profile A: 66.7% (2/3)\n"
                "  profile B: n/a (no kept photos)\n"
                "\n"
                "coverage (Kept \u2229 keep_flag=1 / total keep_flag=1):\n"
                "  profile A: 66.7% (2/3)\n"
                "  profile B: 0.0% (0/3)\n"
                "\n"
                "per-kid keeper counts (kid_id: A \u2192 B):\n"
                "  kid_01: 2 \u2192 0\n"
                "  kid_02: 1 \u2192 0\n"
                "\n"
                "CSV written to: " +
                csv.string() + " (7 rows)\n");
  // The skip line appears once in each profile's run, because each cull reads the corpus again.
  const std::string missing =
      "  ! missing corpus file (skipping): " + (corpus_ / "kid_02/photo_003.jpg").string() + "\n";
  // The [cull] counts are running totals over the buckets: kid_01's 4 photos, then kid_02's 2 that
  // exist, then kid_03's 1 give 4, 6 and 7. Under A, 2+1+1, 3+2+1 and 3+3+1 reach the same totals,
  // and the final kept=3 and review=1 match the CSV's kept and undecided rows.
  EXPECT_EQ(rated.err,
            "batch_rater:\n"
            "  corpus-dir : " +
                corpus_.string() +
                "\n"
                "  profile-a  : " +
                tuned_.string() +
                "\n"
                "  profile-b  : studio\n"
                "  output     : " +
                csv.string() +
                "\n"
                "  resolved profile A: " +
                tuned_.string() +
                "\n"
                "  resolved profile B: studio (embedded)\n"
                "  photos in corpus: 8\n"
                "  loading ONNX models \u2026\n"
                "  models loaded.\n"
                "\n"
                "--- Profile A: " +
                tuned_.string() +
                " ---\n"
                "  Running pipeline with profile: " +
                tuned_.string() + " \u2026\n" + missing +
                "  [cull] bucket 1/3 \u2014 kept=2 rejected=1 review=1\n"
                "  [cull] bucket 2/3 \u2014 kept=3 rejected=2 review=1\n"
                "  [cull] bucket 3/3 \u2014 kept=3 rejected=3 review=1\n"
                "\n"
                "--- Profile B: studio (embedded) ---\n"
                "  Running pipeline with profile: studio (embedded) \u2026\n" +
                missing +
                "  [cull] bucket 1/3 \u2014 kept=0 rejected=4 review=0\n"
                "  [cull] bucket 2/3 \u2014 kept=0 rejected=6 review=0\n"
                "  [cull] bucket 3/3 \u2014 kept=0 rejected=7 review=0\n"
                "\n"
                "  writing CSV \u2026\n");

  // A second run gives the same bytes everywhere.
  const std::string first_csv = lumivar::testing::read_file(csv);
  // A second run must give identical out, err and CSV bytes, so no output may depend on timing or
  // iteration order.
  const auto again = run("batch_rater", args);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, rated.out);
  EXPECT_EQ(again.err, rated.err);
  EXPECT_EQ(lumivar::testing::read_file(csv), first_csv);

  // The CSV is written only after both culls; an unwritable path prints no summary.
  const fs::path unwritable = dir_ / "none" / "diff.csv";
  // Replaces only the --output value, which is the last argument, with a path in a directory that
  // does not exist.
  std::vector<std::string> failing = args;
  failing.back() = unwritable.string();
  const auto failed = run("batch_rater", failing);
  // The failure comes after "writing CSV", so both culls have run, yet out stays empty because the
  // summary is printed only after the file is written.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.ends_with("  writing CSV \u2026\nbatch_rater: write " +
                                   unwritable.string() +
                                   ": No such file or directory (os error 2)\n"))
      << failed.err;
}

// Runs the tuner on the tuned profile at P75 and P37.5, and checks the statistics, the histogram
// and the recommendation exactly.
TEST_F(CullingToolsTest, CutoffTunerRecommendsThresholds) {
  const std::vector<std::string> args = {"--profile",
                                         tuned_.string(),
                                         "--corpus-dir",
                                         corpus_.string(),
                                         "--excellent-percentile",
                                         "75",
                                         "--acceptable-percentile",
                                         "37.50"};
  const auto tuned = run("cutoff_tuner", args);
  ASSERT_EQ(tuned.exit_code, 0) << tuned.err;
  // Builds a histogram bar of full-block characters. The fullest bin, with 4 scores, gets 50, and
  // a bin with one score gets 13, a quarter of 50 (12.5) rounded up.
  const auto bar = [](int length) {
    std::string text;
    for (int i = 0; i < length; ++i) text += "\u2588";
    return text;
  };
  // An empty bin shows a count of 0 and no bar.
  const std::string empty_bin = "      0  \n";
  // The 6 sorted scores are 0.256012, 0.504024, 0.545872, 0.546507, 0.547777 and 0.547777, and
  // their mean is 2.947969/6 = 0.4913. The percentiles interpolate at rank p/100·5: P75 is rank
  // 3.75, giving 0.546507 + 0.75·0.00127 ≈ 0.5475, and P37.5 is rank 1.875, giving 0.504024 +
  // 0.875·0.041848 ≈ 0.5406. The ten bins each span (0.5478 − 0.2560)/10 ≈ 0.029.
  EXPECT_EQ(tuned.out,
            "\n"
            "=== Score distribution for profile '" +
                tuned_.string() +
                "' ===\n"
                "  n      : 6\n"
                "  min    : 0.2560\n"
                "  max    : 0.5478\n"
                "  mean   : 0.4913\n"
                "\n"
                "Percentiles:\n"
                "  P10  : 0.3800\n"
                "  P25  : 0.5145\n"
                "  P40  : 0.5459\n"
                "  P50  : 0.5462\n"
                "  P60  : 0.5465\n"
                "  P70  : 0.5471\n"
                "  P80  : 0.5478\n"
                "  P90  : 0.5478\n"
                "\n"
                "Histogram (10 bins):\n"
                "  [  0.256 ..   0.285)      1  " +
                bar(13) +
                "\n"
                "  [  0.285 ..   0.314)" +
                empty_bin + "  [  0.314 ..   0.344)" + empty_bin + "  [  0.344 ..   0.373)" +
                empty_bin + "  [  0.373 ..   0.402)" + empty_bin + "  [  0.402 ..   0.431)" +
                empty_bin + "  [  0.431 ..   0.460)" + empty_bin + "  [  0.460 ..   0.489)" +
                empty_bin + "  [  0.489 ..   0.519)      1  " + bar(13) +
                "\n"
                "  [  0.519 ..   0.548)      4  " +
                bar(50) +
                "\n"
                "\n"
                "=== Recommended thresholds ===\n"
                "Paste into [pick_policy] in profiles/tuned.toml:\n"
                "\n"
                "  excellent_threshold = 0.5475   # P75\n"
                "  acceptable_threshold = 0.5406  # P37.5\n"
                "\n"
                "Then refresh the cull baselines: bash scripts/cull-baselines.sh --update (from "
                "the repo root)\n");
  // The header echoes the percentiles after parsing, so "37.50" is shown as P37.5. It ends with
  // the 6 collected scores.
  EXPECT_EQ(tuned.err,
            "cutoff_tuner:\n"
            "  profile               : " +
                tuned_.string() +
                "\n"
                "  corpus-dir            : " +
                corpus_.string() +
                "\n"
                "  excellent percentile  : P75\n"
                "  acceptable percentile : P37.5\n"
                "  resolved profile      : " +
                tuned_.string() +
                "\n"
                "  photos in corpus      : 8\n"
                "  loading ONNX models \u2026\n"
                "  running pipeline \u2026\n"
                "  ! missing corpus file (skipping): " +
                (corpus_ / "kid_02/photo_003.jpg").string() +
                "\n"
                "  [cull] bucket 1/3 \u2014 kept=2 rejected=1 review=1\n"
                "  [cull] bucket 2/3 \u2014 kept=3 rejected=2 review=1\n"
                "  [cull] bucket 3/3 \u2014 kept=3 rejected=3 review=1\n"
                "  collected scores      : 6\n");
  // Repeated runs of the tuner must also match byte for byte.
  const auto again = run("cutoff_tuner", args);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, tuned.out);
  EXPECT_EQ(again.err, tuned.err);

  // A test set in which no photo has a face gives no score at all.
  lumivar::testing::write_file(
      dir_ / "faceless" / "manifest.csv",
      "original_filename,new_path,kid_id,photo_idx,keep_flag,capture_time,subject_count_min,"
      "subject_count_max,sibling_group_id\n"
      "h.jpg,kid_03/photo_001.jpg,kid_03,1,0,2024-05-14T12:00:00Z,1,1,\n");
  // Copies only kid_03's folder, so the single listed photo exists and the run fails for lack of
  // any score, not on a missing file.
  fs::copy(corpus_ / "kid_03", dir_ / "faceless" / "kid_03");
  const auto faceless =
      run("cutoff_tuner", {"--profile", "studio", "--corpus-dir", (dir_ / "faceless").string()});
  EXPECT_EQ(faceless.exit_code, 1);
  EXPECT_TRUE(faceless.err.ends_with(
      "cutoff_tuner: no per-photo scores collected \u2014 every photo had cull_score = "
      "NULL (no faces detected?)\n"))
      << faceless.err;
}

}  // namespace
}  // namespace lumivar::tools
