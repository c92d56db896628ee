// Range and relation checks of a read scoring profile.
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/culling/scoring_profile/toml_reader_internal.h"
#include "number_text/number_text.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

// The upper bound of every weight.
constexpr double MAX_WEIGHT = 10.0;
// The perceptual hash has 64 bits, so a larger distance would join every pair of photos.
constexpr uint32_t MAX_BURST_HAMMING_DISTANCE = 64;
// The inclusive upper bound of ExtremePose.degrees; its lower bound 0 is exclusive, so the
// accepted range is (0, 180].
constexpr float MAX_POSE_DEGREES = 180.0F;

// Wraps the message as a Validation error. The bare std::unexpected converts into any
// std::expected with this error type, so the one helper serves both the void returns and the
// set-returning validate_rule_sets.
std::unexpected<ScoringProfileError> invalid(std::string message) {
  return std::unexpected(
      ScoringProfileError{ScoringProfileErrorKind::Validation, std::move(message)});
}

// Bounds are inclusive and NaN or infinity always fails, so a weight of exactly 10.0 passes while
// 10.0001 or NaN is rejected.
template <typename T>
bool is_within(T value, T low, T high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// Both ends are accepted: 0.0 and 1.0 pass, -0.01 and 1.01 fail.
bool is_unit_interval(float value) { return is_within(value, 0.0F, 1.0F); }

// Checks only the alternative that rule.form holds, and any alternative not matched by the three
// branches passes unchecked. The two indices serve only to locate the rule in the message.
std::expected<void, ScoringProfileError> validate_rule(const HardRejectRule& rule, size_t set_index,
                                                       size_t rule_index) {
  // The trailing space joins the field name, giving for example "rule_sets[1].hard_rejects[0]
  // AnyEyeClosed.threshold = 1.5 outside allowed range [0.0, 1.0]".
  const std::string prefix = fmt::format("rule_sets[{}].hard_rejects[{}] ", set_index, rule_index);
  auto out_of_unit_range = [&](std::string_view field, float value) {
    return invalid(fmt::format("{}{} = {} outside allowed range [0.0, 1.0]", prefix, field,
                               number_text::shortest(value)));
  };
  // Only the first failing threshold is reported: eye_threshold is checked before smile_threshold.
  if (const auto* r = std::get_if<HardRejectRule::AllEyesClosedNoSmile>(&rule.form)) {
    if (!is_unit_interval(r->eye_threshold)) {
      return out_of_unit_range("AllEyesClosedNoSmile.eye_threshold", r->eye_threshold);
    }
    if (!is_unit_interval(r->smile_threshold)) {
      return out_of_unit_range("AllEyesClosedNoSmile.smile_threshold", r->smile_threshold);
    }
  } else if (const auto* r = std::get_if<HardRejectRule::ExtremePose>(&rule.form)) {
    // Written out instead of using is_within because the lower bound is exclusive: 0 degrees is
    // rejected, 180 accepted.
    if (!(std::isfinite(r->degrees) && r->degrees > 0.0F && r->degrees <= MAX_POSE_DEGREES)) {
      return invalid(fmt::format("{}ExtremePose.degrees = {} outside allowed range (0.0, 180.0]",
                                 prefix, number_text::shortest(r->degrees)));
    }
  } else if (const auto* r = std::get_if<HardRejectRule::AnyEyeClosed>(&rule.form)) {
    if (!is_unit_interval(r->threshold)) {
      return out_of_unit_range("AnyEyeClosed.threshold", r->threshold);
    }
  }
  return {};
}

}  // namespace

