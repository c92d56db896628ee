#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

// Characters that matter to TOML, so that mutations reach deep into the reader.
constexpr std::string_view TOML_BYTES = "[]{}=\",.'#\r\n\t 0123456789-+.eEnaifxyz_\xc3\xa9\xff";

std::string mutate(std::string text, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const size_t at = random() % text.size();
    const char byte = TOML_BYTES[random() % TOML_BYTES.size()];
    switch (random() % 4) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      case 2:
        text.erase(at, 1 + random() % 8);
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

std::string_view line_of(std::string_view text, int number) {
  for (int line = 1; line < number; ++line) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return {};
    text.remove_prefix(newline + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// Damaged profiles never crash the reader: each gives a valid profile or one error, and a parse
// error that names a line shows that line of the text.
TEST(MutatedProfiles, GiveAProfileOrAnErrorShowingTheRightLine) {
  std::mt19937 random(20240611);
  for (const std::string_view preset : {STUDIO_PRESET_TOML, LIFESTYLE_PRESET_TOML}) {
    for (int round = 0; round < 1500; ++round) {
      const std::string text = mutate(std::string(preset), random);
      auto parsed = parse_profile_toml(text);
      if (parsed.has_value()) {
        EXPECT_TRUE(validate_profile(*parsed).has_value());
        continue;
      }
      const ScoringProfileError& error = parsed.error();
      ASSERT_TRUE(error.kind == ScoringProfileErrorKind::Parse ||
                  error.kind == ScoringProfileErrorKind::Validation);
      ASSERT_FALSE(error.text.empty());
      int line = 0;
      int column = 0;
      if (std::sscanf(error.text.c_str(), "TOML parse error at line %d, column %d", &line,
                      &column) == 2) {
        ASSERT_GE(line, 1);
        const std::string shown = fmt::format("\n{} | ", line);
        const size_t at = error.text.find(shown);
        ASSERT_NE(at, std::string::npos) << error.text;
        const std::string_view source = line_of(text, line);
        // Lines with bytes that are not UTF-8 are shown repaired; compare the ASCII ones.
        if (std::all_of(source.begin(), source.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
          EXPECT_EQ(std::string_view(error.text).substr(at + shown.size(), source.size()), source)
              << error.text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumivar::imaging::culling::scoring_profile
