/*
 * Tests with_session_manifest, which opens one engagement's manifest under app data in a mode
 * taken from SessionManifestMode. It runs the given operation and turns the operation's result or
 * error into a command result. The fixture gives each test a fresh app data folder, state and
 * blocking pool. count_photos is a sample operation that answers how many rows are listed for an
 * engagement.
 */
#include "commands/manifest/with_session_manifest.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "imaging/error.h"
#include "support/test_environment.h"

namespace lumivar::commands::manifest {
namespace {

namespace fs = std::filesystem;
using cache::manifest::Manifest;
using cache::manifest::ManifestError;
using Mode = cache::manifest::SessionManifestMode<size_t>;

class WithSessionManifestTest : public ::testing::Test {
 protected:
  lumivar::testing::TempDir app_data_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  // Declared after state_ and pool_, so the context is built from members that are already
  // constructed.
  lib::CommandContext context_{state_, pool_, nullptr, app_data_.path()};
};

// Captures the id by value so the returned operation owns its copy. A listing error is passed up
// unchanged.
auto count_photos(const std::string& id) {
  return [id](Manifest& m) -> std::expected<size_t, ManifestError> {
    auto rows = m.list_by_engagement(id);
    if (!rows) return std::unexpected(rows.error());
    return rows->size();
  };
}

// if_exists answers its fallback when no manifest exists and does not create the sessions folder.
TEST_F(WithSessionManifestTest, IfExistsWithoutAManifestGivesTheFallbackAndCreatesNothing) {
  auto result = with_session_manifest(context_, "e1", Mode::if_exists(42), count_photos("e1"));
  EXPECT_EQ(result.value(), 42u);
  EXPECT_FALSE(fs::exists(app_data_ / "sessions"));
}

// must_exist with no manifest gives engagement_not_found. An id containing a parent step is
// refused with the same code before any folder is made, even in create mode.
TEST_F(WithSessionManifestTest, MissingOrInvalidEngagementsAreNotFound) {
  auto missing = with_session_manifest(context_, "e1", Mode::must_exist(), count_photos("e1"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_json_text(),
            R"({"code":"engagement_not_found","message":"no session manifest for engagement e1"})");
  auto invalid = with_session_manifest(context_, "../e1", Mode::create(), count_photos("e1"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, lib::CommandErrorCode::EngagementNotFound);
  EXPECT_FALSE(fs::exists(app_data_ / "sessions"));
}

// create makes sessions/<id>/manifest.sqlite. An imaging error keeps its kind as the matching
// command code. An exception thrown by the operation becomes an error whose message starts with
// "blocking task failed: ", rather than propagating out.
TEST_F(WithSessionManifestTest, RunsTheOperationAndConvertsItsErrors) {
  EXPECT_EQ(with_session_manifest(context_, "e1", Mode::create(), count_photos("e1")).value(), 0u);
  EXPECT_TRUE(fs::exists(app_data_ / "sessions" / "e1" / "manifest.sqlite"));
  EXPECT_EQ(with_session_manifest(context_, "e1", Mode::must_exist(), count_photos("e1")).value(), 0u);

  auto imaging_error = with_session_manifest(context_, "e1", Mode::must_exist(),
                                             [](Manifest&) -> std::expected<size_t, imaging::ImagingError> {
                                               return std::unexpected(imaging::ImagingError::make(
                                                   imaging::ImagingErrorKind::CullInProgress, "e1"));
                                             });
  ASSERT_FALSE(imaging_error.has_value());
  EXPECT_EQ(imaging_error.error().code, lib::CommandErrorCode::CullInProgress);

  auto thrown = with_session_manifest(context_, "e1", Mode::must_exist(),
                                      [](Manifest&) -> std::expected<size_t, ManifestError> {
                                        throw std::runtime_error("bad");
                                      });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().message.starts_with("blocking task failed: ")) << thrown.error().message;
  // The manifest was closed on the way out: it opens again at once.
  EXPECT_EQ(with_session_manifest(context_, "e1", Mode::must_exist(), count_photos("e1")).value(), 0u);
}

}  // namespace
}  // namespace lumivar::commands::manifest