// For each set in turn it checks the name is non-empty, then unique, then every hard reject, and
// stops at the first failure. The returned views point into the RuleSet names, so the set is
// usable only while rule_sets stays alive and unchanged.
std::expected<std::set<std::string_view>, ScoringProfileError> validate_rule_sets(
    std::span<const RuleSet> rule_sets) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < rule_sets.size(); ++i) {
    const RuleSet& rule_set = rule_sets[i];
    if (rule_set.name.empty())
      return invalid(fmt::format("rule_sets[{}].name must be non-empty", i));
    // A failed insert means an earlier set had this name; the error names the later index, e.g.
    // names "a", "b", "a" fail at rule_sets[2].
    if (!names.insert(rule_set.name).second) {
      return invalid(fmt::format(
          "rule_sets[{}].name = {} is duplicated — rule set names must be unique within a profile",
          i, detail::quoted_text(rule_set.name)));
    }
    for (size_t j = 0; j < rule_set.hard_rejects.size(); ++j) {
      // The error is moved into a fresh unexpected because the function's value type differs from
      // validate_rule's void.
      if (auto checked = validate_rule(rule_set.hard_rejects[j], i, j); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
  }
  return names;
}

// Both references may name the same rule set; the names are checked before the two unit-interval
// thresholds.
std::expected<void, ScoringProfileError> validate_classifier(
    const BurstClassifierConfig& classifier, const std::set<std::string_view>& rule_set_names) {
  if (!rule_set_names.contains(classifier.studio_rule_set)) {
    return invalid(fmt::format(
        "classifier.studio_rule_set = {} does not match any rule_set name in this profile",
        detail::quoted_text(classifier.studio_rule_set)));
  }
  if (!rule_set_names.contains(classifier.default_rule_set)) {
    return invalid(fmt::format(
        "classifier.default_rule_set = {} does not match any rule_set name in this profile",
        detail::quoted_text(classifier.default_rule_set)));
  }
  if (!is_unit_interval(classifier.studio_min_median_gaze)) {
    return invalid(
        fmt::format("classifier.studio_min_median_gaze = {} outside allowed range [0.0, 1.0]",
                    number_text::shortest(classifier.studio_min_median_gaze)));
  }
  if (!is_unit_interval(classifier.studio_max_mean_head_pose)) {
    return invalid(
        fmt::format("classifier.studio_max_mean_head_pose = {} outside allowed range [0.0, 1.0]",
                    number_text::shortest(classifier.studio_max_mean_head_pose)));
  }
  return {};
}

// Runs the weights, pick policy, coverage, rule sets and classifier checks in that order and
// returns the first failure. The classifier check needs the names gathered from the rule sets, so
// those two stay last.
std::expected<void, ScoringProfileError> validate_profile(const TomlProfileFile& profile) {
  const ScoringWeights& w = profile.weights;
  const std::pair<std::string_view, double> weights[] = {
      {"sharpness_eye_region", w.sharpness_eye_region},
      {"eyes_open", w.eyes_open},
      {"smile_genuine", w.smile_genuine},
      {"gaze_at_camera", w.gaze_at_camera},
      {"head_pose_extreme_penalty", w.head_pose_extreme_penalty},
      {"mouth_open_penalty", w.mouth_open_penalty},
      {"expression_pleasant_reward", w.expression_pleasant_reward},
      {"expression_negative_penalty", w.expression_negative_penalty},
      {"expression_arousal_extreme_penalty", w.expression_arousal_extreme_penalty},
  };
  // Each weight is checked to be at least 0 before it is added, so the sum is 0.0 only when every
  // weight is 0.0; one weight of 0.5 is enough to pass.
  double sum = 0.0;
  for (const auto& [key, value] : weights) {
    if (!is_within(value, 0.0, MAX_WEIGHT)) {
      return invalid(fmt::format("weight {} = {} outside allowed range [0.0, 10.0]", key,
                                 number_text::shortest(value)));
    }
    sum += value;
  }
  if (sum == 0.0) {
    return invalid(
        "all scoring weights are 0.0 — at least one weight must be positive, otherwise every "
        "photo scores identically and ranking degrades to alphabetical photo-id order");
  }

  const PickPolicy& policy = profile.pick_policy;
  // floor_per_bucket may equal the target: floor 3 with target 3 passes, floor 4 with target 3
  // fails.
  if (policy.target_per_bucket == 0) return invalid("pick_policy.target_per_bucket must be >= 1");
  if (policy.floor_per_bucket > policy.target_per_bucket) {
    return invalid(fmt::format("pick_policy.floor_per_bucket = {} exceeds target_per_bucket = {}",
                               policy.floor_per_bucket, policy.target_per_bucket));
  }
  if (!std::isfinite(policy.excellent_threshold)) {
    return invalid(fmt::format("pick_policy.excellent_threshold = {} must be finite",
                               number_text::shortest(policy.excellent_threshold)));
  }
  if (!std::isfinite(policy.acceptable_threshold)) {
    return invalid(fmt::format("pick_policy.acceptable_threshold = {} must be finite",
                               number_text::shortest(policy.acceptable_threshold)));
  }
  // Equal thresholds are accepted; only acceptable above excellent fails.
  if (policy.acceptable_threshold > policy.excellent_threshold) {
    return invalid(
        fmt::format("pick_policy.acceptable_threshold = {} exceeds excellent_threshold = {}",
                    number_text::shortest(policy.acceptable_threshold),
                    number_text::shortest(policy.excellent_threshold)));
  }
  // The threshold is unsigned, so only the upper bound needs checking, and 64 itself passes.
  if (policy.burst_hamming_threshold > MAX_BURST_HAMMING_DISTANCE) {
    return invalid(
        fmt::format("pick_policy.burst_hamming_threshold = {} exceeds 64 (pHash is "
                    "64-bit)",
                    policy.burst_hamming_threshold));
  }

  const CoverageThresholds& c = profile.coverage;
  const std::pair<std::string_view, float> coverage[] = {
      {"coverage.eyes_open", c.eyes_open},
      {"coverage.smile", c.smile},
      {"coverage.gaze", c.gaze},
      {"coverage.pose", c.pose},
      {"coverage.mouth_open", c.mouth_open},
  };
  for (const auto& [path, value] : coverage) {
    if (!is_unit_interval(value)) {
      return invalid(fmt::format("{} = {} outside allowed range [0.0, 1.0]", path,
                                 number_text::shortest(value)));
    }
  }

  // The views in names point into profile.rule_sets, which the caller's profile keeps alive
  // through the classifier check below.
  auto names = validate_rule_sets(profile.rule_sets);
  if (!names) return std::unexpected(std::move(names.error()));
  return validate_classifier(profile.classifier, *names);
}

}  // namespace lumivar::imaging::culling::scoring_profile
