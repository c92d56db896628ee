/*
 * Decides the fate of each photo in one bucket. Gaze and head-pose statistics choose a rule set,
 * and the hard-reject rules sort each photo into NoSignals, HardRejected or Passed. Passed photos
 * become tiered candidates, and pick_keepers fills the kept list from the excellent tier up to the
 * target, tops it up from the acceptable tier up to the floor, and sends every other photo to
 * review or rejected. The burst-aware entry chooses rules per burst and lets only each burst's
 * best Passed photo compete. JudgedPhoto pointers point into the caller's input span.
 */
#include "imaging/culling/policy/pick_policy.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "imaging/culling/policy/burst_clustering.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling::policy {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::pick_policy";

using scoring_profile::BurstClassifierConfig;
using scoring_profile::HardRejectRule;
using scoring_profile::PickPolicy;
using scoring_profile::PoseAxis;
using scoring_profile::RuleSet;

// Candidates best first: score descending by total order, then photo id ascending.
bool ranks_before(const PickCandidate& a, const PickCandidate& b) {
  // The reversed arguments make the order descending. Under the total order, +0.0 ranks above -0.0
  // and a positive NaN ranks above +inf, so equal-looking scores still have a fixed place and the
  // sort stays deterministic.
  const std::strong_ordering by_score = std::strong_order(b.score, a.score);
  if (by_score != 0) return by_score < 0;
  return a.photo_id < b.photo_id;
}

float pose_angle(const FaceSignals& signals, PoseAxis axis) {
  switch (axis) {
    case PoseAxis::Yaw:
      return signals.head_yaw_deg;
    case PoseAxis::Pitch:
      return signals.head_pitch_deg;
    case PoseAxis::Roll:
      return signals.head_roll_deg;
  }
  // Reached only for an axis value outside the three enumerators; such a value is read as yaw.
  return signals.head_yaw_deg;
}

bool rule_holds(const HardRejectRule& rule, const PickInput& photo) {
  // Absent eye data reads as fully closed. With an eye threshold of 0.3, such a photo meets 0 <
  // 0.3, so any eye rule holds for it.
  const float left = photo.eyes ? photo.eyes->left_open : 0.0F;
  const float right = photo.eyes ? photo.eyes->right_open : 0.0F;
  return std::visit(
      [&](const auto& form) -> bool {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, HardRejectRule::AllEyesClosedNoSmile>) {
          // Left 0.2 and right 0.4 give a mean of 0.3. The rule holds when 0.3 is below the eye
          // threshold and the smile score is below the smile threshold.
          const auto eye_mean =
              static_cast<float>((static_cast<double>(left) + static_cast<double>(right)) * 0.5);
          return eye_mean < form.eye_threshold && photo.signals.smile_score < form.smile_threshold;
        } else if constexpr (std::is_same_v<Form, HardRejectRule::ExtremePose>) {
          return std::fabs(pose_angle(photo.signals, form.axis)) > form.degrees;
        } else {
          // The remaining rule form holds when either eye alone is under the threshold, so one
          // closed eye is enough.
          return left < form.threshold || right < form.threshold;
        }
      },
      rule.form);
}

CandidateTier tier_of(double score, const PickPolicy& policy) {
  // Both thresholds are inclusive. With excellent 0.8 and acceptable 0.5, a score of 0.8 is
  // Excellent, 0.79 is Acceptable and 0.49 is Below. A -inf or NaN score fails both comparisons
  // and is Below.
  if (score >= policy.excellent_threshold) return CandidateTier::Excellent;
  if (score >= policy.acceptable_threshold) return CandidateTier::Acceptable;
  return CandidateTier::Below;
}

PickCandidate make_candidate(const PickInput& photo, const PickPolicy& policy) {
  const double score = static_cast<double>(photo.score);
  return PickCandidate{photo.photo_id, score, tier_of(score, policy)};
}

PickResult empty_pick(const PickPolicy& policy) {
  PickResult result;
  // An empty bucket counts as low coverage unless the floor is 0.
  result.low_coverage = policy.floor_per_bucket != 0;
  return result;
}

}  // namespace

