// The steps of one bucket that the cull run tests do not reach: the ranking order, the
// re-ranking switch, the burst step's switch and the one-keeper-per-burst check.
#include "imaging/culling/bucket.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "imaging/culling/bucket_steps.h"
#include "support/captured_log.h"

namespace lumivar::imaging::culling {
namespace {

using cache::manifest::BurstIndexUpdate;
using Ids = std::vector<std::string>;

// sort_ranking orders by score descending, then by id in byte order. So among the 2.0 scores B
// precedes a and b, and the two minus-infinity entries come last as m then n.
TEST(BucketRanking, ScoresDescendThenIdsAscend) {
  std::vector<RankingEntry> ranking = {{"b", 2.0F}, {"n", -INFINITY}, {"a", 2.0F},
                                       {"c", 3.0F}, {"B", 2.0F},      {"m", -INFINITY}};
  sort_ranking(ranking);
  Ids order;
  for (const auto& entry : ranking) order.push_back(entry.photo_id);
  EXPECT_EQ(order, (Ids{"c", "B", "a", "b", "m", "n"}));
}

// vlm_rerank_step returns the ranking unchanged here in both states. With re-ranking disabled it
// logs nothing; with it enabled it logs exactly one line naming why it was skipped.
TEST(BucketSteps, ReRankingNeverReordersAndSaysWhy) {
  auto profile = scoring_profile::load_preset_profile("studio");
  ASSERT_TRUE(profile);
  const std::vector<RankingEntry> ranking = {{"b", 1.0F}, {"a", 2.0F}};
  {
    lumivar::testing::CapturedLog log;
    profile->vlm.enabled = false;
    EXPECT_EQ(vlm_rerank_step(ranking, {}, *profile), ranking);
    EXPECT_TRUE(log.messages("imaging::culling").empty());
  }
  profile->vlm.enabled = true;
  const std::pair<const char*, const char*> cases[] = {
      {"Standard",
       "VLM enabled in profile but hardware tier is Standard (requires Premium); skipping"},
      {"Premium", "VLM enabled in profile but no model loaded (VLM_MODEL_PATH unset); skipping"},
  };
  for (const auto& [tier, line] : cases) {
    // The tier comes from this process-wide variable, set with overwrite on so each case sees its
    // own value. It is unset after the loop so later tests see no override.
    ASSERT_EQ(setenv("LUMIVAR_TIER_OVERRIDE", tier, 1), 0);
    lumivar::testing::CapturedLog log;
    EXPECT_EQ(vlm_rerank_step(ranking, {}, *profile), ranking);
    EXPECT_EQ(log.messages("imaging::culling"), Ids{line});
  }
  unsetenv("LUMIVAR_TIER_OVERRIDE");
}

TEST(BucketSteps, BurstStepFollowsTheProfileSwitch) {
  auto profile = scoring_profile::load_preset_profile("studio");
  ASSERT_TRUE(profile);
  // Two rows with the same camera serial and capture time fall into burst 0 even though no preview
  // is given.
  std::vector<cache::manifest::PhotoRow> rows(2);
  rows[0].id = "a";
  rows[1].id = "b";
  for (auto& row : rows) {
    row.camera_serial = "C";
    row.capture_time = "2026-05-04T09:00:00Z";
  }
  const std::vector<const ml::DecodedImage*> previews(2, nullptr);
  const auto clusters = burst_step(rows, previews, *profile);
  ASSERT_TRUE(clusters);
  EXPECT_EQ(clusters->burst_of, (std::vector<uint32_t>{0, 0}));
  profile->pick_policy.burst_diversity_enabled = false;
  EXPECT_FALSE(burst_step(rows, previews, *profile));
}

TEST(BucketSteps, BurstStepWithHashesGroupsAsFromThePreviews) {
  auto profile = scoring_profile::load_preset_profile("studio");
  ASSERT_TRUE(profile);
  // No time keys: only the hashes can join. Ramps one way (twice) and the other way, and a photo
  // without a preview.
  std::vector<cache::manifest::PhotoRow> rows(4);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].id = "p" + std::to_string(i);
  // Each ramp is a 90 by 40 grey RGB image whose columns step by 2, rising or falling, from lift.
  // With lift 3 the largest sample is 89 * 2 + 3 = 181, which still fits a byte.
  auto ramp = [](bool rising, uint8_t lift) {
    std::vector<uint8_t> samples;
    for (uint32_t y = 0; y < 40; ++y) {
      for (uint32_t x = 0; x < 90; ++x) {
        const uint8_t v = static_cast<uint8_t>((rising ? x : 89 - x) * 2 + lift);
        samples.insert(samples.end(), {v, v, v});
      }
    }
    return ml::DecodedImage::from_samples8(90, 40, 3, std::move(samples));
  };
  const ml::DecodedImage a = ramp(true, 0), b = ramp(false, 0), c = ramp(true, 3);
  const std::vector<const ml::DecodedImage*> previews = {&a, &b, &c, nullptr};
  std::vector<std::optional<policy::BurstHash>> hashes;
  for (const ml::DecodedImage* preview : previews) {
    hashes.push_back(preview ? policy::burst_hash(*preview) : std::nullopt);
  }
  const auto from_previews = burst_step(rows, previews, *profile);
  const auto from_hashes = burst_step_with_hashes(rows, hashes, *profile);
  ASSERT_TRUE(from_previews && from_hashes);
  // a and c, which ramp the same way, share burst 0. The reversed b gets burst 1, and the photo
  // with no preview or hash gets burst 2, so precomputed hashes group exactly as previews do.
  EXPECT_EQ(from_hashes->burst_of, (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(from_hashes->burst_of, from_previews->burst_of);
  EXPECT_EQ(from_hashes->burst_sizes, from_previews->burst_sizes);
  EXPECT_EQ(from_hashes->photo_ids, from_previews->photo_ids);
  profile->pick_policy.burst_diversity_enabled = false;
  EXPECT_FALSE(burst_step_with_hashes(rows, hashes, *profile));
}

TEST(BucketChecks, TwoKeepersInOneBurstAreLoggedOnce) {
  // c has no burst and d is alone in burst 1, so only a and b in burst 0 can give two keepers.
  const std::vector<BurstIndexUpdate> bursts = {{"a", 0}, {"b", 0}, {"c", std::nullopt}, {"d", 1}};
  {
    lumivar::testing::CapturedLog log;
    check_one_keeper_per_burst(Ids{"a", "c", "d"}, bursts);
    // Keepers are checked only against the burst list given, where a has no burst, so nothing is
    // logged.
    check_one_keeper_per_burst(Ids{"a", "b"}, std::vector<BurstIndexUpdate>{{"a", std::nullopt}});
    EXPECT_TRUE(log.messages("imaging::culling").empty());
  }
  lumivar::testing::CapturedLog log;
  check_one_keeper_per_burst(Ids{"b", "c", "a", "d"}, bursts);
  // One line covers all offending bursts: their count, then each burst's keepers in the order they
  // were passed, b before a.
  EXPECT_EQ(
      log.messages("imaging::culling"),
      Ids{R"(one-keeper-per-burst invariant violated: 1 burst(s) have multiple keepers — ["burst 0: [\"b\", \"a\"]"])"});
}

TEST(BucketScoring, AScoringFailureOnlySendsThatPhotoToReview) {
  std::vector<std::expected<ScoredPhoto, ImagingError>> results;
  ScoredPhoto ok;
  ok.photo_id = "a";
  ok.cull_score = 2.0;
  ok.signals_usable = true;
  results.emplace_back(ok);
  results.emplace_back(
      std::unexpected(ImagingError::make(ImagingErrorKind::OnnxRuntime, "bad tensor")));
  std::vector<cache::manifest::PhotoRow> rows(2);
  rows[0].id = "a";
  rows[1].id = "b";
  lumivar::testing::CapturedLog log;
  // Results pair with rows by position. The failed second result becomes a ScoredPhoto for row b
  // with unusable signals and no cull score, counted in failed and logged once.
  const CollectedScores collected = collect_scored_photos(std::move(results), rows);
  EXPECT_EQ(collected.failed, 1U);
  ASSERT_EQ(collected.scored.size(), 2U);
  EXPECT_EQ(collected.scored[1].photo_id, "b");
  EXPECT_FALSE(collected.scored[1].signals_usable);
  EXPECT_FALSE(collected.scored[1].cull_score);
  EXPECT_EQ(
      log.messages("imaging::culling"),
      Ids{"photo scoring failed for photo=b: ONNX runtime error: bad tensor — routing to review "
          "(undecided) so the run continues"});
}

}  // namespace
}  // namespace lumivar::imaging::culling
