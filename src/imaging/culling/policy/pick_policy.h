// Pick policy: decides, for the photos of one student bucket, which become keepers, which are
// rejected and which are left for the photographer to review. A rule set is chosen from the
// bucket's gaze and head-pose statistics, its hard-reject rules are applied to every photo, the
// photos that pass are sorted into two score tiers, keepers are taken from the top tier up to a
// target and topped up from the second tier to a floor, and a bucket that ends with too few
// keepers is flagged. The burst-aware form judges each burst of near-identical shots on its own
// and lets only the best photo of a burst compete.
//
// Sorting uses the IEEE total order of the scores with ties broken by photo id in byte order, so
// the pick is the same on every run for the same input.
//
// Pure functions over their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/culling/face_signals.h"
#include "imaging/culling/ml/eye_state.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling::policy {

struct BurstClusters;

// One photo as the pick sees it. Intentionally copyable value.
struct PickInput {
  std::string photo_id;
  float score = -INFINITY;                                  // the finite face score, else -inf
  FaceSignals signals{0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F};  // all 0 without face signals
  std::optional<ml::EyeOpenness> eyes;                      // absent reads as 0 for both eyes
  bool signals_usable = true;
};

enum class RuleOutcome : uint8_t { NoSignals = 0, HardRejected = 1, Passed = 2 };

enum class CandidateTier : uint8_t { Excellent = 0, Acceptable = 1, Below = 2 };

// A photo that passed the rules. Intentionally copyable value.
struct PickCandidate {
  std::string photo_id;
  double score = 0.0;  // the 32-bit score widened exactly
  CandidateTier tier = CandidateTier::Below;
};

// The pick of one bucket; every input photo is in exactly one of the three lists.
// Intentionally copyable value.
struct PickResult {
  std::vector<std::string> kept;      // excellent keepers, then acceptable top-ups, in sort order
  std::vector<std::string> rejected;  // in input order
  std::vector<std::string> review;    // in input order
  bool low_coverage = false;

  bool operator==(const PickResult&) const = default;
};

// Intentionally copyable value.
struct BucketCoverageReport {
  std::optional<std::string> reshoot_reason;
  uint64_t photo_count = 0;
  bool reshoot = false;

  bool operator==(const BucketCoverageReport&) const = default;
};

// One photo with its rule outcome, borrowed from the caller's PickInput list (valid while it is).
struct JudgedPhoto {
  const PickInput* photo = nullptr;
  RuleOutcome outcome = RuleOutcome::NoSignals;
};

// The larger of |yaw|/90, |pitch|/45 and |roll|/45, capped at 1, in 32-bit floats; a term that is
// not a number is passed over in favour of one that is.
float head_pose_extremity(const FaceSignals& signals);

// (median gaze, mean head-pose extremity) of the group. A photo missing from `by_id` counts as 0
// and 0; an empty group gives (0, 0).
std::pair<float, float> burst_signal_stats(
    std::span<const std::string> group,
    const std::unordered_map<std::string_view, const PickInput*>& by_id);

// The hard-reject rules of the first rule set named as the group's class (studio or default)
// requires; empty when no rule set has that name. A statistic that is not a number gives the
// default class.
std::vector<scoring_profile::HardRejectRule> choose_rule_set(
    float median_gaze, float mean_extremity, std::span<const scoring_profile::RuleSet> rule_sets,
    const scoring_profile::BurstClassifierConfig& classifier);

// NoSignals when the photo's signals are unusable; else HardRejected when a rule holds (strict
// comparisons; a comparison with a value that is not a number never holds); else Passed.
RuleOutcome evaluate_hard_rejects(const PickInput& photo,
                                  std::span<const scoring_profile::HardRejectRule> rules);

// A candidate for every Passed photo, in input order, with its tier.
std::vector<PickCandidate> collect_candidates(std::span<const JudgedPhoto> photos,
                                              const scoring_profile::PickPolicy& policy);

// The two-tier pick over `candidates`; every photo of `photos` is placed in one list.
PickResult pick_keepers(std::span<const PickCandidate> candidates,
                        std::span<const JudgedPhoto> photos,
                        const scoring_profile::PickPolicy& policy);

// The pick of a bucket without bursts: one rule set for the whole bucket.
PickResult apply_pick_policy(std::span<const PickInput> photos,
                             const scoring_profile::PickPolicy& policy,
                             std::span<const scoring_profile::RuleSet> rule_sets,
                             const scoring_profile::BurstClassifierConfig& classifier);

// The burst-aware pick: a rule set per burst, and only the best Passed photo of each burst is a
// candidate, so at most one photo of a burst is kept. A photo missing from the clusters is
// treated as burst 0 after a warning (target "imaging::pick_policy").
PickResult apply_pick_policy_with_bursts(std::span<const PickInput> photos,
                                         const scoring_profile::PickPolicy& policy,
                                         const BurstClusters& clusters,
                                         std::span<const scoring_profile::RuleSet> rule_sets,
                                         const scoring_profile::BurstClassifierConfig& classifier);

// A reshoot with "No photos captured for this student" for an empty bucket; otherwise no reshoot
// and the photo count. The thresholds do not change the report.
BucketCoverageReport bucket_coverage_report(std::span<const PickInput> photos,
                                            const scoring_profile::CoverageThresholds& thresholds);

}  // namespace lumivar::imaging::culling::policy
