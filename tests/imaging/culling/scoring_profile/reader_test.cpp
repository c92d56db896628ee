/*
 * Tests parse_profile_toml, which turns TOML text into a TomlProfileFile or a ScoringProfileError.
 * Document holds a complete valid profile as one string per table, so a test can swap or extend a
 * single table and then join the parts with text(). The tests pin down several behaviours: error
 * texts that show the line and column with the source line and a caret marker, unknown and missing
 * fields, refusals of the wrong type or range, defaults and integer widening, and positional
 * arrays as an alternative to tables. They also cover hard-reject rules tagged by `kind`. Every
 * reading failure is of kind Parse; a document that reads but names a missing rule set fails as
 * Validation instead.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

using Rule = HardRejectRule;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A complete, valid document, one text per table so that a test can replace one of them.
struct Document {
  std::string profile = "[profile]\nname = \"test\"\n";
  // Only the six weights without a default are given; the three expression weights are left to
  // default to 0.0.
  std::string weights =
      "[weights]\nsharpness_eye_region = 1.0\neyes_open = 1.0\nsmile_genuine = 1.0\n"
      "gaze_at_camera = 1.0\nhead_pose_extreme_penalty = 0.5\nmouth_open_penalty = 0.5\n";
  std::string pick_policy =
      "[pick_policy]\ntarget_per_bucket = 8\nfloor_per_bucket = 4\nexcellent_threshold = 3.0\n"
      "acceptable_threshold = 2.0\n";
  std::string coverage =
      "[coverage]\neyes_open = 0.5\nsmile = 0.5\ngaze = 0.7\npose = 0.5\nmouth_open = 0.5\n";
  std::string vlm = "[vlm]\nenabled = false\nprompt_template = \"t\"\ntop_candidates_to_rank = 3\n";
  // The single rule set "posed" is the one both classifier keys name. Removing it leaves the
  // document readable but invalid.
  std::string rule_sets =
      "[[rule_sets]]\nname = \"posed\"\n[[rule_sets.hard_rejects]]\nkind = \"any_eye_closed\"\n"
      "threshold = 0.5\n";
  std::string classifier =
      "[classifier]\nstudio_rule_set = \"posed\"\ndefault_rule_set = \"posed\"\n"
      "studio_min_median_gaze = 0.6\nstudio_max_mean_head_pose = 0.3\n";

  // Texts that open with a root key (`weights = [...]`) go before every table header, so that
  // they stay keys of the root.
  std::string text() const {
    // In TOML a key after a table header belongs to that table. Parts that start with a root key
    // are therefore gathered first, and all table parts follow in their declared order.
    std::string root_keys;
    std::string tables;
    for (const std::string* part :
         {&profile, &weights, &pick_policy, &coverage, &vlm, &rule_sets, &classifier}) {
      (part->starts_with("[") ? tables : root_keys) += *part;
    }
    return root_keys + tables;
  }
};

// value_or returns an empty profile after a failure so the caller can go on comparing; the failure
// is already recorded by EXPECT_TRUE.
TomlProfileFile parsed_ok(const std::string& text) {
  auto parsed = parse_profile_toml(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  return parsed.value_or(TomlProfileFile{});
}

// The description of a parse failure: the text after the marker line, or the whole text where
// no place is known.
std::string parse_failure(const std::string& text) {
  auto parsed = parse_profile_toml(text);
  // "<parsed>" makes an unexpected success show up as a mismatch in the caller's EXPECT_EQ.
  if (parsed.has_value()) return "<parsed>";
  EXPECT_EQ(parsed.error().kind, ScoringProfileErrorKind::Parse) << parsed.error().text;
  const std::string& message = parsed.error().text;
  // The reason is the last line of the message, after the source line and marker; a message
  // without a newline is returned whole.
  const size_t last_line = message.rfind('\n');
  return last_line == std::string::npos ? message : message.substr(last_line + 1);
}

TEST(ReadProfile, ShowsThePlaceOfAFaultWithItsSourceLine) {
  Document doc;
  doc.weights =
      "[weights]\nsharpness_eye_region = 1.0\neyes_open = \"wide\"\nsmile_genuine = 1.0\n";
  auto parsed = parse_profile_toml(doc.text());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, ScoringProfileErrorKind::Parse);
  EXPECT_EQ(parsed.error().message(),
            "Scoring profile parse failed: TOML parse error at line 5, column 13\n"
            "  |\n"
            "5 | eyes_open = \"wide\"\n"
            "  |             ^^^^^^\n"
            "invalid type: string \"wide\", expected f64");
}

TEST(ReadProfile, PointsAtSyntaxErrorsAndDuplicateKeys) {
  auto syntax = parse_profile_toml("[profile]\nname = \"x\"\ndescription = \"a\" \"b\"\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, ScoringProfileErrorKind::Parse);
  EXPECT_THAT(syntax.error().text, StartsWith("TOML parse error at line 3, column 19\n  |\n"
                                              "3 | description = \"a\" \"b\"\n"
                                              "  |                   ^\n"));

  Document doc;
  doc.pick_policy += "target_per_bucket = 9\r\n";
  auto duplicate = parse_profile_toml(doc.text());
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind, ScoringProfileErrorKind::Parse);
  EXPECT_THAT(duplicate.error().text, StartsWith("TOML parse error at line 15, column "));
  EXPECT_THAT(duplicate.error().text, HasSubstr("\n15 | target_per_bucket = 9\n   |"));
  EXPECT_THAT(duplicate.error().text, HasSubstr("target_per_bucket"));

  Document repeated;
  repeated.coverage += "[weights]\neyes_open = 1.0\n";
  auto header = parse_profile_toml(repeated.text());
  ASSERT_FALSE(header.has_value());
  EXPECT_THAT(header.error().text, StartsWith("TOML parse error at line 21, column 1\n"));
}

TEST(ReadProfile, UnknownKeysListTheKeysOfTheirTable) {
  Document root;
  // A part that does not start with "[" goes among the root keys, so `Profile` is an unknown root
  // key. The expected list shows that key names are matched case-sensitively.
  root.profile = "Profile = 1\n" + root.profile;
  EXPECT_EQ(parse_failure(root.text()),
            "unknown field `Profile`, expected one of `profile`, `weights`, `pick_policy`, "
            "`coverage`, `vlm`, `rule_sets`, `classifier`");

  Document weights;
  weights.weights += "blur = 1.0\n";
  EXPECT_EQ(parse_failure(weights.text()),
            "unknown field `blur`, expected one of `sharpness_eye_region`, `eyes_open`, "
            "`smile_genuine`, `gaze_at_camera`, `head_pose_extreme_penalty`, "
            "`mouth_open_penalty`, `expression_pleasant_reward`, `expression_negative_penalty`, "
            "`expression_arousal_extreme_penalty`");

  Document pick;
  pick.pick_policy += "burst_temporal_threshold = 100\n";
  // burst_temporal_threshold is refused because only the name with the _ms suffix is a key.
  EXPECT_EQ(parse_failure(pick.text()),
            "unknown field `burst_temporal_threshold`, expected one of `target_per_bucket`, "
            "`floor_per_bucket`, `excellent_threshold`, `acceptable_threshold`, "
            "`burst_diversity_enabled`, `burst_hamming_threshold`, `burst_temporal_threshold_ms`");

  Document meta;
  meta.profile += "version = 2\n";
  // A table with two keys lists them with "or" rather than "one of".
  EXPECT_EQ(parse_failure(meta.text()),
            "unknown field `version`, expected `name` or `description`");

  Document coverage;
  coverage.coverage += "blur = 0.5\n";
  EXPECT_EQ(parse_failure(coverage.text()),
            "unknown field `blur`, expected one of `eyes_open`, `smile`, `gaze`, `pose`, "
            "`mouth_open`");

  // The marker sits under the key.
  auto parsed = parse_profile_toml(weights.text());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_THAT(parsed.error().text, StartsWith("TOML parse error at line 10, column 1\n   |\n"
                                              "10 | blur = 1.0\n   | ^^^^\n"));
}

TEST(ReadProfile, ReportsTheFirstFaultInTextOrder) {
  // An empty text and one holding only a comment and blank CRLF lines both fail on the first
  // required table.
  EXPECT_EQ(parse_failure(""), "missing field `profile`");
  EXPECT_EQ(parse_failure("# only a comment\r\n\r\n"), "missing field `profile`");

  // Absent tables are reported in declaration order, after the present ones were read.
  Document absent;
  absent.profile = "";
  absent.vlm = "";
  // With profile and vlm both absent, profile is reported because it comes first in declaration
  // order; once it is restored, vlm is reported.
  EXPECT_EQ(parse_failure(absent.text()), "missing field `profile`");
  absent.profile = Document{}.profile;
  EXPECT_EQ(parse_failure(absent.text()), "missing field `vlm`");

  Document fault_and_absent;
  fault_and_absent.classifier = "";
  fault_and_absent.weights += "blur = 1\n";
  // A fault inside a present table wins over the absent classifier table.
  EXPECT_THAT(parse_failure(fault_and_absent.text()), StartsWith("unknown field `blur`"));

  // Of two faults, the one earlier in the text wins, whatever the declaration order.
  Document two_faults;
  two_faults.weights = "";
  two_faults.coverage += "color = 1\n";
  const std::string text = "[weights]\neyes_open = true\n" + two_faults.text();
  EXPECT_EQ(parse_failure(text), "invalid type: boolean `true`, expected f64");
}

TEST(ReadProfile, TableOrderInTheTextDoesNotMatter) {
  Document doc;
  const std::string reversed = doc.classifier + doc.rule_sets + doc.vlm + doc.coverage +
                               doc.pick_policy + doc.weights + doc.profile;
  // All seven parts open with a table header, so the reversed join is still valid and must give an
  // equal profile.
  EXPECT_EQ(parsed_ok(reversed), parsed_ok(doc.text()));
}

TEST(ReadProfile, FillsDefaultsAndWidensIntegers) {
  const TomlProfileFile profile = parsed_ok(Document{}.text());
  EXPECT_EQ(profile.profile, (TomlProfileMeta{"test", std::nullopt}));
  // A missing description is nullopt, and the three expression weights default to 0.0. pick_policy
  // defaults diversity to true, the Hamming threshold to 10 and the time window to 1500 ms.
  EXPECT_EQ(profile.weights, (ScoringWeights{1.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0}));
  EXPECT_EQ(profile.pick_policy, (PickPolicy{8, 4, 3.0, 2.0, true, 10, 1500}));

  Document ints;
  ints.weights =
      "[weights]\nsharpness_eye_region = 0\neyes_open = 1\nsmile_genuine = 0\ngaze_at_camera = 0\n"
      "head_pose_extreme_penalty = 0\nmouth_open_penalty = 0\n";
  // 4294967295 is the largest u32 and is accepted. Integers in float fields widen (-1 becomes
  // -1.0), and zero and false override the defaults.
  ints.pick_policy =
      "[pick_policy]\ntarget_per_bucket = 4294967295\nfloor_per_bucket = 0\n"
      "excellent_threshold = 3\nacceptable_threshold = -1\nburst_temporal_threshold_ms = 0\n"
      "burst_hamming_threshold = 0\nburst_diversity_enabled = false\n";
  ints.classifier =
      "[classifier]\nstudio_rule_set = \"posed\"\ndefault_rule_set = \"posed\"\n"
      "studio_min_median_gaze = 1\nstudio_max_mean_head_pose = 0\n";
  ints.rule_sets =
      "[[rule_sets]]\nname = \"posed\"\n[[rule_sets.hard_rejects]]\nkind = \"extreme_pose\"\n"
      "axis = \"roll\"\ndegrees = 30\n";
  // An empty profile name is accepted by the reader.
  ints.profile = "[profile]\nname = \"\"\n";
  const TomlProfileFile widened = parsed_ok(ints.text());
  EXPECT_EQ(widened.profile.name, "");
  EXPECT_EQ(widened.weights.eyes_open, 1.0);
  EXPECT_EQ(widened.pick_policy, (PickPolicy{4294967295U, 0, 3.0, -1.0, false, 0, 0}));
  EXPECT_EQ(widened.classifier.studio_min_median_gaze, 1.0F);
  EXPECT_EQ(widened.rule_sets[0].hard_rejects[0], (Rule{Rule::ExtremePose{PoseAxis::Roll, 30.0F}}));
}

TEST(ReadProfile, RefusesValuesOfTheWrongKindOrRange) {
  struct Case {
    // Pointer to the Document member to replace, so one loop can swap a different table in each
    // case.
    std::string Document::*table;
    std::string text;
    std::string failure;
  };
  // Values of -1 and 4294967296 fall outside u32, a float is never narrowed to u32, and integers
  // are not read as booleans. A root key holding a scalar where a table is expected is refused,
  // and of several missing keys the first in declaration order is reported.
  const std::vector<Case> cases = {
      {&Document::pick_policy, "[pick_policy]\ntarget_per_bucket = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {&Document::pick_policy, "[pick_policy]\ntarget_per_bucket = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {&Document::pick_policy, "[pick_policy]\ntarget_per_bucket = 10.0\n",
       "invalid type: float `10`, expected u32"},
      {&Document::pick_policy,
       "[pick_policy]\ntarget_per_bucket = 1\nfloor_per_bucket = 1\nexcellent_threshold = 1\n"
       "acceptable_threshold = 1\nburst_diversity_enabled = 1\n",
       "invalid type: integer `1`, expected a boolean"},
      {&Document::coverage, "[coverage]\nsmile = \"high\"\n",
       "invalid type: string \"high\", expected f32"},
      {&Document::weights, "[weights]\neyes_open = 1979-05-27\n",
       "invalid type: date `1979-05-27`, expected f64"},
      {&Document::profile, "[profile]\nname = 5\n", "invalid type: integer `5`, expected a string"},
      {&Document::profile, "profile = \"studio\"\n",
       "invalid type: string \"studio\", expected struct TomlProfileMeta"},
      {&Document::weights, "weights = 1.5\n",
       "invalid type: float `1.5`, expected struct ScoringWeights"},
      {&Document::vlm, "vlm = true\n", "invalid type: boolean `true`, expected struct VlmConfig"},
      {&Document::vlm, "[vlm]\nenabled = false\ntop_candidates_to_rank = 3\n",
       "missing field `prompt_template`"},
      {&Document::weights,
       "[weights]\nsharpness_eye_region = 1.0\neyes_open = 1.0\nsmile_genuine = 1.0\n"
       "head_pose_extreme_penalty = 0.5\n",
       "missing field `gaze_at_camera`"},
      {&Document::rule_sets, "rule_sets = { name = \"posed\" }\n",
       "invalid type: table, expected an array"},
      {&Document::rule_sets, "rule_sets = [\"posed\"]\n",
       "invalid type: string \"posed\", expected struct RuleSet"},
  };
  for (const auto& c : cases) {
    Document doc;
    doc.*c.table = c.text;
    EXPECT_EQ(parse_failure(doc.text()), c.failure) << c.text;
  }
}

TEST(ReadProfile, ReadsPositionalArrays) {
  Document arrays;
  // In positional form, elements follow declaration order. Extra elements ("ignored", 99, the
  // fifth classifier value) are dropped, and fields after the last element take their defaults.
  arrays.profile = "profile = [\"test\", \"one line\", \"ignored\"]\n";
  arrays.weights = "weights = [1.0, 1.0, 1.0, 1.0, 0.5, 0.5]\n";
  arrays.pick_policy = "pick_policy = [10, 5, 3.26, 2.69]\n";
  arrays.coverage = "coverage = [0.5, 0.5, 0.7, 0.5, 0.5, 99]\n";
  arrays.vlm = "vlm = [true, \"x\", 4]\n";
  // A rule set given only its name gets an empty rule list.
  arrays.rule_sets = "rule_sets = [[\"posed\", [[\"any_eye_closed\", 0.5]]], [\"empty\"]]\n";
  arrays.classifier = "classifier = [\"posed\", \"empty\", 0.6, 0.3, \"ignored\"]\n";
  const TomlProfileFile profile = parsed_ok(arrays.text());
  EXPECT_EQ(profile.profile, (TomlProfileMeta{"test", "one line"}));
  EXPECT_EQ(profile.weights, (ScoringWeights{1.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0}));
  EXPECT_EQ(profile.pick_policy, (PickPolicy{10, 5, 3.26, 2.69, true, 10, 1500}));
  EXPECT_EQ(profile.vlm, (VlmConfig{true, "x", 4}));
  EXPECT_EQ(profile.rule_sets,
            (std::vector<RuleSet>{{"posed", {Rule{Rule::AnyEyeClosed{0.5F}}}}, {"empty", {}}}));
  EXPECT_EQ(profile.classifier, (BurstClassifierConfig{"posed", "empty", 0.6F, 0.3F}));

  struct Case {
    std::string Document::*table;
    std::string text;
    std::string failure;
  };
  // The length errors give the struct's full element count, even where a shorter array is
  // accepted. Six weights and four pick-policy values are read, while two and three are refused,
  // and a one-element profile array is refused as well.
  const std::vector<Case> short_arrays = {
      {&Document::profile, "profile = [\"test\"]\n",
       "invalid length 1, expected struct TomlProfileMeta with 2 elements"},
      {&Document::weights, "weights = [1.0, 2.0]\n",
       "invalid length 2, expected struct ScoringWeights with 9 elements"},
      {&Document::coverage, "coverage = [0.5, 0.5, 0.5, 0.5]\n",
       "invalid length 4, expected struct CoverageThresholds with 5 elements"},
      {&Document::pick_policy, "pick_policy = [10, 5, 3.26]\n",
       "invalid length 3, expected struct PickPolicy with 7 elements"},
      {&Document::vlm, "vlm = [true, \"x\"]\n",
       "invalid length 2, expected struct VlmConfig with 3 elements"},
      {&Document::rule_sets, "rule_sets = [[]]\n",
       "invalid length 0, expected struct RuleSet with 2 elements"},
      {&Document::classifier, "classifier = [\"posed\", \"posed\", 0.6]\n",
       "invalid length 3, expected struct BurstClassifierConfig with 4 elements"},
      // An array of tables is an array whose first element is a table.
      {&Document::classifier, "[[classifier]]\nstudio_rule_set = \"posed\"\n",
       "invalid type: table, expected a string"},
      {&Document::weights, "weights = [1.0, \"x\"]\n", "invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : short_arrays) {
    Document doc;
    doc.*c.table = c.text;
    EXPECT_EQ(parse_failure(doc.text()), c.failure) << c.text;
  }
}

// A document whose only rule set holds the given rules text.
std::string with_rules(const std::string& rules) {
  Document doc;
  doc.rule_sets = "[[rule_sets]]\nname = \"posed\"\n" + rules;
  return doc.text();
}

TEST(ReadProfile, ReadsHardRejectRulesByTheirKind) {
  const Rule pose{Rule::ExtremePose{PoseAxis::Yaw, 30.0F}};
  // The same rule in four spellings: tag first, tag last, an inline table with the axis as a
  // one-key table and an integer for degrees, and a positional array of tag, axis and degrees.
  const std::vector<std::string> same_rule = {
      "[[rule_sets.hard_rejects]]\nkind = \"extreme_pose\"\naxis = \"yaw\"\ndegrees = 30.0\n",
      "[[rule_sets.hard_rejects]]\ndegrees = 30.0\naxis = \"yaw\"\nkind = \"extreme_pose\"\n",
      "hard_rejects = [{ axis = { yaw = {} }, kind = \"extreme_pose\", degrees = 30 }]\n",
      "hard_rejects = [[\"extreme_pose\", \"yaw\", 30.0]]\n",
  };
  for (const auto& rules : same_rule) {
    const TomlProfileFile profile = parsed_ok(with_rules(rules));
    ASSERT_EQ(profile.rule_sets.size(), 1U) << rules;
    EXPECT_EQ(profile.rule_sets[0].hard_rejects, std::vector<Rule>{pose}) << rules;
  }

  // Inline-table and positional forms can be mixed in one array, and their order is kept.
  const TomlProfileFile mixed = parsed_ok(with_rules(
      "hard_rejects = [{ kind = \"all_eyes_closed_no_smile\", eye_threshold = 0.3, "
      "smile_threshold = 0.2 }, [\"any_eye_closed\", 0.5], { kind = \"extreme_pose\", axis = "
      "\"pitch\", degrees = 20 }]\n"));
  EXPECT_EQ(mixed.rule_sets[0].hard_rejects,
            (std::vector<Rule>{Rule{Rule::AllEyesClosedNoSmile{0.3F, 0.2F}},
                               Rule{Rule::AnyEyeClosed{0.5F}},
                               Rule{Rule::ExtremePose{PoseAxis::Pitch, 20.0F}}}));
}

TEST(ReadProfile, RefusesMalformedRulesAndRuleSets) {
  // The expected tags are listed in declaration order, which is not the order of the enum's use in
  // the presets.
  const std::string tags =
      "expected one of `all_eyes_closed_no_smile`, `extreme_pose`, `any_eye_closed`";
  // Tags and axis names match only exactly, a tag is read even after an unknown key, and unknown
  // fields are checked per variant. A one-key table names an axis, but two keys are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[rule_sets.hard_rejects]]\naxis = \"yaw\"\ndegrees = 30.0\n", "missing field `kind`"},
      {"[[rule_sets.hard_rejects]]\nkind = \"extreme-pose\"\n",
       "unknown variant `extreme-pose`, " + tags},
      // The tag is read before the fields, wherever it stands.
      {"[[rule_sets.hard_rejects]]\nbogus = 1\nkind = \"Extreme_pose\"\n",
       "unknown variant `Extreme_pose`, " + tags},
      {"[[rule_sets.hard_rejects]]\nkind = 5\n",
       "invalid type: integer `5`, expected variant "
       "identifier"},
      {"[[rule_sets.hard_rejects]]\nkind = \"any_eye_closed\"\nthreshold = 0.5\ndegrees = 3\n",
       "unknown field `degrees`, expected `threshold`"},
      {"[[rule_sets.hard_rejects]]\nkind = \"extreme_pose\"\naxis = \"Yaw\"\ndegrees = 30.0\n",
       "unknown variant `Yaw`, expected one of `yaw`, `pitch`, `roll`"},
      {"[[rule_sets.hard_rejects]]\nkind = \"extreme_pose\"\naxis = 1\ndegrees = 30.0\n",
       "invalid type: integer `1`, expected enum PoseAxis"},
      {"[[rule_sets.hard_rejects]]\nkind = \"extreme_pose\"\naxis = { yaw = {}, roll = {} }\n"
       "degrees = 30.0\n",
       "invalid value: table with 2 keys, expected enum PoseAxis"},
      {"[[rule_sets.hard_rejects]]\nkind = \"extreme_pose\"\ndegrees = 30.0\n",
       "missing field `axis`"},
      {"[[rule_sets.hard_rejects]]\nkind = \"all_eyes_closed_no_smile\"\neye_threshold = 0.3\n",
       "missing field `smile_threshold`"},
      {"hard_rejects = [\"any_eye_closed\"]\n",
       "invalid type: string \"any_eye_closed\", expected internally tagged enum HardRejectRule"},
      {"hard_rejects = [[]]\n", "missing field `kind`"},
      {"hard_rejects = [[\"any_eye_closed\"]]\n",
       "invalid length 0, expected struct variant HardRejectRule::AnyEyeClosed with 1 element"},
      {"hard_rejects = [[\"any_eye_closed\", 0.5, 0.6]]\n",
       "invalid length 2, expected struct variant HardRejectRule::AnyEyeClosed with 1 element"},
      {"hard_rejects = [[\"extreme_pose\", \"yaw\"]]\n",
       "invalid length 1, expected struct variant HardRejectRule::ExtremePose with 2 elements"},
      {"hard_rejects = [[\"all_eyes_closed_no_smile\", 0.3]]\n",
       "invalid length 1, expected struct variant HardRejectRule::AllEyesClosedNoSmile with 2 "
       "elements"},
      {"[rule_sets.hard_rejects]\nkind = \"any_eye_closed\"\n",
       "invalid type: table, expected an array"},
      {"weight = 1\n", "unknown field `weight`, expected `name` or `hard_rejects`"},
  };
  for (const auto& [rules, failure] : cases) {
    EXPECT_EQ(parse_failure(with_rules(rules)), failure) << rules;
  }

  Document nameless;
  // A rule set without a name is refused even when its rule list is given.
  nameless.rule_sets = "[[rule_sets]]\nhard_rejects = []\n";
  EXPECT_EQ(parse_failure(nameless.text()), "missing field `name`");

  Document no_rules;
  no_rules.rule_sets = "[[rule_sets]]\nname = \"posed\"\n";
  // A rule set may leave out hard_rejects entirely and gets an empty list.
  EXPECT_EQ(parsed_ok(no_rules.text()).rule_sets, (std::vector<RuleSet>{{"posed", {}}}));
}

TEST(ReadProfile, ADocumentWithoutRuleSetsFailsValidationNotReading) {
  Document doc;
  doc.rule_sets = "";
  // With no rule sets the text reads, but the classifier's reference to "posed" then fails as
  // Validation rather than Parse.
  auto parsed = parse_profile_toml(doc.text());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, ScoringProfileErrorKind::Validation);
  EXPECT_EQ(parsed.error().text,
            "classifier.studio_rule_set = \"posed\" does not match any rule_set name in this "
            "profile");
}

}  // namespace
}  // namespace lumivar::imaging::culling::scoring_profile
