// Scoring profile: the TOML document that sets every tunable of a cull (face-score weights,
// hard-reject rule sets and the classifier that picks one, per-bucket pick policy, coverage
// thresholds, the re-ranking switch). A profile comes from one of two built-in presets, from a
// file, or, for a cull, from the `SCORING_PROFILE_PATH` environment variable; every way ends in
// parse_profile_toml, which reads the document strictly (no key is ever ignored) and then
// validates it, so a profile that is handed out is always complete and in range.
//
// Pure functions over immutable values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imaging/culling/scoring_profile/error.h"

namespace lumivar::imaging::culling::scoring_profile {

// The `[profile]` table. Immutable value; intentionally copyable.
struct TomlProfileMeta {
  std::string name;                        // required; any text, the empty one included
  std::optional<std::string> description;  // Default: none.

  bool operator==(const TomlProfileMeta&) const = default;
};

// The `[weights]` table: how the face score combines a face's signals. Each weight is accepted
// in [0, 10] and not all nine may be zero. Immutable value; intentionally copyable.
struct ScoringWeights {
  double sharpness_eye_region = 0.0;
  double eyes_open = 0.0;
  double smile_genuine = 0.0;
  double gaze_at_camera = 0.0;
  double head_pose_extreme_penalty = 0.0;
  double mouth_open_penalty = 0.0;
  double expression_pleasant_reward = 0.0;          // Default: 0.0.
  double expression_negative_penalty = 0.0;         // Default: 0.0.
  double expression_arousal_extreme_penalty = 0.0;  // Default: 0.0.

  bool operator==(const ScoringWeights&) const = default;
};

// The `[coverage]` table: per-signal thresholds handed to the bucket coverage report; each in
// [0, 1]. Immutable value; intentionally copyable.
struct CoverageThresholds {
  float eyes_open = 0.0F;
  float smile = 0.0F;
  float gaze = 0.0F;
  float pose = 0.0F;
  float mouth_open = 0.0F;

  bool operator==(const CoverageThresholds&) const = default;
};

// The `[pick_policy]` table: keepers per student bucket, the two score tiers and burst grouping.
// Immutable value; intentionally copyable.
struct PickPolicy {
  uint32_t target_per_bucket = 0;
  uint32_t floor_per_bucket = 0;
  double excellent_threshold = 0.0;
  double acceptable_threshold = 0.0;
  bool burst_diversity_enabled = true;          // Default: true.
  uint32_t burst_hamming_threshold = 10;        // Default: 10 bits of the perceptual hash.
  uint32_t burst_temporal_threshold_ms = 1500;  // Default: 1500 ms; 0 turns the time rule off.

  bool operator==(const PickPolicy&) const = default;
};

// The `[vlm]` table of the optional re-ranking step; only `enabled` has an effect.
// Immutable value; intentionally copyable.
struct VlmConfig {
  bool enabled = false;
  std::string prompt_template;
  uint32_t top_candidates_to_rank = 0;

  bool operator==(const VlmConfig&) const = default;
};

// The head angle an extreme-pose rule looks at. Text forms "yaw", "pitch", "roll".
enum class PoseAxis : uint8_t { Yaw, Pitch, Roll };

// The three forms of a hard-reject rule (see HardRejectRule). Every comparison is strict.
// Immutable values; intentionally copyable.

// Rejects when the mean of the two eye-open values is below `eye_threshold` and the smile score
// is below `smile_threshold`.
struct AllEyesClosedNoSmileRule {
  float eye_threshold = 0.0F;
  float smile_threshold = 0.0F;
  bool operator==(const AllEyesClosedNoSmileRule&) const = default;
};

// Rejects when the absolute head angle on `axis`, in degrees, is above `degrees`.
struct ExtremePoseRule {
  PoseAxis axis = PoseAxis::Yaw;
  float degrees = 0.0F;
  bool operator==(const ExtremePoseRule&) const = default;
};

// Rejects when either eye-open value is below `threshold`.
struct AnyEyeClosedRule {
  float threshold = 0.0F;
  bool operator==(const AnyEyeClosedRule&) const = default;
};

// One hard-reject rule: a tagged choice of three forms, selected in the document by `kind`
// ("all_eyes_closed_no_smile", "extreme_pose", "any_eye_closed"); the tag itself is not kept.
// Immutable value; intentionally copyable.
struct HardRejectRule {
  using AllEyesClosedNoSmile = AllEyesClosedNoSmileRule;
  using ExtremePose = ExtremePoseRule;
  using AnyEyeClosed = AnyEyeClosedRule;
  using Form = std::variant<AllEyesClosedNoSmile, ExtremePose, AnyEyeClosed>;

