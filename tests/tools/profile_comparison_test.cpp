// The profile comparison of batch_rater: labels joined from the test set, the CSV text and the
// summary text.
#include "tools/profile_comparison.h"

#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::tools {
namespace {

using cache::manifest::CullDecision;

// Builds a manifest row with only the id, cull decision and cull score set; every other PhotoRow
// field keeps its default.
cache::manifest::PhotoRow photo(std::string id, CullDecision decision,
                                std::optional<double> score) {
  cache::manifest::PhotoRow row;
  row.id = std::move(id);
  row.cull_decision = decision;
  row.cull_score = score;
  return row;
}

RatedPhoto rated(std::string id, std::string kid, bool keep, CullDecision decision,
                 std::optional<double> score = {}) {
  // The braced list follows RatedPhoto's member order (score first), not this helper's parameter
  // order, so it must change if those members are reordered.
  return RatedPhoto{score, std::move(id), std::move(kid), keep, decision};
}

TEST(JoinCorpusLabels, TakesTheLastRowOfAPathAndMarksUnknownPhotos) {
  // The first two rows share a path; the second row (kid_09, keep flag true) is the one the join
  // is expected to use.
  const std::vector<CorpusRow> corpus = {
      {"kid_01/a.jpg", "kid_01", "t", std::nullopt, 1, false},
      {"kid_01/a.jpg", "kid_09", "t", std::nullopt, 1, true},
      {"kid_02/b.jpg", "kid_02", "t", std::nullopt, 1, false},
  };
  // The output follows manifest order, so x.jpg comes first even though it is not in the corpus at
  // all.
  const auto joined =
      join_corpus_labels(corpus, {photo("x.jpg", CullDecision::Rejected, std::nullopt),
                                  photo("kid_01/a.jpg", CullDecision::Kept, 3.5)});
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].photo_id, "x.jpg");
  // A photo with no corpus row gets kid "unknown" and a false keep flag, and keeps its own empty
  // score.
  EXPECT_EQ(joined[0].kid_id, "unknown");
  EXPECT_FALSE(joined[0].keep_flag);
  EXPECT_EQ(joined[0].score, std::nullopt);
  // kid_09 rather than kid_01 shows the later corpus row replaced the earlier one, and that the
  // kid comes from the corpus, not from the path prefix.
  EXPECT_EQ(joined[1].kid_id, "kid_09");
  EXPECT_TRUE(joined[1].keep_flag);
  EXPECT_EQ(joined[1].decision, CullDecision::Kept);
  EXPECT_EQ(joined[1].score, 3.5);
}

TEST(RenderDiffCsv, PairsEachPhotoWithItsOutcomeUnderB) {
  // A decides which rows appear and in what order; B is only looked up by photo id.
  const std::vector<RatedPhoto> a = {
      rated("k1/a.jpg", "k1", true, CullDecision::Kept, 3.2),
      rated("k1/b.jpg", "k1", false, CullDecision::Kept, 3.2615),
      rated("k1/c.jpg", "k1", false, CullDecision::Pending),
      rated("k2/d.jpg", "k2", false, CullDecision::Undecided, 1.0),
  };
  const std::vector<RatedPhoto> b = {
      rated("k1/a.jpg", "k1", true, CullDecision::Undecided, 1.0),  // replaced by the later entry
      rated("k1/a.jpg", "k1", true, CullDecision::Rejected),
      rated("k1/b.jpg", "k1", false, CullDecision::Kept, 3.0),
      rated("k1/c.jpg", "k1", false, CullDecision::Kept, 2.0),
      rated("k9/only-b.jpg", "k9", false, CullDecision::Kept, 2.0),
  };
  // Scores print with six decimals (3.2615 becomes 3.261500) and an absent score is an empty
  // field. For a.jpg, B's later entry (rejected, no score) wins, so flipped is 1. Pending in A
  // against kept in B still counts as flipped in the CSV. d.jpg has no B row, so its decision_b is
  // "missing" and flipped is 0. k9/only-b.jpg, present only in B, is dropped.
  EXPECT_EQ(render_diff_csv(a, b),
            "photo_id,kid_id,keep_flag,score_a,decision_a,score_b,decision_b,flipped\n"
            "k1/a.jpg,k1,1,3.200000,kept,,rejected,1\n"
            "k1/b.jpg,k1,0,3.261500,kept,3.000000,kept,0\n"
            "k1/c.jpg,k1,0,,pending,2.000000,kept,1\n"
            "k2/d.jpg,k2,0,1.000000,undecided,,missing,0\n");
}

TEST(WriteDiffCsv, ReplacesTheFileAndNeverCreatesAFolder) {
  lumivar::testing::TempDir dir;
  const std::vector<RatedPhoto> a = {rated("k/a.jpg", "k", false, CullDecision::Kept)};
  lumivar::testing::write_file(dir / "diff.csv", "old content that is longer than the new one\n");
  // The return value is the row count, one per A photo. Reading the file back proves the longer
  // old text left no tail.
  EXPECT_EQ(write_diff_csv(dir / "diff.csv", a, {}), 1u);
  EXPECT_EQ(lumivar::testing::read_file(dir / "diff.csv"), render_diff_csv(a, {}));
  const auto missing_folder = write_diff_csv(dir / "none" / "diff.csv", a, {});
  // The error message embeds the full path followed by the OS error text and number.
  EXPECT_EQ(missing_folder.error(), "write " + (dir / "none" / "diff.csv").string() +
                                        ": No such file or directory (os error 2)");
}