float head_pose_extremity(const FaceSignals& signals) {
  const float yaw = std::fabs(signals.head_yaw_deg) / 90.0F;
  const float pitch = std::fabs(signals.head_pitch_deg) / 45.0F;
  const float roll = std::fabs(signals.head_roll_deg) / 45.0F;
  // fmax passes over a NaN operand in favour of a number.
  const float largest = std::fmax(std::fmax(yaw, pitch), roll);
  // Yaw 45 gives 0.5, pitch 30 gives about 0.667 and roll 60 gives about 1.333, so the result is
  // capped at 1. Only when all three terms are NaN is the result NaN.
  return largest > 1.0F ? 1.0F : largest;
}

std::pair<float, float> burst_signal_stats(
    std::span<const std::string> group,
    const std::unordered_map<std::string_view, const PickInput*>& by_id) {
  if (group.empty()) return {0.0F, 0.0F};
  std::vector<float> gazes;
  gazes.reserve(group.size());
  float extremity_sum = 0.0F;
  for (const std::string& id : group) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      gazes.push_back(0.0F);
      continue;
    }
    gazes.push_back(it->second->signals.gaze_at_camera);
    extremity_sum += head_pose_extremity(it->second->signals);
  }
  // Sorting by the total order gives a NaN gaze a defined place; a plain < would break the strict
  // weak ordering that std::sort requires.
  std::sort(gazes.begin(), gazes.end(),
            [](float a, float b) { return std::strong_order(a, b) < 0; });
  const size_t n = gazes.size();
  // For an even count the two middle values are averaged. For example, 0.1, 0.5, 0.7, 0.9 give
  // (0.5 + 0.7) / 2 = 0.6.
  const float median =
      n % 2 == 1
          ? gazes[n / 2]
          : static_cast<float>(
                (static_cast<double>(gazes[n / 2 - 1]) + static_cast<double>(gazes[n / 2])) / 2.0);
  // A photo missing from by_id adds nothing to the sum but still counts in n, so it pulls the mean
  // toward 0.
  const float mean = extremity_sum / static_cast<float>(n);
  return {median, mean};
}

std::vector<HardRejectRule> choose_rule_set(float median_gaze, float mean_extremity,
                                            std::span<const RuleSet> rule_sets,
                                            const BurstClassifierConfig& classifier) {
  // Any comparison with NaN is false, so a NaN statistic gives the default class.
  const bool studio = median_gaze >= classifier.studio_min_median_gaze &&
                      mean_extremity < classifier.studio_max_mean_head_pose;
  const std::string& wanted = studio ? classifier.studio_rule_set : classifier.default_rule_set;
  for (const RuleSet& set : rule_sets) {
    // When several rule sets share a name, the first one wins. The rules are returned as a copy.
    if (set.name == wanted) return set.hard_rejects;
  }
  return {};
}

RuleOutcome evaluate_hard_rejects(const PickInput& photo, std::span<const HardRejectRule> rules) {
  if (!photo.signals_usable) return RuleOutcome::NoSignals;
  for (const HardRejectRule& rule : rules) {
    if (rule_holds(rule, photo)) return RuleOutcome::HardRejected;
  }
  return RuleOutcome::Passed;
}

std::vector<PickCandidate> collect_candidates(std::span<const JudgedPhoto> photos,
                                              const PickPolicy& policy) {
  std::vector<PickCandidate> candidates;
  for (const JudgedPhoto& judged : photos) {
    if (judged.outcome == RuleOutcome::Passed) {
      candidates.push_back(make_candidate(*judged.photo, policy));
    }
  }
  return candidates;
}