  Form form;

  bool operator==(const HardRejectRule&) const = default;
};

// One `[[rule_sets]]` entry: a named, ordered list of hard-reject rules.
// Immutable value; intentionally copyable.
struct RuleSet {
  std::string name;
  std::vector<HardRejectRule> hard_rejects;  // Default: empty (rejects nothing).

  bool operator==(const RuleSet&) const = default;
};

// The `[classifier]` table: which rule set a group of photos takes. A group is studio when the
// median gaze is at least `studio_min_median_gaze` and the mean head-pose extremity is below
// `studio_max_mean_head_pose`. Immutable value; intentionally copyable.
struct BurstClassifierConfig {
  std::string studio_rule_set;
  std::string default_rule_set;
  float studio_min_median_gaze = 0.0F;
  float studio_max_mean_head_pose = 0.0F;

  bool operator==(const BurstClassifierConfig&) const = default;
};

// A whole scoring profile: a plain value that owns all its tables. Immutable once returned by
// the operations below; intentionally copyable.
struct TomlProfileFile {
  TomlProfileMeta profile;
  ScoringWeights weights;
  PickPolicy pick_policy;
  CoverageThresholds coverage;
  VlmConfig vlm;
  std::vector<RuleSet> rule_sets;  // Default: empty; in the order of the text.
  BurstClassifierConfig classifier;

  bool operator==(const TomlProfileFile&) const = default;
};

// The texts of the two built-in profiles (UTF-8, CRLF line ends). Static storage.
extern const std::string_view STUDIO_PRESET_TOML;
extern const std::string_view LIFESTYLE_PRESET_TOML;

// The environment variable that names a profile file for a cull started without a profile name.
inline constexpr std::string_view SCORING_PROFILE_PATH_ENV = "SCORING_PROFILE_PATH";

// Reads a whole profile document and validates it.
// Errors: Parse (not TOML, or content that does not fit the tables: unknown key, missing key,
// wrong kind of value, array too short); the text gives line and column with the source line
// and a caret where the place is known, then the description. Validation (a range or relation
// check failed; see validate_profile).
std::expected<TomlProfileFile, ScoringProfileError> parse_profile_toml(std::string_view text);

// The built-in preset named exactly "studio" or "lifestyle" (case-sensitive, no trimming), read
// and validated anew on every call.
// Errors: Unknown holding the name as given for any other name.
std::expected<TomlProfileFile, ScoringProfileError> load_preset_profile(std::string_view name);

// Reads the file at `path` (relative paths from the working directory) and parses it.
// Errors: Io "{path}: {system error}" when the file cannot be read or is not UTF-8; otherwise
// those of parse_profile_toml.
std::expected<TomlProfileFile, ScoringProfileError> load_profile_from_path(
    const std::filesystem::path& path);

// The profile of a cull, decided anew on every call:
// - with a name: the preset of that name; else the name read as a file path; a name that is
//   neither gives Unknown "{name} is not a recognised preset name and could not be loaded as a
//   path: {display of the path error}". `SCORING_PROFILE_PATH` is not read.
// - without a name and with `SCORING_PROFILE_PATH` set (an empty value counts as set, one that is
//   not UTF-8 as unset): the file it names; its error is returned unchanged, with no fallback.
// - otherwise: the built-in "lifestyle" preset.
// Logs the source at Info under "imaging::finalize".
std::expected<TomlProfileFile, ScoringProfileError> resolve_cull_profile(
    const std::optional<std::string>& profile_name);

// Range and relation checks of a read profile, in a fixed order; the first failure is the
// result. Errors: Validation holding the message of that check.
std::expected<void, ScoringProfileError> validate_profile(const TomlProfileFile& profile);

// The rule-set part of validate_profile: names non-empty and unique, rule thresholds in range,
// rule set by rule set. Returns the set of names, borrowed from `rule_sets` (valid while it is).
std::expected<std::set<std::string_view>, ScoringProfileError> validate_rule_sets(
    std::span<const RuleSet> rule_sets);

// The classifier part of validate_profile: both names in `rule_set_names`, both limits in [0, 1].
std::expected<void, ScoringProfileError> validate_classifier(
    const BurstClassifierConfig& classifier, const std::set<std::string_view>& rule_set_names);

}  // namespace lumivar::imaging::culling::scoring_profile
