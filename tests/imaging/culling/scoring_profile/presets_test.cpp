/*
 * Checks the two built-in presets, studio and lifestyle. Loading each by name must give fixed
 * field values, rule sets in their written order, and a default time window. Their embedded TOML
 * texts must use CRLF throughout, open with a comment and keep a fixed table order. Parsing the
 * lifestyle text directly must equal loading it by name, and only the exact lowercase names count
 * as presets.
 */
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

using Rule = HardRejectRule;

// The blink rule found in every rule set of both presets; its two values are the eye threshold and
// then the smile threshold.
const Rule SHARED_BLINK_RULE{Rule::AllEyesClosedNoSmile{0.3F, 0.2F}};

TEST(Presets, StudioLoadsWithItsValues) {
  auto studio = load_preset_profile("studio");
  ASSERT_TRUE(studio.has_value()) << studio.error().message();

  EXPECT_EQ(studio->profile.name, "studio");
  EXPECT_EQ(studio->profile.description,
            "Posed yearbook sessions; direct gaze required, one canonical portrait guaranteed per "
            "student");
  // The nine weights follow the key order the reader lists, so the last three are the expression
  // reward and penalties.
  EXPECT_EQ(studio->weights, (ScoringWeights{1.0, 1.2, 0.8, 1.0, 0.6, 0.6, 0.7, 0.5, 0.4}));
  // The time window is not written in the text: its default applies.
  EXPECT_EQ(studio->pick_policy, (PickPolicy{10, 5, 3.26, 2.69, true, 10, 1500}));
  // Both presets share the same coverage thresholds and classifier settings; they differ in
  // weights, pick thresholds and the VLM's prompt and count.
  EXPECT_EQ(studio->coverage, (CoverageThresholds{0.5F, 0.5F, 0.7F, 0.5F, 0.5F}));
  EXPECT_EQ(studio->vlm, (VlmConfig{false, "studio", 6}));
  EXPECT_EQ(studio->classifier,
            (BurstClassifierConfig{"studio_portrait", "lifestyle_candid", 0.6F, 0.3F}));
  // Rule sets keep their order in the text, so index 0 is the studio_portrait set.
  ASSERT_EQ(studio->rule_sets.size(), 2U);
  EXPECT_EQ(studio->rule_sets[0], (RuleSet{"studio_portrait",
                                           {Rule{Rule::ExtremePose{PoseAxis::Yaw, 30.0F}},
                                            Rule{Rule::AnyEyeClosed{0.5F}}, SHARED_BLINK_RULE}}));
  // The studio preset's candid set holds only the shared blink rule, while its portrait set adds a
  // yaw limit and an any-eye-closed rule.
  EXPECT_EQ(studio->rule_sets[1], (RuleSet{"lifestyle_candid", {SHARED_BLINK_RULE}}));
}

TEST(Presets, LifestyleLoadsWithItsValues) {
  auto lifestyle = load_preset_profile("lifestyle");
  ASSERT_TRUE(lifestyle.has_value()) << lifestyle.error().message();

  EXPECT_EQ(lifestyle->profile.name, "lifestyle");
  EXPECT_EQ(lifestyle->profile.description,
            "Rolling per-student sessions; candid moments and genuine smiles prioritised over "
            "posed eye-contact");
  EXPECT_EQ(lifestyle->weights, (ScoringWeights{1.0, 0.7, 1.2, 0.0, 0.1, 0.1, 0.9, 0.3, 0.2}));
  // The lifestyle preset differs from studio here only in the two thresholds, 3.0 and 2.5 against
  // 3.26 and 2.69; the last three values are defaults.
  EXPECT_EQ(lifestyle->pick_policy, (PickPolicy{10, 5, 3.0, 2.5, true, 10, 1500}));
  EXPECT_EQ(lifestyle->coverage, (CoverageThresholds{0.5F, 0.5F, 0.7F, 0.5F, 0.5F}));
  EXPECT_EQ(lifestyle->vlm, (VlmConfig{false, "lifestyle", 10}));
  EXPECT_EQ(lifestyle->classifier,
            (BurstClassifierConfig{"studio_portrait", "lifestyle_candid", 0.6F, 0.3F}));
  // In the lifestyle preset, both rule sets hold just the blink rule.
  EXPECT_EQ(lifestyle->rule_sets,
            (std::vector<RuleSet>{{"studio_portrait", {SHARED_BLINK_RULE}},
                                  {"lifestyle_candid", {SHARED_BLINK_RULE}}}));
}

TEST(Presets, TextsUseCrlfAndTheirTableOrder) {
  for (const std::string_view text : {STUDIO_PRESET_TOML, LIFESTYLE_PRESET_TOML}) {
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.ends_with("\r\n"));
    // Checks every byte. Each LF must follow a CR and each CR must precede an LF; the i > 0 and i
    // + 1 < size guards keep both neighbour reads inside the text.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
      }
      if (text[i] == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
      }
    }
    // Tables stand in this order, and the text opens with a comment block.
    EXPECT_TRUE(text.starts_with("#"));
    // Each header is searched with CRLF on both sides, so a match is a whole line. The classifier
    // and both rule-set names come before [profile].
    const std::vector<std::string_view> order = {"\r\n[classifier]\r\n",
                                                 "\r\nname = \"studio_portrait\"\r\n",
                                                 "\r\nname = \"lifestyle_candid\"\r\n",
                                                 "\r\n[profile]\r\n",
                                                 "\r\n[weights]\r\n",
                                                 "\r\n[pick_policy]\r\n",
                                                 "\r\n[coverage]\r\n",
                                                 "\r\n[vlm]\r\n"};
    size_t previous = 0;
    for (const std::string_view header : order) {
      const size_t at = text.find(header);
      ASSERT_NE(at, std::string_view::npos) << header;
      // The comparison is strict, so each header must lie after the one before. The first must lie
      // past byte 0, which holds because the text opens with "#".
      EXPECT_GT(at, previous) << header;
      previous = at;
    }
    // The time window is left to its default.
    EXPECT_EQ(text.find("burst_temporal_threshold_ms"), std::string_view::npos);
  }
}

TEST(Presets, LifestyleIsTheDefaultOfACull) {
  auto by_name = load_preset_profile("lifestyle");
  auto by_text = parse_profile_toml(LIFESTYLE_PRESET_TOML);
  ASSERT_TRUE(by_name.has_value());
  ASSERT_TRUE(by_text.has_value());
  // Loading by name and parsing the embedded text must agree completely. resolve_cull_profile
  // falls back to this preset.
  EXPECT_EQ(*by_name, *by_text);
}

TEST(Presets, OnlyTheExactNamesArePresets) {
  // Names differing in case, with surrounding spaces or an extension, and the empty name, are all
  // refused.
  for (const std::string_view name :
       {"Studio", "LIFESTYLE", " studio", "studio ", "studio.toml", ""}) {
    auto loaded = load_preset_profile(name);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error().kind, ScoringProfileErrorKind::Unknown);
    // The error text is the name itself, and message() only adds the prefix.
    EXPECT_EQ(loaded.error().text, name);
    EXPECT_EQ(loaded.error().message(), "Unknown scoring profile: " + std::string(name));
  }
}

}  // namespace
}  // namespace lumivar::imaging::culling::scoring_profile