TEST(RenderComparisonSummary, CountsFlipsPrecisionCoverageAndKeepersPerKid) {
  std::vector<RatedPhoto> a = {
      rated("1", "kid_02", true, CullDecision::Kept),        // K->R
      rated("2", "kid_02", true, CullDecision::Kept),        // kept by both
      rated("3", "kid_01", false, CullDecision::Kept),       // K->U
      rated("4", "kid_01", false, CullDecision::Undecided),  // U->K
      rated("5", "kid_03", false, CullDecision::Undecided),  // U->R
      rated("6", "kid_03", false, CullDecision::Rejected),   // R->K
      rated("7", "kid_03", false, CullDecision::Rejected),   // R->U
      rated("8", "kid_04", true, CullDecision::Pending),     // pending counts as unchanged
      rated("9", "kid_05", false, CullDecision::Rejected),   // no B outcome: counted nowhere
  };
  std::vector<RatedPhoto> b = {
      rated("1", "kid_02", true, CullDecision::Rejected),
      rated("2", "kid_02", true, CullDecision::Kept),
      rated("3", "kid_01", false, CullDecision::Undecided),
      rated("4", "kid_01", false, CullDecision::Kept),
      rated("5", "kid_03", false, CullDecision::Rejected),
      rated("6", "kid_03", false, CullDecision::Kept),
      rated("7", "kid_03", false, CullDecision::Undecided),
      rated("8", "kid_04", true, CullDecision::Kept),
  };
  // Precision A is 2/3: photos 1, 2 and 3 are kept, and 1 and 2 are flagged. Precision B is 2/4:
  // photos 2, 4, 6 and 8 are kept, and 2 and 8 are flagged. Coverage divides by the three flagged
  // photos 1, 2 and 8. "photos: 9" and "9 rows" echo the passed count, even though only eight
  // photos have a B outcome. Kids print sorted by id, and kid_05 has no keepers in either profile,
  // so it is absent.
  EXPECT_EQ(render_comparison_summary(a, b, "studio (embedded)", "lifestyle (embedded)",
                                      "out/diff.csv", 9),
            "\n"
            "=== batch_rater summary ===\n"
            "profile A: studio (embedded)\n"
            "profile B: lifestyle (embedded)\n"
            "\n"
            "photos: 9\n"
            "  flipped K\u2192R:     1    (kept by A, rejected by B)\n"
            "  flipped K\u2192U:     1    (kept by A, undecided by B)\n"
            "  flipped U\u2192K:     1\n"
            "  flipped U\u2192R:     1\n"
            "  flipped R\u2192K:     1    (rejected by A, kept by B)\n"
            "  flipped R\u2192U:     1\n"
            "  unchanged:       2\n"
            "  total flipped:   6\n"
            "\n"
            "precision (Kept \u2229 keep_flag=1 / Kept):\n"
            "  profile A: 66.7% (2/3)\n"
            "  profile B: 50.0% (2/4)\n"
            "\n"
            "coverage (Kept \u2229 keep_flag=1 / total keep_flag=1):\n"
            "  profile A: 66.7% (2/3)\n"
            "  profile B: 66.7% (2/3)\n"
            "\n"
            "per-kid keeper counts (kid_id: A \u2192 B):\n"
            "  kid_01: 1 \u2192 1\n"
            "  kid_02: 2 \u2192 1\n"
            "  kid_03: 0 \u2192 1\n"
            "  kid_04: 0 \u2192 1\n"
            "\n"
            "CSV written to: out/diff.csv (9 rows)\n");

  // No keepers and no keep flags; a count wider than its field is written whole.
  std::vector<RatedPhoto> many(12345, rated("", "k", false, CullDecision::Rejected));
  // Each row gets its own id so that each A photo matches its own B photo.
  for (size_t i = 0; i < many.size(); ++i) many[i].photo_id = std::to_string(i);
  std::vector<RatedPhoto> flipped = many;
  for (RatedPhoto& p : flipped) p.decision = CullDecision::Undecided;
  const std::string summary = render_comparison_summary(many, flipped, "a", "b", "d.csv", 12345);
  EXPECT_NE(summary.find("  flipped R\u2192U:  12345\n"), std::string::npos) << summary;
  // Every photo flipped, so the total equals the R→U count.
  EXPECT_NE(summary.find("  total flipped:12345\n"), std::string::npos);
  // With nothing kept by either profile, precision prints n/a instead of dividing by zero.
  EXPECT_NE(summary.find("  profile A: n/a (no kept photos)\n  profile B: n/a (no kept photos)\n"),
            std::string::npos);
  // Coverage likewise prints n/a when no photo carries the keep flag.
  EXPECT_NE(
      summary.find("  profile A: n/a (no flagged photos)\n  profile B: n/a (no flagged photos)\n"),
      std::string::npos);
  // Kid "k" has zero keepers under both profiles, so the per-kid list is empty and the header runs
  // straight into the blank line.
  EXPECT_NE(summary.find("(kid_id: A \u2192 B):\n\nCSV written to"), std::string::npos);
}

}  // namespace
}  // namespace lumivar::tools
