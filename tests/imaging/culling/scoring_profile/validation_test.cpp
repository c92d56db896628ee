/*
 * Each case starts from the studio preset, breaks it in one way, and checks that validate_profile
 * fails with the Validation kind and the exact text of the first check that fails. Several cases
 * break two fields at once, so the expected message also pins down the order of the checks:
 * weights, pick policy, coverage, then each rule set in turn, then the classifier. A second table
 * sets fields to values on the edge of their ranges, which must still pass. The last test shows
 * that parse_profile_toml runs the same validation after a float value has narrowed from its TOML
 * double.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

using Rule = HardRejectRule;

// The 64-bit constants are for double fields such as weights and pick-policy thresholds; NAN32 is
// for float fields such as coverage, rule thresholds and classifier limits.
constexpr double NAN64 = std::numeric_limits<double>::quiet_NaN();
constexpr double INF64 = std::numeric_limits<double>::infinity();
constexpr float NAN32 = std::numeric_limits<float>::quiet_NaN();

// The studio preset: two rule sets, the first with an extreme-pose, an any-eye and a blink rule.
TomlProfileFile studio() {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  auto profile = load_preset_profile("studio");
  EXPECT_TRUE(profile.has_value());
  return *profile;
}

// Writes one value into all nine ScoringWeights members in aggregate order, so a case can reach
// the all-zero sum check or leave a single weight nonzero.
void zero_weights(TomlProfileFile& p, double value) {
  p.weights = ScoringWeights{value, value, value, value, value, value, value, value, value};
}

// std::get throws std::bad_variant_access unless the first rule of the first set is ExtremePose,
// as the preset comment above says it is.
Rule::ExtremePose& pose_rule(TomlProfileFile& p) {
  return std::get<Rule::ExtremePose>(p.rule_sets[0].hard_rejects[0].form);
}

// label names the case in failure output, breaks mutates a fresh preset copy, and message is the
// exact expected error text.
struct BrokenCase {
  std::string label;
  std::function<void(TomlProfileFile&)> breaks;
  std::string message;
};

TEST(ValidateProfile, ReportsTheFirstFailedCheckWithItsMessage) {
  const std::vector<BrokenCase> cases = {
      {"weight above range, checked before the all-zero sum",
       [](auto& p) {
         // The other eight weights are zero, so the sum check would fail too; getting the range
         // message shows each weight is range-checked before the sum.
         zero_weights(p, 0.0);
         p.weights.sharpness_eye_region = 11.0;
       },
       "weight sharpness_eye_region = 11 outside allowed range [0.0, 10.0]"},
      {"NaN weight", [](auto& p) { p.weights.eyes_open = NAN64; },
       "weight eyes_open = NaN outside allowed range [0.0, 10.0]"},
      {"negative weight", [](auto& p) { p.weights.expression_arousal_extreme_penalty = -0.5; },
       "weight expression_arousal_extreme_penalty = -0.5 outside allowed range [0.0, 10.0]"},
      {"all weights zero", [](auto& p) { zero_weights(p, 0.0); },
       "all scoring weights are 0.0 — at least one weight must be positive, otherwise every photo "
       "scores identically and ranking degrades to alphabetical photo-id order"},
      {"all weights negative zero", [](auto& p) { zero_weights(p, -0.0); },
       "all scoring weights are 0.0 — at least one weight must be positive, otherwise every photo "
       "scores identically and ranking degrades to alphabetical photo-id order"},
      {"target 0 before the floor",
       [](auto& p) {
         // Floor 3 above target 0 would also fail; the expected text shows target >= 1 is checked
         // first.
         p.pick_policy.target_per_bucket = 0;
         p.pick_policy.floor_per_bucket = 3;
       },
       "pick_policy.target_per_bucket must be >= 1"},
      {"floor above target",
       [](auto& p) {
         p.pick_policy.target_per_bucket = 10;
         p.pick_policy.floor_per_bucket = 12;
       },
       "pick_policy.floor_per_bucket = 12 exceeds target_per_bucket = 10"},
      {"infinite excellent threshold", [](auto& p) { p.pick_policy.excellent_threshold = INF64; },
       "pick_policy.excellent_threshold = inf must be finite"},
      {"NaN acceptable threshold", [](auto& p) { p.pick_policy.acceptable_threshold = NAN64; },
       "pick_policy.acceptable_threshold = NaN must be finite"},
      {"-inf acceptable threshold", [](auto& p) { p.pick_policy.acceptable_threshold = -INF64; },
       "pick_policy.acceptable_threshold = -inf must be finite"},
      {"acceptable above excellent",
       [](auto& p) {
         // Both values are finite, so the ordering check is reached; they print in shortest form,
         // as 3 and 2.5.
         p.pick_policy.acceptable_threshold = 3.0;
         p.pick_policy.excellent_threshold = 2.5;
       },
       "pick_policy.acceptable_threshold = 3 exceeds excellent_threshold = 2.5"},
      {"hamming distance above 64", [](auto& p) { p.pick_policy.burst_hamming_threshold = 65; },
       "pick_policy.burst_hamming_threshold = 65 exceeds 64 (pHash is 64-bit)"},
      {"coverage above 1", [](auto& p) { p.coverage.pose = 1.5F; },
       "coverage.pose = 1.5 outside allowed range [0.0, 1.0]"},
      {"coverage checked in field order",
       [](auto& p) {
         // Both fields are invalid, yet eyes_open is reported, so eyes_open is checked before
         // mouth_open.
         p.coverage.mouth_open = -1.0F;
         p.coverage.eyes_open = NAN32;
       },
       "coverage.eyes_open = NaN outside allowed range [0.0, 1.0]"},
      {"empty rule-set name", [](auto& p) { p.rule_sets[0].name = ""; },
       "rule_sets[0].name must be non-empty"},
      {"duplicate rule-set name", [](auto& p) { p.rule_sets[0].name = "lifestyle_candid"; },
       "rule_sets[1].name = \"lifestyle_candid\" is duplicated — rule set names must be unique "
       "within a profile"},
      {"zero pose limit", [](auto& p) { pose_rule(p).degrees = 0.0F; },
       "rule_sets[0].hard_rejects[0] ExtremePose.degrees = 0 outside allowed range (0.0, 180.0]"},
      {"negative zero pose limit", [](auto& p) { pose_rule(p).degrees = -0.0F; },
       "rule_sets[0].hard_rejects[0] ExtremePose.degrees = -0 outside allowed range (0.0, 180.0]"},
      {"pose limit above 180", [](auto& p) { pose_rule(p).degrees = 180.0001F; },
       "rule_sets[0].hard_rejects[0] ExtremePose.degrees = 180.0001 outside allowed range (0.0, "
       "180.0]"},
      {"any-eye threshold above 1",
       [](auto& p) { p.rule_sets[0].hard_rejects[1] = Rule{Rule::AnyEyeClosed{1.5F}}; },
       "rule_sets[0].hard_rejects[1] AnyEyeClosed.threshold = 1.5 outside allowed range [0.0, "
       "1.0]"},
      {"blink eye threshold before smile threshold",
       [](auto& p) {
         // Both thresholds are invalid; eye_threshold is reported, so it is checked before
         // smile_threshold.
         p.rule_sets[1].hard_rejects[0] = Rule{Rule::AllEyesClosedNoSmile{-0.1F, NAN32}};
       },
       "rule_sets[1].hard_rejects[0] AllEyesClosedNoSmile.eye_threshold = -0.1 outside allowed "
       "range [0.0, 1.0]"},
      {"blink smile threshold",
       [](auto& p) {
         // With a valid eye threshold of 0.3, the NaN smile threshold is now the first failure.
         p.rule_sets[1].hard_rejects[0] = Rule{Rule::AllEyesClosedNoSmile{0.3F, NAN32}};
       },
       "rule_sets[1].hard_rejects[0] AllEyesClosedNoSmile.smile_threshold = NaN outside allowed "
       "range [0.0, 1.0]"},
      {"rule set 0 is checked completely before rule set 1",
       [](auto& p) {
         // Renaming set 1 gives it the same name as set 0, yet the error is in set 0's third rule:
         // each set, rules included, is fully checked before the next set's name.
         p.rule_sets[0].hard_rejects[2] = Rule{Rule::AllEyesClosedNoSmile{0.3F, 2.0F}};
         p.rule_sets[1].name = "studio_portrait";
       },
       "rule_sets[0].hard_rejects[2] AllEyesClosedNoSmile.smile_threshold = 2 outside allowed "
       "range [0.0, 1.0]"},
      {"no rule sets at all", [](auto& p) { p.rule_sets.clear(); },
       "classifier.studio_rule_set = \"studio_portrait\" does not match any rule_set name in this "
       "profile"},
      {"unknown default rule set",
       [](auto& p) { p.classifier.default_rule_set = "Lifestyle_candid"; },
       "classifier.default_rule_set = \"Lifestyle_candid\" does not match any rule_set name in "
       "this profile"},
      {"names are quoted with escapes",
       [](auto& p) {
         // The duplicate is reported at the second occurrence, index 1, with the quote, backslash
         // and newline escaped in the message.
         p.rule_sets[0].name = "a\"b\\c\n";
         p.rule_sets[1].name = "a\"b\\c\n";
       },
       "rule_sets[1].name = \"a\\\"b\\\\c\\n\" is duplicated — rule set names must be unique "
       "within a profile"},
      {"control characters beyond ASCII are escaped too",
       [](auto& p) { p.classifier.studio_rule_set = "a\x1b\xc2\x85\xc2\x9f\xc2\xa0"; },
       "classifier.studio_rule_set = \"a\\u{1b}\\u{85}\\u{9f}\xc2\xa0\" does not match any "
       "rule_set name in this profile"},
      {"studio gaze limit", [](auto& p) { p.classifier.studio_min_median_gaze = 1.5F; },
       "classifier.studio_min_median_gaze = 1.5 outside allowed range [0.0, 1.0]"},
      {"studio head-pose limit", [](auto& p) { p.classifier.studio_max_mean_head_pose = NAN32; },
       "classifier.studio_max_mean_head_pose = NaN outside allowed range [0.0, 1.0]"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so one case's breakage never leaks into the next.
    TomlProfileFile profile = studio();
    c.breaks(profile);
    auto checked = validate_profile(profile);
    // ASSERT ends the whole test at the first case that wrongly passes, before error() is read
    // from a value.
    ASSERT_FALSE(checked.has_value()) << c.label;
    EXPECT_EQ(checked.error().kind, ScoringProfileErrorKind::Validation) << c.label;
    EXPECT_EQ(checked.error().text, c.message) << c.label;
  }
}

// Every change here sits exactly on a bound or relies on a range not being stricter than it looks;
// each must validate.
TEST(ValidateProfile, AcceptsValuesOnTheInclusiveBounds) {
  const std::vector<std::pair<std::string, std::function<void(TomlProfileFile&)>>> cases = {
      {"weight of exactly 10", [](auto& p) { p.weights.eyes_open = 10.0; }},
      {"negative zero weight among positive ones", [](auto& p) { p.weights.eyes_open = -0.0; }},
      {"floor equal to target", [](auto& p) { p.pick_policy.floor_per_bucket = 10; }},
      {"floor of 0", [](auto& p) { p.pick_policy.floor_per_bucket = 0; }},
      {"equal and negative thresholds",
       [](auto& p) {
         // Thresholds need not be positive, and acceptable may equal excellent.
         p.pick_policy.excellent_threshold = -7.0;
         p.pick_policy.acceptable_threshold = -7.0;
       }},
      {"hamming distance of 64", [](auto& p) { p.pick_policy.burst_hamming_threshold = 64; }},
      {"coverage of 0 and 1, and negative zero",
       [](auto& p) {
         // Five coverage fields, set to both bounds of [0.0, 1.0] and to -0.0, which all pass.
         p.coverage = CoverageThresholds{0.0F, 1.0F, -0.0F, 1.0F, 0.0F};
       }},
      {"pose limit of 180", [](auto& p) { pose_rule(p).degrees = 180.0F; }},
      {"both classifier names on one rule set",
       [](auto& p) { p.classifier.default_rule_set = "studio_portrait"; }},
      {"rule set without rules", [](auto& p) { p.rule_sets[1].hard_rejects.clear(); }},
  };
  for (const auto& [label, change] : cases) {
    TomlProfileFile profile = studio();
    change(profile);
    auto checked = validate_profile(profile);
    // gtest evaluates the streamed text only when the check fails, so error() is read only when
    // there is no value.
    EXPECT_TRUE(checked.has_value()) << label << ": " << checked.error().text;
  }
}

TEST(ValidateProfile, ParsingRefusesAProfileThatFailsValidation) {
  // The preset text uses CRLF line endings; matching the line breaks on both sides picks out the
  // whole pose line rather than a longer key ending in "pose".
  std::string text(STUDIO_PRESET_TOML);
  const std::string from = "\r\npose = 0.5\r\n";
  // The floats nearest 1 are 1 and 1 + 2^-23 ≈ 1.00000012; 1.0000001 lies closer to the upper one,
  // so after narrowing the value stays above 1.
  text.replace(text.find(from), from.size(), "\r\npose = 1.0000001\r\n");
  // A syntactically valid file still fails, with the Validation kind, because parsing ends by
  // validating the profile.
  auto parsed = parse_profile_toml(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, ScoringProfileErrorKind::Validation);
  // The 32-bit value is printed, in its shortest form.
  EXPECT_EQ(parsed.error().message(),
            "Scoring profile validation failed: coverage.pose = 1.0000001 outside allowed range "
            "[0.0, 1.0]");

  // 1.00000001 narrows to exactly 1 and passes.
  text.replace(text.find("1.0000001"), 9, "1.00000001");
  // Nine characters is the length of "1.0000001"; the replacement 1.00000001 lies within 1e-8 of
  // 1, so it narrows to exactly 1.0F.
  EXPECT_TRUE(parse_profile_toml(text).has_value());
}

}  // namespace
}  // namespace lumivar::imaging::culling::scoring_profile
