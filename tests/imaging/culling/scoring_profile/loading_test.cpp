/*
 * Tests that load_profile_from_path reads a profile file from disk and that resolve_cull_profile
 * chooses the profile for a cull. Failures are checked by their error kind: Io for unreadable
 * files, Parse for bad content and Unknown for a name that is neither a preset nor a loadable
 * path. Resolution is tried in three ways: an explicit name first, then the file named by
 * SCORING_PROFILE_PATH, then the lifestyle preset. The fixture clears that variable before each
 * test and restores it afterwards, and each test writes its files into a temporary directory.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "support/test_environment.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

using ::testing::StartsWith;

// The studio preset with another name, so that a profile read from a file is recognisable.
std::string custom_profile_text() {
  // The studio text must contain the exact line `name = "studio"`: otherwise find returns npos and
  // std::string::replace throws std::out_of_range.
  std::string text(STUDIO_PRESET_TOML);
  const std::string from = "name = \"studio\"";
  text.replace(text.find(from), from.size(), "name = \"from-file\"");
  return text;
}

// Gives the expected value for comparisons. EXPECT_TRUE is used because ASSERT_* can only appear
// in functions that return void.
TomlProfileFile preset(std::string_view name) {
  auto profile = load_preset_profile(name);
  EXPECT_TRUE(profile.has_value());
  return *profile;
}

TEST(LoadProfileFromPath, ReadsAndValidatesTheFile) {
  testing::TempDir dir;
  testing::write_file(dir / "custom.toml", custom_profile_text());
  auto loaded = load_profile_from_path(dir / "custom.toml");
  // The streamed message is evaluated only when the assertion fails, so error() is never called on
  // a loaded profile.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->profile.name, "from-file");
  // Matching the studio weights shows that the rename changed only the name and the rest of the
  // file was read as written.
  EXPECT_EQ(loaded->weights, preset("studio").weights);

  // A name of the wrong TOML type is a Parse failure, not Io or Validation, even though the file
  // itself was read.
  testing::write_file(dir / "broken.toml", "[profile]\nname = 1\n");
  auto broken = load_profile_from_path(dir / "broken.toml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ScoringProfileErrorKind::Parse);
}

TEST(LoadProfileFromPath, UnreadableFilesAreIoErrors) {
  testing::TempDir dir;
  // message() puts the "Scoring profile I/O error: " prefix before `text`, which holds the path,
  // ": " and the system's reason, as the variable test below shows.
  const std::string missing = (dir / "missing.toml").string();
  auto not_there = load_profile_from_path(missing);
  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().kind, ScoringProfileErrorKind::Io);
  EXPECT_EQ(not_there.error().message(),
            "Scoring profile I/O error: " + missing + ": No such file or directory");

  // A NUL byte in the path does not cut it short to the name of a readable file.
  testing::write_file(dir / "cut.toml", std::string(STUDIO_PRESET_TOML));
  // std::string keeps the embedded NUL. The load must fail as Io rather than open cut.toml, which
  // exists and holds a valid preset.
  const std::string with_nul = (dir / "cut.toml").string() + std::string(1, '\0') + "x";
  auto cut = load_profile_from_path(with_nul);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ScoringProfileErrorKind::Io);

  // A directory is an Io failure. Only the path and ": " at the start of the text are checked; the
  // reason after them is not.
  auto folder = load_profile_from_path(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, ScoringProfileErrorKind::Io);
  EXPECT_THAT(folder.error().text, StartsWith(dir.path().string() + ": "));

  // Bytes that are not UTF-8 fail while reading, before any parsing.
  testing::write_file(dir / "latin1.toml", "[profile]\nname = \"caf\xe9\"\n");
  auto latin1 = load_profile_from_path(dir / "latin1.toml");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, ScoringProfileErrorKind::Io);
  EXPECT_THAT(latin1.error().text, StartsWith((dir / "latin1.toml").string() + ": "));
}

// Each test starts without SCORING_PROFILE_PATH and leaves it as it found it.
class ResolveCullProfile : public ::testing::Test {
 protected:
  // The optional tells "unset" apart from "set to empty", which matters because an empty value
  // counts as set.
  void SetUp() override {
    if (const char* value = std::getenv("SCORING_PROFILE_PATH")) saved_ = value;
    unsetenv("SCORING_PROFILE_PATH");
  }
  // Test bodies call setenv. Restoring the saved state keeps those calls from leaking into later
  // tests.
  void TearDown() override {
    if (saved_) {
      setenv("SCORING_PROFILE_PATH", saved_->c_str(), 1);
    } else {
      unsetenv("SCORING_PROFILE_PATH");
    }
  }

  // Protected so that TEST_F bodies can write files into it.
  testing::TempDir dir_;

 private:
  std::optional<std::string> saved_;
};

// With no name and no variable, the result equals the whole lifestyle preset.
TEST_F(ResolveCullProfile, WithoutNameOrVariableTakesLifestyle) {
  auto resolved = resolve_cull_profile(std::nullopt);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, preset("lifestyle"));
}

TEST_F(ResolveCullProfile, WithoutNameTakesTheFileOfTheVariable) {
  testing::write_file(dir_ / "env.toml", custom_profile_text());
  setenv("SCORING_PROFILE_PATH", (dir_ / "env.toml").c_str(), 1);
  auto resolved = resolve_cull_profile(std::nullopt);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->profile.name, "from-file");

  // A name wins over the variable.
  auto named = resolve_cull_profile("studio");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, preset("studio"));
}

TEST_F(ResolveCullProfile, AVariableNamingAMissingFileFailsWithoutFallback) {
  const std::string missing = (dir_ / "missing.toml").string();
  setenv("SCORING_PROFILE_PATH", missing.c_str(), 1);
  // The missing file is reported as the failure; resolution does not fall back to lifestyle.
  // `text` has no I/O prefix, only the path and the reason.
  auto resolved = resolve_cull_profile(std::nullopt);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind, ScoringProfileErrorKind::Io);
  EXPECT_EQ(resolved.error().text, missing + ": No such file or directory");

  // An empty value counts as set.
  setenv("SCORING_PROFILE_PATH", "", 1);
  auto empty = resolve_cull_profile(std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ScoringProfileErrorKind::Io);
}

TEST_F(ResolveCullProfile, ANameThatIsNoPresetIsTriedAsAPath) {
  testing::write_file(dir_ / "named.toml", custom_profile_text());
  auto by_path = resolve_cull_profile((dir_ / "named.toml").string());
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  EXPECT_EQ(by_path->profile.name, "from-file");

  // "Studio" differs from the preset name in case, and the file does not exist. The Unknown
  // message therefore wraps the full Io message of the path attempt.
  const std::string missing = (dir_ / "Studio").string();
  auto neither = resolve_cull_profile(missing);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().kind, ScoringProfileErrorKind::Unknown);
  EXPECT_EQ(neither.error().message(),
            "Unknown scoring profile: " + missing +
                " is not a recognised preset name and could not be loaded as a path: Scoring "
                "profile I/O error: " +
                missing + ": No such file or directory");

  // An empty name is distinct from nullopt: it is refused as Unknown rather than resolving to
  // lifestyle.
  auto empty = resolve_cull_profile(std::string());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ScoringProfileErrorKind::Unknown);
}

}  // namespace
}  // namespace lumivar::imaging::culling::scoring_profile