PickResult pick_keepers(std::span<const PickCandidate> candidates,
                        std::span<const JudgedPhoto> photos, const PickPolicy& policy) {
  std::vector<const PickCandidate*> excellent;
  std::vector<const PickCandidate*> acceptable;
  for (const PickCandidate& candidate : candidates) {
    if (candidate.tier == CandidateTier::Excellent) excellent.push_back(&candidate);
    if (candidate.tier == CandidateTier::Acceptable) acceptable.push_back(&candidate);
  }
  const auto by_rank = [](const PickCandidate* a, const PickCandidate* b) {
    return ranks_before(*a, *b);
  };
  std::stable_sort(excellent.begin(), excellent.end(), by_rank);
  std::stable_sort(acceptable.begin(), acceptable.end(), by_rank);

  PickResult result;
  // Take excellent candidates up to the target. With target 3, floor 5, two excellent and four
  // acceptable candidates, both excellent ones are kept and min(5 - 2, 4) = 3 acceptable ones are
  // added, giving 5 keepers.
  const size_t target = std::min<size_t>(policy.target_per_bucket, excellent.size());
  for (size_t i = 0; i < target; ++i) result.kept.push_back(excellent[i]->photo_id);
  // This guard keeps the unsigned subtraction below from wrapping around when the target already
  // reaches the floor.
  if (result.kept.size() < policy.floor_per_bucket) {
    const size_t top_up =
        std::min<size_t>(policy.floor_per_bucket - result.kept.size(), acceptable.size());
    for (size_t i = 0; i < top_up; ++i) result.kept.push_back(acceptable[i]->photo_id);
  }

  // These views point into result.kept, which is not changed after this line, so they stay valid.
  const std::unordered_set<std::string_view> kept(result.kept.begin(), result.kept.end());
  for (const JudgedPhoto& judged : photos) {
    const PickInput& photo = *judged.photo;
    switch (judged.outcome) {
      case RuleOutcome::NoSignals:
        result.review.push_back(photo.photo_id);
        break;
      case RuleOutcome::HardRejected:
        result.rejected.push_back(photo.photo_id);
        break;
      case RuleOutcome::Passed:
        if (kept.contains(photo.photo_id)) break;
        // A passed photo that was not kept goes to review when its score reaches the excellent
        // threshold, for example an excellent photo beyond the target or a burst's runner-up.
        // Lower scores, including acceptable photos that were not needed for the top-up, are
        // rejected.
        if (static_cast<double>(photo.score) >= policy.excellent_threshold) {
          result.review.push_back(photo.photo_id);
        } else {
          result.rejected.push_back(photo.photo_id);
        }
        break;
    }
  }
  // Coverage is low when the floor was not reached, or when a non-empty bucket ended with nothing
  // kept and nothing to review.
  result.low_coverage = result.kept.size() < policy.floor_per_bucket ||
                        (result.kept.empty() && result.review.empty() && !photos.empty());
  return result;
}

PickResult apply_pick_policy(std::span<const PickInput> photos, const PickPolicy& policy,
                             std::span<const RuleSet> rule_sets,
                             const BurstClassifierConfig& classifier) {
  if (photos.empty()) return empty_pick(policy);
  std::unordered_map<std::string_view, const PickInput*> by_id;
  std::vector<std::string> ids;
  ids.reserve(photos.size());
  for (const PickInput& photo : photos) {
    // For a duplicate id, emplace keeps the first photo while ids keeps every entry. The
    // duplicates are therefore counted once each in the statistics, all with the first photo's
    // signals.
    by_id.emplace(photo.photo_id, &photo);
    ids.push_back(photo.photo_id);
  }
  const auto [median, mean] = burst_signal_stats(ids, by_id);
  const std::vector<HardRejectRule> rules = choose_rule_set(median, mean, rule_sets, classifier);

  std::vector<JudgedPhoto> judged;
  judged.reserve(photos.size());
  for (const PickInput& photo : photos) {
    judged.push_back(JudgedPhoto{&photo, evaluate_hard_rejects(photo, rules)});
  }
  const std::vector<PickCandidate> candidates = collect_candidates(judged, policy);
  return pick_keepers(candidates, judged, policy);
}

