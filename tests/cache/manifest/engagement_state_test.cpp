// The engagement state row: lifecycle, cull outcome, counters, publish marker and the reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cache/manifest/manifest.h"
#include "manifest_fixture.h"
#include "support/test_environment.h"

namespace lumivar::cache::manifest {
namespace {

using imaging::finalize::CullOutcome;
using imaging::finalize::LifecycleError;
using ::testing::HasSubstr;
using testing::exec_on;
using testing::sample_photo;

// Each test gets a fresh in-memory manifest, so no engagement_state row exists until the test
// creates one.
class EngagementState : public ::testing::Test {
 protected:
  Manifest m_ = testing::memory_manifest();

  // The read returns an expected that wraps an optional, so both the read and the row's presence
  // are checked. If either fails, a non-fatal failure is recorded and a default row is returned,
  // so the caller's later checks still run instead of dereferencing an empty value.
  EngagementStateRow row() {
    auto state = m_.get_engagement_state("eng-1");
    EXPECT_TRUE(state && *state);
    return state && *state ? **state : EngagementStateRow{};
  }
};

// On first call, kind_or_init inserts a Collecting row with zeroed counters and equal
// created/updated stamps. Later calls only report the stored kind.
TEST_F(EngagementState, KindOrInitCreatesTheRowOnce) {
  EXPECT_FALSE(m_.get_engagement_state("eng-1")->has_value());
  EXPECT_EQ(*m_.engagement_state_kind_or_init("eng-1"), EngagementStateKind::Collecting);
  const EngagementStateRow created = row();
  EXPECT_EQ(created.recovery_attempts, 0);
  EXPECT_EQ(created.publish_recovery_attempts, 0);
  EXPECT_EQ(created.created_at, created.updated_at);
  // The state is moved to Finalizing before the second call, which shows kind_or_init returns what
  // is stored rather than resetting the row to Collecting.
  ASSERT_TRUE(m_.set_engagement_state("eng-1", EngagementStateKind::Finalizing, std::nullopt).has_value());
  EXPECT_EQ(*m_.engagement_state_kind_or_init("eng-1"), EngagementStateKind::Finalizing);
  // ensure on an existing row must not recreate it: created_at and the state stay as they were.
  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  EXPECT_EQ(row().created_at, created.created_at);
  EXPECT_EQ(row().state, EngagementStateKind::Finalizing);
}

// Every write path must refuse a missing row instead of inserting one as a side effect.
TEST_F(EngagementState, EveryWriteToAMissingRowFailsAndCreatesNothing) {
  // Each entry pairs a name, used to label a failure, with the write wrapped so that it returns
  // expected<void>.
  const std::vector<std::pair<std::string, std::function<std::expected<void, ManifestError>()>>> writes = {
      {"set_engagement_state", [&] { return m_.set_engagement_state("eng-1", EngagementStateKind::Finalizing, std::nullopt); }},
      {"set_cull_reviewed_at", [&] { return m_.set_cull_reviewed_at("eng-1", time_fmt::Instant{}); }},
      {"set_cull_outcome", [&] { return m_.set_cull_outcome("eng-1", CullOutcome::cancelled()); }},
      {"reset_cull_outcome_for_retry", [&] { return m_.reset_cull_outcome_for_retry("eng-1"); }},
      {"reset_recovery_attempts", [&] { return m_.reset_recovery_attempts("eng-1"); }},
      {"increment_recovery_attempts",
       [&]() -> std::expected<void, ManifestError> {
         // increment returns the new count; only its error is kept, so the wrapper fits the shared
         // signature.
         auto r = m_.increment_recovery_attempts("eng-1");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"set_publish_state", [&] { return m_.set_publish_state("eng-1", PublishState::Publishing); }},
      {"clear_publish_state", [&] { return m_.set_publish_state("eng-1", std::nullopt); }},
      {"reset_publish_recovery_attempts", [&] { return m_.reset_publish_recovery_attempts("eng-1"); }},
      {"reset_cull_state_for_engagement",
       [&]() -> std::expected<void, ManifestError> {
         // The reset returns a count that is dropped in the same way; only success or the error
         // matters here.
         auto r = m_.reset_cull_state_for_engagement("eng-1");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& [name, write] : writes) {
    auto result = write();
    ASSERT_FALSE(result.has_value()) << name;
    // The message names the engagement id, which shows each write checked for the row before
    // changing anything.
    EXPECT_EQ(result.error().message(), "engagement_state row missing for engagement_id=eng-1") << name;
  }
  // After all ten failed writes the row is still absent.
  EXPECT_FALSE(m_.get_engagement_state("eng-1")->has_value());
}

TEST_F(EngagementState, StoresTheCullOutcomeAndRefusesAnUnreadableOne) {
  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  // A succeeded outcome carries the list of low-coverage student ids, here "s1" and "s2".
  const CullOutcome outcome = CullOutcome::succeeded({"s1", "s2"});
  ASSERT_TRUE(m_.set_cull_outcome("eng-1", outcome).has_value());
  EXPECT_EQ(row().cull_outcome, std::optional(outcome));
  // Reading the raw column pins the stored JSON form, with its "kind" tag and camelCase field
  // name, rather than only the round trip through the row.
  EXPECT_EQ(testing::query_text(m_, "SELECT cull_outcome FROM engagement_state"),
            "{\"kind\":\"succeeded\",\"lowCoverageBucketStudentIds\":[\"s1\",\"s2\"]}");

  // An object with no kind field makes the stored outcome unreadable.
  exec_on(m_, "UPDATE engagement_state SET cull_outcome = '{}'");
  auto unreadable = m_.get_engagement_state("eng-1");
  ASSERT_FALSE(unreadable.has_value());
  // The error kind is Sqlite, and the message names column index 4 and the missing `kind` field.
  EXPECT_EQ(unreadable.error().kind, ManifestErrorKind::Sqlite);
  EXPECT_THAT(unreadable.error().message(),
              HasSubstr("index: 4, engagement_state.cull_outcome is not valid JSON: missing field `kind`"));
  // Incrementing still succeeds on a row whose outcome cannot be read, counting from 0 to 1.
  EXPECT_EQ(*m_.increment_recovery_attempts("eng-1"), 1);
  // reset_cull_outcome_for_retry clears the outcome and also zeroes recovery_attempts (1 back to
  // 0), which makes the row readable again.
  ASSERT_TRUE(m_.reset_cull_outcome_for_retry("eng-1").has_value());
  EXPECT_FALSE(row().cull_outcome.has_value());
  EXPECT_EQ(row().recovery_attempts, 0);
}

TEST_F(EngagementState, UnknownStoredTextsFailTheRead) {
  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  // Stored texts match exactly: "Collecting" differs from the stored 'collecting' only in case,
  // and "reopened" is no longer a known state; both fail the read.
  for (const char* state : {"Collecting", "reopened"}) {
    exec_on(m_, fmt::format("UPDATE engagement_state SET state = '{}'", state));
    auto read = m_.get_engagement_state("eng-1");
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message(), HasSubstr(fmt::format("unknown engagement_state value in manifest: {}", state)));
    // kind_or_init reports a read failure as LifecycleError::ManifestError rather than creating a
    // fresh row over it.
    EXPECT_EQ(m_.engagement_state_kind_or_init("eng-1").error(), LifecycleError::ManifestError);
    auto reset = m_.reset_cull_state_for_engagement("eng-1");
    // The reset fails with InvalidStoredValue because it reads the state before it acts.
    EXPECT_EQ(reset.error().kind, ManifestErrorKind::InvalidStoredValue);
  }
  // The state is made valid again, so only publish_state is bad; its texts are case sensitive too.
  exec_on(m_, "UPDATE engagement_state SET state = 'collecting', publish_state = 'Publishing'");
  EXPECT_THAT(m_.get_engagement_state("eng-1").error().message(),
              HasSubstr("unknown publish_state value in manifest: Publishing"));
}

TEST_F(EngagementState, CommitFinalizingOnlyFromFinalizing) {
  // commit_finalizing needs an existing row in Finalizing: with no row it fails with
  // UnknownEngagement, and from Collecting it fails with InvalidTransition.
  EXPECT_EQ(m_.commit_finalizing("eng-1").error(), LifecycleError::UnknownEngagement);
  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  EXPECT_EQ(m_.commit_finalizing("eng-1").error(), LifecycleError::InvalidTransition);

  // Instant{100, 0} is 100 seconds after the epoch, which is 1 min 40 s, stored as
  // 1970-01-01T00:01:40+00:00.
  ASSERT_TRUE(m_.set_engagement_state("eng-1", EngagementStateKind::Finalizing, time_fmt::Instant{100, 0}).has_value());
  EXPECT_EQ(row().finalized_at, std::optional<std::string>("1970-01-01T00:01:40+00:00"));
  // Passing nullopt keeps the finalized_at already stored instead of clearing it.
  ASSERT_TRUE(m_.set_engagement_state("eng-1", EngagementStateKind::Finalizing, std::nullopt).has_value());
  EXPECT_EQ(row().finalized_at, std::optional<std::string>("1970-01-01T00:01:40+00:00"));

  // The commit moves Finalizing to Finalized and writes a new finalized_at in +00:00 form,
  // replacing the 100-second stamp.
  ASSERT_TRUE(m_.commit_finalizing("eng-1").has_value());
  const EngagementStateRow finalized = row();
  EXPECT_EQ(finalized.state, EngagementStateKind::Finalized);
  ASSERT_TRUE(finalized.finalized_at.has_value());
  EXPECT_NE(*finalized.finalized_at, "1970-01-01T00:01:40+00:00");
  EXPECT_THAT(*finalized.finalized_at, ::testing::EndsWith("+00:00"));
  // A second commit from Finalized is refused and leaves that stamp unchanged.
  EXPECT_EQ(m_.commit_finalizing("eng-1").error(), LifecycleError::InvalidTransition);
  EXPECT_EQ(row().finalized_at, finalized.finalized_at);
}

// A reset committed while a commit is under way wins: the commit decides on the state it will
// write over, so a just-reset engagement never becomes finalized.
TEST(EngagementStateOnFile, CommitDecidesOnTheStateItWritesOver) {
  // Two Manifest handles on one file act as two connections, which an in-memory manifest could not
  // give.
  lumivar::testing::TempDir dir;
  const auto path = dir / "manifest.sqlite";
  auto committer = Manifest::open(path);
  ASSERT_TRUE(committer.has_value());
  ASSERT_TRUE(committer->ensure_engagement_state("eng-1").has_value());
  // The committer leaves the row in Finalizing, the only state from which a commit is accepted.
  ASSERT_TRUE(committer->set_engagement_state("eng-1", EngagementStateKind::Finalizing, std::nullopt).has_value());

  auto resetter = Manifest::open(path);
  ASSERT_TRUE(resetter.has_value());
  // BEGIN IMMEDIATE takes the write lock, and the update to collecting stays uncommitted, so the
  // commit started next has to wait for it.
  exec_on(*resetter, "BEGIN IMMEDIATE; UPDATE engagement_state SET state = 'collecting' WHERE engagement_id = 'eng-1'");
  // The commit runs on another thread so that it can block while this thread releases the lock.
  auto commit = std::async(std::launch::async, [&] { return committer->commit_finalizing("eng-1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the commit is waiting now
  // Committing the reset releases the lock; the waiting commit then sees 'collecting', not
  // 'finalizing'.
  exec_on(*resetter, "COMMIT");
  const auto committed = commit.get();
  ASSERT_FALSE(committed.has_value());
  // The commit fails with InvalidTransition instead of writing finalized over the reset.
  EXPECT_EQ(committed.error(), LifecycleError::InvalidTransition);
  EXPECT_EQ((*resetter->get_engagement_state("eng-1"))->state, EngagementStateKind::Collecting);
}

TEST_F(EngagementState, ResetClearsCullOutputsButKeepsBucketsEditsAndPublishing) {
  // Photo "other" belongs to eng-2, so the test can show that the reset stays within one
  // engagement.
  ASSERT_TRUE(m_.insert_photo(sample_photo("a")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("other", "eng-2")).has_value());
  ASSERT_TRUE(m_.update_bucket_assignment("a", "s1", BucketConfidence::High).has_value());
  // Fills the cull-result columns of "a" that the reset must clear later.
  ASSERT_TRUE(m_.write_bucket_cull_results({{"a", 0.7, CullDecision::Kept, 5, "{}"}}, {{"a", 2}}).has_value());
  // override_pick marks both photos as manually decided.
  ASSERT_TRUE(m_.override_pick("a", CullDecision::Kept).has_value());
  ASSERT_TRUE(m_.override_pick("other", CullDecision::Kept).has_value());
  ASSERT_TRUE(m_.set_export_filename("a", "stem").has_value());
  ASSERT_TRUE(m_.set_editor_rejected("a", true).has_value());
  ASSERT_TRUE(m_.set_edited_jpeg_path("a", "/e.jpg").has_value());
  ASSERT_TRUE(m_.set_edited_variant_paths("a", "/t.jpg", "/p.jpg").has_value());

  // Without a state row nothing is touched.
  EXPECT_EQ(m_.reset_cull_state_for_engagement("eng-1").error().kind, ManifestErrorKind::EngagementStateMissing);
  // The manual flag on "a" survives the refused call.
  EXPECT_TRUE((*m_.get_photo("a"))->manually_decided);

  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  // A gallery id is set here to show that the reset keeps it.
  ASSERT_TRUE(m_.set_engagement_gallery_id("eng-1", "gal-1").has_value());
  ASSERT_TRUE(m_.set_cull_outcome("eng-1", CullOutcome::failed("boom")).has_value());
  ASSERT_TRUE(m_.set_cull_reviewed_at("eng-1", time_fmt::Instant{5, 0}).has_value());
  // Finalized, with finalized_at at 7 seconds, is the state in which a reset is forbidden.
  ASSERT_TRUE(m_.set_engagement_state("eng-1", EngagementStateKind::Finalized, time_fmt::Instant{7, 0}).has_value());
  auto forbidden = m_.reset_cull_state_for_engagement("eng-1");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().message(),
            "Cannot reset cull state for engagement eng-1: it is 'finalized'. Reset is only allowed before "
            "finalization completes, never on a finalized engagement");
  // The refused reset left the photo's Kept decision untouched.
  EXPECT_EQ((*m_.get_photo("a"))->cull_decision, CullDecision::Kept);

  // Going back to Finalizing makes the reset allowed; nullopt keeps finalized_at at 7 s.
  ASSERT_TRUE(m_.set_engagement_state("eng-1", EngagementStateKind::Finalizing, std::nullopt).has_value());
  // The counter is set to 1 so that the reset's zeroing can be seen.
  ASSERT_EQ(*m_.increment_recovery_attempts("eng-1"), 1);
  // The reset returns a count, here 1, matching the single photo of eng-1.
  EXPECT_EQ(*m_.reset_cull_state_for_engagement("eng-1"), 1u);
  const PhotoRow a = **m_.get_photo("a");
  // The decision returns to Pending and the manual flag is cleared.
  EXPECT_EQ(a.cull_decision, CullDecision::Pending);
  EXPECT_FALSE(a.manually_decided);
  // Every cull and editor output of "a" is cleared in one check: any field left set fails it.
  EXPECT_FALSE(a.cull_score || a.xmp_rating || a.face_signals_json || a.burst_index || a.export_filename ||
               a.editor_rejected || a.edited_thumbnail_path || a.edited_preview_path);
  // The bucket assignment and the edited JPEG path survive the reset.
  EXPECT_EQ(a.bucket_student_id, std::optional<std::string>("s1"));
  EXPECT_EQ(a.edited_jpeg_path, std::optional<std::string>("/e.jpg"));
  // The eng-2 photo keeps its manual flag.
  EXPECT_TRUE((*m_.get_photo("other"))->manually_decided);
  const EngagementStateRow state = row();
  // The row returns to Collecting with its outcome, review stamp and recovery counter cleared.
  EXPECT_EQ(state.state, EngagementStateKind::Collecting);
  EXPECT_FALSE(state.cull_outcome || state.cull_reviewed_at);
  EXPECT_EQ(state.recovery_attempts, 0);
  // The gallery id and finalized_at (7 s, shown as 00:00:07) are kept even though the state is now
  // collecting.
  EXPECT_EQ(state.gallery_id, std::optional<std::string>("gal-1"));
  EXPECT_EQ(state.finalized_at, std::optional<std::string>("1970-01-01T00:00:07+00:00"));
}

TEST_F(EngagementState, PublishMarkerAndCounters) {
  ASSERT_TRUE(m_.ensure_engagement_state("eng-1").has_value());
  ASSERT_TRUE(m_.ensure_engagement_state("eng-2").has_value());
  // Two rows exist, but neither is publishing yet, so the list is empty.
  EXPECT_TRUE(m_.list_publishing_engagements()->empty());
  EXPECT_EQ(*m_.increment_recovery_attempts("eng-1"), 1);
  EXPECT_EQ(*m_.increment_recovery_attempts("eng-1"), 2);
  // The publish counter counts 1, 2, 3, apart from the recovery counter.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*m_.increment_publish_recovery_attempts("eng-1"), i);
  ASSERT_TRUE(m_.set_publish_state("eng-1", PublishState::Publishing).has_value());
  EXPECT_EQ(row().publish_state, std::optional(PublishState::Publishing));
  EXPECT_EQ(row().publish_recovery_attempts, 3);
  // The list holds only publishing engagements, each with its publish attempt count: eng-1 with 3,
  // and eng-2 is absent.
  EXPECT_THAT(*m_.list_publishing_engagements(), ::testing::ElementsAre(std::pair<std::string, int64_t>("eng-1", 3)));
  // Clearing the publish state also zeroes publish_recovery_attempts (3 to 0) but leaves
  // recovery_attempts at 2.
  ASSERT_TRUE(m_.set_publish_state("eng-1", std::nullopt).has_value());
  EXPECT_FALSE(row().publish_state.has_value());
  EXPECT_EQ(row().publish_recovery_attempts, 0);
  EXPECT_EQ(row().recovery_attempts, 2);
  // reset_recovery_attempts zeroes the other counter on its own.
  ASSERT_TRUE(m_.reset_recovery_attempts("eng-1").has_value());
  EXPECT_EQ(row().recovery_attempts, 0);
}

}  // namespace
}  // namespace lumivar::cache::manifest
