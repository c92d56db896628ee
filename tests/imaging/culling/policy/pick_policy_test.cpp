/*
 * Tests the per-bucket pick policy, where scores split photos into an excellent tier and an
 * acceptable tier, the target and the floor decide how many are kept, and hard-reject rules drop
 * photos by eye openness, smile or head pose. Small builders give a policy, a default photo with
 * open eyes, a two-way burst classifier and two rule sets. The burst tests build BurstClusters by
 * hand with clusters_of, so only the best photo of each burst competes and each burst picks its
 * own rule set from its median gaze and mean pose extremity.
 */
#include "imaging/culling/policy/pick_policy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "imaging/culling/policy/burst_clustering.h"
#include "support/captured_log.h"

namespace lumivar::imaging::culling::policy {
namespace {

using scoring_profile::BurstClassifierConfig;
using scoring_profile::HardRejectRule;
using scoring_profile::PickPolicy;
using scoring_profile::PoseAxis;
using scoring_profile::RuleSet;
using Ids = std::vector<std::string>;

// A missing reading: an eye, a gaze or a pose angle set to NaN must pass over the rule or
// statistic rather than trigger it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// With the default thresholds a score of 3.3 is excellent, 3.0 and 2.7 are acceptable, and 1.0 is
// below both tiers.
PickPolicy policy(uint32_t target, uint32_t floor, double excellent = 3.26,
                  double acceptable = 2.69) {
  PickPolicy p;
  p.target_per_bucket = target;
  p.floor_per_bucket = floor;
  p.excellent_threshold = excellent;
  p.acceptable_threshold = acceptable;
  return p;
}

// A photo with open eyes, a neutral face and the given score.
PickInput photo(std::string id, float score) {
  PickInput p;
  p.photo_id = std::move(id);
  p.score = score;
  // Smile 0.5, gaze 0.5, no head rotation and mouth 0.1. Gaze 0.5 is below the classifier's 0.6,
  // so a bucket of these photos takes the lifestyle rule set.
  p.signals = FaceSignals{0.5F, 0.5F, 0.0F, 0.0F, 0.0F, 0.1F};
  p.eyes = ml::EyeOpenness{0.9F, 0.9F, false};
  return p;
}

// Names the studio set, then the lifestyle set, then the gaze and extremity bounds. A median gaze
// of 0.65 with extremity 0.29 picks studio; a lower gaze or an extremity of 0.3 picks lifestyle.
BurstClassifierConfig classifier() {
  return BurstClassifierConfig{"studio_portrait", "lifestyle_candid", 0.6F, 0.3F};
}

std::vector<RuleSet> rule_sets() {
  return {
      RuleSet{"studio_portrait", {HardRejectRule{HardRejectRule::AnyEyeClosed{0.5F}}}},
      RuleSet{"lifestyle_candid",
              {HardRejectRule{HardRejectRule::AllEyesClosedNoSmile{0.3F, 0.2F}}}},
  };
}

// Runs the policy with no bursts. An empty rule-set list means no hard rejects apply.
PickResult pick(const std::vector<PickInput>& photos, const PickPolicy& p,
                const std::vector<RuleSet>& sets = {}) {
  return apply_pick_policy(photos, p, sets, classifier());
}

TEST(PickPolicy, TwoTiersFillTheTargetThenTopUpToTheFloor) {
  // 3 excellent and 4 acceptable candidates, target 10 and floor 5.
  const std::vector<PickInput> photos = {photo("a1", 2.8F), photo("e1", 3.3F), photo("a2", 3.0F),
                                         photo("e2", 3.9F), photo("a3", 2.7F), photo("e3", 3.5F),
                                         photo("a4", 2.9F), photo("b1", 1.0F)};
  // All three excellent photos fit the target of 10. The acceptable ones then top kept up to the
  // floor of 5, best first (a2 3.0, a4 2.9). a1 and a3 are left over and rejected, and b1 is below
  // both tiers and rejected.
  const PickResult result = pick(photos, policy(10, 5));
  EXPECT_EQ(result.kept, (Ids{"e2", "e3", "e1", "a2", "a4"}));
  EXPECT_EQ(result.rejected, (Ids{"a1", "a3", "b1"}));
  EXPECT_TRUE(result.review.empty());
  EXPECT_FALSE(result.low_coverage);
}

TEST(PickPolicy, ExcellentBeyondTheTargetGoesToReviewAndAcceptableIsNotTaken) {
  const std::vector<PickInput> photos = {photo("e1", 3.3F), photo("e2", 3.4F), photo("e3", 3.5F),
                                         photo("e4", 3.6F), photo("e5", 3.7F), photo("a1", 3.0F)};
  // Only two of the five excellent photos fit the target. The other three go to review in
  // ascending id order. Kept already meets the floor of 1, so a1 is rejected.
  const PickResult result = pick(photos, policy(2, 1));
  EXPECT_EQ(result.kept, (Ids{"e5", "e4"}));
  EXPECT_EQ(result.review, (Ids{"e1", "e2", "e3"}));
  EXPECT_EQ(result.rejected, (Ids{"a1"}));
}

TEST(PickPolicy, EqualScoresAreOrderedByPhotoIdBytes) {
  // "B" sorts before "a" in byte order.
  const PickResult result = pick({photo("a", 3.5F), photo("B", 3.5F)}, policy(1, 0));
  EXPECT_EQ(result.kept, (Ids{"B"}));
  EXPECT_EQ(result.review, (Ids{"a"}));
}

TEST(PickPolicy, UnusableSignalsAndNoFacePhotos) {
  PickInput unusable = photo("u", 9.0F);
  unusable.signals_usable = false;
  // No face: score -inf, zero signals, no eyes, signals usable.
  PickInput no_face;
  no_face.photo_id = "n";
  const std::vector<PickInput> photos = {unusable, no_face};
  // The result is the same with and without rule sets. Unusable signals send even a 9.0 score to
  // review, and a photo with no face is rejected. Nothing is kept against a floor of 5, so
  // coverage is low.
  for (const auto& sets : {std::vector<RuleSet>{}, rule_sets()}) {
    const PickResult result = pick(photos, policy(10, 5), sets);
    EXPECT_TRUE(result.kept.empty());
    EXPECT_EQ(result.review, (Ids{"u"}));
    EXPECT_EQ(result.rejected, (Ids{"n"}));
    EXPECT_TRUE(result.low_coverage);
  }
}

TEST(PickPolicy, HardRejectRulesAreStrict) {
  struct Case {
    HardRejectRule rule;
    float left, right, smile, yaw;
    RuleOutcome outcome;
  };
  // The AnyEyeClosed cases show an eye at exactly 0.5 passes and 0.49 rejects. ExtremePose on yaw
  // compares the magnitude, so -30 passes and -30.5 rejects, while the pitch rule ignores a yaw of
  // -80. The last two cases differ only in smile, so the smile alone decides there.
  const Case cases[] = {
      {{HardRejectRule::AnyEyeClosed{0.5F}}, 0.5F, 0.5F, 0.5F, 0.0F, RuleOutcome::Passed},
      {{HardRejectRule::AnyEyeClosed{0.5F}}, 0.49F, 0.9F, 0.5F, 0.0F, RuleOutcome::HardRejected},
      {{HardRejectRule::AnyEyeClosed{0.5F}}, NaN, 0.9F, 0.5F, 0.0F, RuleOutcome::Passed},
      {{HardRejectRule::ExtremePose{PoseAxis::Yaw, 30.0F}},
       1,
       1,
       0.5F,
       -30.0F,
       RuleOutcome::Passed},
      {{HardRejectRule::ExtremePose{PoseAxis::Yaw, 30.0F}},
       1,
       1,
       0.5F,
       -30.5F,
       RuleOutcome::HardRejected},
      {{HardRejectRule::ExtremePose{PoseAxis::Pitch, 30.0F}},
       1,
       1,
       0.5F,
       -80.0F,
       RuleOutcome::Passed},
      {{HardRejectRule::AllEyesClosedNoSmile{0.3F, 0.2F}},
       0.2F,
       0.3F,
       0.1F,
       0.0F,
       RuleOutcome::HardRejected},
      {{HardRejectRule::AllEyesClosedNoSmile{0.3F, 0.2F}},
       0.2F,
       0.3F,
       0.2F,
       0.0F,
       RuleOutcome::Passed},
  };
  for (const Case& c : cases) {
    // Each case starts from the default photo and overrides only the eyes, the smile and the yaw,
    // so any other field can't decide the outcome.
    PickInput p = photo("p", 3.0F);
    p.eyes = ml::EyeOpenness{c.left, c.right, false};
    p.signals.smile_score = c.smile;
    p.signals.head_yaw_deg = c.yaw;
    EXPECT_EQ(evaluate_hard_rejects(p, std::vector<HardRejectRule>{c.rule}), c.outcome)
        << c.left << " " << c.right << " " << c.smile << " " << c.yaw;
  }
  PickInput unusable = photo("p", 3.0F);
  unusable.signals_usable = false;
  // Unusable signals give NoSignals before any rule is consulted, even with an empty rule list.
  EXPECT_EQ(evaluate_hard_rejects(unusable, {}), RuleOutcome::NoSignals);
}

TEST(PickPolicy, RuleSetChoiceFollowsMedianGazeAndMeanExtremity) {
  auto stats = [](std::vector<float> gazes, float yaw) {
    std::vector<PickInput> photos;
    Ids ids;
    for (size_t i = 0; i < gazes.size(); ++i) {
      PickInput p = photo("p" + std::to_string(i), 3.0F);
      p.signals.gaze_at_camera = gazes[i];
      p.signals.head_yaw_deg = yaw;
      photos.push_back(p);
      ids.push_back(p.photo_id);
    }
    std::unordered_map<std::string_view, const PickInput*> by_id;
    for (const auto& p : photos) by_id.emplace(p.photo_id, &p);
    ids.push_back("missing");  // counts as gaze 0 and extremity 0
    return burst_signal_stats(ids, by_id);
  };
  // 0.9, 0.5, 0.7, 0.6 and the missing photo's 0: median 0.6.
  auto [median, mean] = stats({0.9F, 0.5F, 0.7F, 0.6F}, 18.0F);
  // The four gazes plus the missing photo's 0 sort to 0, 0.5, 0.6, 0.7, 0.9. Yaw 18 gives
  // extremity 0.2 for each found photo, so the mean is 0.8 / 5 = 0.16.
  EXPECT_FLOAT_EQ(median, 0.6F);
  EXPECT_FLOAT_EQ(mean, 0.2F * 4 / 5);
  // Even count: mean of the two middle values.
  std::tie(median, mean) = stats({0.5F, 0.6F, 0.7F}, 0.0F);
  // With the missing photo's 0 this is four values, 0, 0.5, 0.6 and 0.7, so the median is (0.5 +
  // 0.6) / 2.
  EXPECT_FLOAT_EQ(median, 0.55F);

  const auto sets = rule_sets();
  // Studio needs a high gaze together with an extremity below 0.3; 0.3 itself falls to lifestyle.
  // A NaN gaze also falls to lifestyle. With no rule sets the chosen rule list is empty.
  EXPECT_EQ(choose_rule_set(0.65F, 0.29F, sets, classifier()), sets[0].hard_rejects);
  EXPECT_EQ(choose_rule_set(0.55F, 0.0F, sets, classifier()), sets[1].hard_rejects);
  EXPECT_EQ(choose_rule_set(0.65F, 0.3F, sets, classifier()), sets[1].hard_rejects);
  EXPECT_EQ(choose_rule_set(NaN, 0.0F, sets, classifier()), sets[1].hard_rejects);
  EXPECT_TRUE(choose_rule_set(0.65F, 0.0F, {}, classifier()).empty());

  FaceSignals extreme{0.5F, 0.5F, NaN, 90.0F, 0.0F, 0.0F};
  EXPECT_EQ(head_pose_extremity(extreme), 1.0F);  // NaN passed over; 2 capped at 1
  extreme.head_pitch_deg = 9.0F;
  // With yaw NaN skipped, a pitch of 9 degrees gives 0.2, on the same scale under which 90 degrees
  // gave 2 before the cap.
  EXPECT_FLOAT_EQ(head_pose_extremity(extreme), 0.2F);
}

TEST(PickPolicy, LowCoverageAndEmptyBuckets) {
  EXPECT_TRUE(pick({}, policy(10, 5)).low_coverage);
  EXPECT_FALSE(pick({}, policy(10, 0)).low_coverage);

  PickInput closed = photo("c", 3.5F);
  closed.eyes = ml::EyeOpenness{0.1F, 0.1F, false};
  closed.signals.smile_score = 0.0F;
  // Floor 0 and every photo hard-rejected: low coverage.
  PickResult result = pick({closed}, policy(10, 0), rule_sets());
  // Default gaze picks the lifestyle set, and eyes at 0.1 with smile 0 meet AllEyesClosedNoSmile.
  EXPECT_EQ(result.rejected, (Ids{"c"}));
  EXPECT_TRUE(result.low_coverage);
  // Floor 0, nothing kept, one photo in review: not low.
  PickInput unusable = photo("u", 1.0F);
  unusable.signals_usable = false;
  result = pick({closed, unusable}, policy(10, 0), rule_sets());
  EXPECT_FALSE(result.low_coverage);

  // An empty bucket gets the no-photos message, a count of 0 and the flag set. One photo gets no
  // message and the flag clear.
  const BucketCoverageReport empty = bucket_coverage_report({}, {});
  EXPECT_EQ(empty, (BucketCoverageReport{"No photos captured for this student", 0, true}));
  EXPECT_EQ(bucket_coverage_report(std::vector<PickInput>{photo("a", 1.0F)}, {}),
            (BucketCoverageReport{std::nullopt, 1, false}));
}

// Builds the clusters from a per-photo burst index and grows burst_sizes so each index has a slot.
// For example, {0, 0, 0, 1} gives sizes {3, 1} and burst_count 2.
BurstClusters clusters_of(Ids ids, std::vector<uint32_t> burst_of) {
  BurstClusters c;
  c.photo_ids = std::move(ids);
  c.burst_of = std::move(burst_of);
  for (uint32_t b : c.burst_of) {
    if (b >= c.burst_sizes.size()) c.burst_sizes.resize(b + 1, 0);
    ++c.burst_sizes[b];
  }
  c.burst_count = static_cast<uint32_t>(c.burst_sizes.size());
  return c;
}

TEST(PickPolicyWithBursts, OnlyTheBestOfEachBurstCompetes) {
  const std::vector<PickInput> photos = {photo("x", 3.4F), photo("w", 3.4F), photo("v", 3.1F),
                                         photo("s", 3.0F)};
  const BurstClusters c = clusters_of({"x", "w", "v", "s"}, {0, 0, 0, 1});
  const PickResult result =
      apply_pick_policy_with_bursts(photos, policy(10, 5), c, {}, classifier());
  // x and w tie at 3.4, and w wins burst 0 by byte order. The tied loser x lands in review, and v
  // is rejected. s is alone in burst 1 and kept as acceptable. Two kept against a floor of 5 is
  // low coverage.
  EXPECT_EQ(result.kept, (Ids{"w", "s"}));
  EXPECT_EQ(result.review, (Ids{"x"}));
  EXPECT_EQ(result.rejected, (Ids{"v"}));
  EXPECT_TRUE(result.low_coverage);
}

TEST(PickPolicyWithBursts, EachBurstTakesItsOwnRuleSet) {
  // Burst 0 looks at the camera (studio: any eye closed below 0.5 rejects); burst 1 does not
  // (lifestyle: only closed eyes without a smile reject).
  auto squint = [](std::string id, float gaze) {
    PickInput p = photo(std::move(id), 3.5F);
    p.signals.gaze_at_camera = gaze;
    p.eyes = ml::EyeOpenness{0.4F, 0.9F, false};
    return p;
  };
  const std::vector<PickInput> photos = {squint("s", 0.9F), squint("l", 0.1F)};
  const PickResult result = apply_pick_policy_with_bursts(
      photos, policy(10, 1), clusters_of({"s", "l"}, {0, 1}), rule_sets(), classifier());
  // Both photos have a left eye at 0.4 and smile 0.5. The studio burst rejects s for one eye below
  // 0.5. The lifestyle burst keeps l because its eyes are not all closed.
  EXPECT_EQ(result.kept, (Ids{"l"}));
  EXPECT_EQ(result.rejected, (Ids{"s"}));
}

TEST(PickPolicyWithBursts, BurstWithoutCandidateAndUnknownPhoto) {
  PickInput closed = photo("c", 3.9F);
  closed.eyes = ml::EyeOpenness{0.1F, 0.1F, false};
  closed.signals.smile_score = 0.0F;
  PickInput unusable = photo("u", 3.9F);
  unusable.signals_usable = false;
  const PickInput stray = photo("z", 3.3F);
  // Captures log messages for the duration of the test so the warning about the stray photo can be
  // checked by channel.
  lumivar::testing::CapturedLog log;
  const PickResult result =
      apply_pick_policy_with_bursts(std::vector<PickInput>{closed, unusable, stray}, policy(10, 1),
                                    clusters_of({"c", "u"}, {0, 0}), rule_sets(), classifier());
  // Burst 0 has no candidate, since c is hard-rejected and u has unusable signals. The stray z is
  // not in the clusters, so it is logged, counted as burst 0 and kept as that burst's only
  // contender.
  EXPECT_EQ(result.kept, (Ids{"z"}));
  EXPECT_EQ(result.rejected, (Ids{"c"}));
  EXPECT_EQ(result.review, (Ids{"u"}));
  EXPECT_EQ(log.messages("imaging::pick_policy"),
            (Ids{"photo_id 'z' not found in BurstClusters; treating as burst 0"}));
}

}  // namespace
}  // namespace lumivar::imaging::culling::policy