PickResult apply_pick_policy_with_bursts(std::span<const PickInput> photos,
                                         const PickPolicy& policy, const BurstClusters& clusters,
                                         std::span<const RuleSet> rule_sets,
                                         const BurstClassifierConfig& classifier) {
  if (photos.empty()) return empty_pick(policy);
  std::unordered_map<std::string_view, const PickInput*> by_id;
  for (const PickInput& photo : photos) by_id.emplace(photo.photo_id, &photo);

  // The rules of each burst, from that burst's own statistics.
  const size_t burst_count = std::max<size_t>(clusters.burst_count, 1);
  // There is always at least one group, so burst 0 exists as the fallback even when the clusters
  // report no bursts.
  std::vector<std::vector<std::string>> groups(burst_count);
  const size_t clustered = std::min(clusters.photo_ids.size(), clusters.burst_of.size());
  for (size_t i = 0; i < clustered; ++i) {
    // A burst index out of range is left out of every group's statistics.
    if (clusters.burst_of[i] < burst_count)
      groups[clusters.burst_of[i]].push_back(clusters.photo_ids[i]);
  }
  std::vector<std::vector<HardRejectRule>> rules_of_burst;
  rules_of_burst.reserve(burst_count);
  for (const auto& group : groups) {
    const auto [median, mean] = burst_signal_stats(group, by_id);
    rules_of_burst.push_back(choose_rule_set(median, mean, rule_sets, classifier));
  }

  // The first position of each id in the clusters.
  std::unordered_map<std::string_view, uint32_t> burst_by_id;
  for (size_t i = 0; i < clustered; ++i)
    burst_by_id.emplace(clusters.photo_ids[i], clusters.burst_of[i]);

  std::vector<JudgedPhoto> judged;
  std::vector<uint32_t> burst_of_photo;
  judged.reserve(photos.size());
  burst_of_photo.reserve(photos.size());
  for (const PickInput& photo : photos) {
    uint32_t burst = 0;
    if (const auto it = burst_by_id.find(photo.photo_id); it != burst_by_id.end()) {
      burst = it->second;
    } else {
      log::warn(LOG_TARGET,
                fmt::format("photo_id '{}' not found in BurstClusters; treating as burst 0",
                            photo.photo_id));
    }
    // An out-of-range burst index from the clusters also falls back to burst 0, but without a
    // warning.
    if (burst >= burst_count) burst = 0;
    judged.push_back(JudgedPhoto{&photo, evaluate_hard_rejects(photo, rules_of_burst[burst])});
    burst_of_photo.push_back(burst);
  }

  // The best Passed photo of each burst: a greater score, or an equal one with a smaller id,
  // replaces the best; plain comparisons, so a NaN score neither replaces nor is replaced.
  std::vector<std::optional<PickCandidate>> best(burst_count);
  for (size_t i = 0; i < judged.size(); ++i) {
    if (judged[i].outcome != RuleOutcome::Passed) continue;
    PickCandidate candidate = make_candidate(*judged[i].photo, policy);
    std::optional<PickCandidate>& slot = best[burst_of_photo[i]];
    if (!slot || candidate.score > slot->score ||
        (candidate.score == slot->score && candidate.photo_id < slot->photo_id)) {
      slot = std::move(candidate);
    }
  }
  // The candidates come out in burst-index order; pick_keepers sorts them itself.
  std::vector<PickCandidate> candidates;
  for (auto& slot : best) {
    if (slot) candidates.push_back(std::move(*slot));
  }
  // A Passed photo that lost to its burst's best photo is not a candidate. pick_keepers still
  // places it through the Passed branch, in review or rejected by score.
  return pick_keepers(candidates, judged, policy);
}

BucketCoverageReport bucket_coverage_report(std::span<const PickInput> photos,
                                            const scoring_profile::CoverageThresholds&) {
  if (photos.empty()) {
    return BucketCoverageReport{"No photos captured for this student", 0, true};
  }
  // Any non-empty bucket reports its size and no reshoot, whatever the count.
  return BucketCoverageReport{std::nullopt, photos.size(), false};
}

}  // namespace lumivar::imaging::culling::policy
