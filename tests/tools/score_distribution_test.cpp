// The score distribution of cutoff_tuner: percentiles, ordering, and the exact report text.
#include "tools/score_distribution.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lumivar::tools {
namespace {

// Builds a run of n full-block glyphs, the character the histogram draws its bars with, so an
// expected line can be written as a bar length.
std::string bar(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "\u2588";
  return text;
}

// The expected values fit linear interpolation at rank p/100·(n−1): for {1, 3} and p = 40 the rank
// is 0.4, giving 1 + 0.4·(3 − 1) = 1.8, and p = 70 gives 2.4.
TEST(Percentile, InterpolatesBetweenClosestRanks) {
  const std::vector<double> two = {1.0, 3.0};
  struct Case {
    double p;
    double expected;
  };
  for (const Case c :
       {Case{0, 1.0}, Case{25, 1.5}, Case{40, 1.8}, Case{50, 2.0}, Case{70, 2.4}, Case{100, 3.0}})
    EXPECT_DOUBLE_EQ(*percentile(two, c.p), c.expected) << c.p;
  // A single score is the answer for every p, and an empty list gives nullopt rather than a
  // number.
  const std::vector<double> one = {2.5};
  EXPECT_EQ(percentile(one, 0), 2.5);
  EXPECT_EQ(percentile(one, 90), 2.5);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
}

// The input puts 0.0 before -0.0, and the two compare equal under <, so this passes only if the
// sign of zero decides their order and -0.0 comes first.
TEST(SortScores, FollowsTheTotalOrder) {
  std::vector<double> scores = {1.5, 0.0, -0.0, -2.0, 0.5};
  sort_scores(scores);
  ASSERT_EQ(scores.size(), 5u);
  EXPECT_EQ(scores[0], -2.0);
  EXPECT_TRUE(std::signbit(scores[1]) && scores[1] == 0.0);
  EXPECT_TRUE(!std::signbit(scores[2]) && scores[2] == 0.0);
  EXPECT_EQ(scores[3], 0.5);
  EXPECT_EQ(scores[4], 1.5);
}

// Default rows carry no cull score, so row 1 is dropped; the kept scores stay in row order and are
// not sorted.
TEST(CollectCullScores, KeepsOnlyScoredRows) {
  std::vector<cache::manifest::PhotoRow> rows(3);
  rows[0].cull_score = 2.0;
  rows[2].cull_score = 1.0;
  EXPECT_EQ(collect_cull_scores(rows), (std::vector<double>{2.0, 1.0}));
}

// Ten bins span [1, 3] with width 0.2; the maximum 3.0 lands in the last bin, both non-empty bins
// hold the top count and get the full 50-glyph bar, and the thresholds come from P70 = 2.4 and
// P37.5 = 1 + 0.375·2 = 1.75.
TEST(RenderScoreReport, TwoScoresFillTheOuterBins) {
  const std::vector<double> scores = {1.0, 3.0};
  // An empty bin prints its count of 0 and no bar, so the line ends right after the two spaces.
  const std::string empty_bin = "      0  \n";
  // The first string names the profile in the header and the second names the toml file in the
  // paste hint.
  EXPECT_EQ(render_score_report(scores, {"studio (embedded)", "studio", 70, 37.5}),
            "\n"
            "=== Score distribution for profile 'studio (embedded)' ===\n"
            "  n      : 2\n"
            "  min    : 1.0000\n"
            "  max    : 3.0000\n"
            "  mean   : 2.0000\n"
            "\n"
            "Percentiles:\n"
            "  P10  : 1.2000\n"
            "  P25  : 1.5000\n"
            "  P40  : 1.8000\n"
            "  P50  : 2.0000\n"
            "  P60  : 2.2000\n"
            "  P70  : 2.4000\n"
            "  P80  : 2.6000\n"
            "  P90  : 2.8000\n"
            "\n"
            "Histogram (10 bins):\n"
            "  [  1.000 ..   1.200)      1  " +
                bar(50) +
                "\n"
                "  [  1.200 ..   1.400)" +
                empty_bin + "  [  1.400 ..   1.600)" + empty_bin + "  [  1.600 ..   1.800)" +
                empty_bin + "  [  1.800 ..   2.000)" + empty_bin + "  [  2.000 ..   2.200)" +
                empty_bin + "  [  2.200 ..   2.400)" + empty_bin + "  [  2.400 ..   2.600)" +
                empty_bin + "  [  2.600 ..   2.800)" + empty_bin +
                "  [  2.800 ..   3.000)      1  " + bar(50) +
                "\n"
                "\n"
                "=== Recommended thresholds ===\n"
                "Paste into [pick_policy] in profiles/studio.toml:\n"
                "\n"
                "  excellent_threshold = 2.4000   # P70\n"
                "  acceptable_threshold = 1.7500  # P37.5\n"
                "\n"
                "Then refresh the cull baselines: bash scripts/cull-baselines.sh --update (from "
                "the repo root)\n");
}

// With min equal to max there is no width to bin, so the histogram collapses to one "all n scores
// ≈" line; P0 and P100 both give the lone score.
TEST(RenderScoreReport, EqualScoresGiveOneHistogramLine) {
  const std::string report = render_score_report(std::vector<double>{2.5}, {"x", "x", 0, 100});
  EXPECT_NE(report.find("  n      : 1\n  min    : 2.5000\n  max    : 2.5000\n  mean   : 2.5000\n"),
            std::string::npos);
  EXPECT_NE(report.find("  P10  : 2.5000\n"), std::string::npos);
  EXPECT_NE(report.find("Histogram (10 bins):\n  all 1 scores \u2248 2.5000\n\n"),
            std::string::npos);
  EXPECT_NE(report.find(
                "  excellent_threshold = 2.5000   # P0\n  acceptable_threshold = 2.5000  # P100\n"),
            std::string::npos);
}

// Bin width is (10 − 0)/10 = 1; bars are count·50/7 rounded up, so 3 gives 21.43 → 22 and 1 gives
// 7.14 → 8, while the full bin of 7 gets 50.
TEST(RenderScoreReport, BarsScaleToTheFullestBinRoundingUp) {
  // Scores 0 to 10: seven in the first bin, three in the fifth, one (the maximum) in the last.
  std::vector<double> scores(7, 0.0);
  scores.insert(scores.end(), 3, 4.5);
  scores.push_back(10.0);
  const std::string report = render_score_report(scores, {"x", "x", 70, 40});
  EXPECT_NE(report.find("  [  0.000 ..   1.000)      7  " + bar(50) + "\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  [  4.000 ..   5.000)      3  " + bar(22) + "\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  [  9.000 ..  10.000)      1  " + bar(8) + "\n"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace lumivar::tools
