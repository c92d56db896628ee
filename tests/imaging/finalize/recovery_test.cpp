// Crash recovery: the resume check of one engagement and the start-up sweep over all of them.
#include <gtest/gtest.h>

#include <thread>

#include "cache/manifest/sqlite_internal.h"
#include "finalize_fixture.h"
#include "imaging/finalize/recovery.h"
#include "lib/startup_recovery.h"
#include "support/captured_log.h"

namespace lumivar::imaging::finalize {
namespace {

using cache::manifest::EngagementStateKind;
using lumivar::testing::FinalizeFixture;
using lumivar::testing::RecordedEvent;

// Log target of the recovery check's lines; log.messages(TARGET) returns only the lines written
// under it, in the order they were written.
constexpr const char* TARGET = "imaging::finalize";

// An interrupted cull is resumed while attempts remain: the counter goes up by one, the resume
// line names the new count, and the cull runs with the default profile (lifestyle).
TEST(Recovery, ResumesAnInterruptedCullWhileAttemptsRemain) {
  // A first resume (0 stored) and a later one (2 stored) must both still resume: the counter
  // becomes 1 and 3, and the resume line reads "(attempt 1)" and "(attempt 3)".
  for (int64_t stored : {0, 2}) {
    SCOPED_TRACE(stored);
    FinalizeFixture f;
    // Finalizing with no stored outcome and no running job is the combination the check treats as
    // interrupted; the other combinations are left alone in a test further down.
    f.seed_engagement("eng-1", EngagementStateKind::Finalizing, stored);
    // The injected pipeline answers an empty successful summary at once, so the resumed cull
    // stores succeeded with no ids, as checked below.
    f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
    lumivar::testing::CapturedLog log;
    recover_engagement(f.context(), "eng-1");
    // Waits for the work on the fixture's pool, where the resumed cull runs, before the row, the
    // pipeline calls and the events are read.
    f.drain();

    const auto row = f.row("eng-1");
    EXPECT_EQ(row.recovery_attempts, stored + 1);
    EXPECT_EQ(row.cull_outcome, CullOutcome::succeeded({}));
    ASSERT_EQ(f.pipeline_calls().size(), 1U);
    EXPECT_EQ(f.pipeline_calls()[0].profile_name, "lifestyle");
    const auto lines = log.messages(TARGET);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], fmt::format("crash-recovery resuming cull for engagement=eng-1 (attempt {})", stored + 1));
    EXPECT_EQ(f.events().events().back().name, "cull-finished");
    // The slot the check took for the cull is free again once the cull has finished.
    EXPECT_FALSE(f.state().is_job_running("eng-1"));
  }
}

// Seeded at the limit, the check runs no cull: the counter reads 3 afterwards, a failed outcome is
// stored, and one cull-finished event carries the same reason as the stored outcome.
TEST(Recovery, GivesUpAfterTheAllowedAttempts) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing, MAX_RECOVERY_ATTEMPTS);
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  recover_engagement(f.context(), "eng-1");
  f.drain();

  const auto row = f.row("eng-1");
  EXPECT_EQ(row.recovery_attempts, 3);
  EXPECT_EQ(row.cull_outcome, CullOutcome::failed("auto-recovery exhausted after 3 attempts"));
  EXPECT_TRUE(f.pipeline_calls().empty());
  // The whole list is compared, so this is the only event sent, and the payload text must match
  // field for field in this order.
  EXPECT_EQ(f.events().events(),
            (std::vector<RecordedEvent>{
                {"cull-finished",
                 R"({"engagementId":"eng-1","outcome":{"kind":"failed","reason":"auto-recovery exhausted after 3 attempts"}})"}}));
  EXPECT_EQ(log.messages(TARGET),
            std::vector<std::string>{"crash-recovery exhausted for engagement=eng-1 after 3 attempts; marking Failed"});
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

// Each case is one reason the check must leave a row alone: the engagement is not Finalizing, an
// outcome is already stored, or another job holds the engagement's slot. Nothing is logged, sent
// or run, and the seeded counter of 1 stays.
TEST(Recovery, LeavesEngagementsThatAreNotInterruptedAlone) {
  struct Case {
    const char* name;
    EngagementStateKind state;
    std::optional<CullOutcome> outcome;
    bool job_running;
  };
  const Case cases[] = {
      {"collecting", EngagementStateKind::Collecting, std::nullopt, false},
      {"finalized", EngagementStateKind::Finalized, std::nullopt, false},
      {"outcome stored", EngagementStateKind::Finalizing, CullOutcome::cancelled(), false},
      {"failed stored", EngagementStateKind::Finalizing, CullOutcome::failed("x"), false},
      {"cull still running", EngagementStateKind::Finalizing, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizeFixture f;
    f.seed_engagement("eng-1", c.state, 1, c.outcome);
    f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
    std::optional<lib::JobGuard> running;
    // The guard is kept in `running` across the check, so the slot stays taken while the check
    // runs and is still taken at the end, as the last expectation requires.
    if (c.job_running) running = f.state().try_begin_job("eng-1");
    lumivar::testing::CapturedLog log;
    recover_engagement(f.context(), "eng-1");
    f.drain();

    EXPECT_TRUE(log.messages(TARGET).empty());
    EXPECT_TRUE(f.events().events().empty());
    EXPECT_TRUE(f.pipeline_calls().empty());
    const auto row = f.row("eng-1");
    EXPECT_EQ(row.recovery_attempts, 1);
    EXPECT_EQ(row.cull_outcome, c.outcome);
    EXPECT_EQ(f.state().is_job_running("eng-1"), c.job_running);
  }
}

// The check decides on the row read after it took the slot: a cull that stored its outcome in
// between (here while the check waited for the cull-results lock) is neither resumed again nor
// overwritten with "auto-recovery exhausted".
TEST(Recovery, DecidesOnTheRowReadAfterTakingTheSlot) {
  // 0 would lead to a resume and MAX_RECOVERY_ATTEMPTS to an exhausted failure; with the outcome
  // stored in between, both must do nothing and leave the counter as seeded.
  for (const int64_t stored : {int64_t{0}, MAX_RECOVERY_ATTEMPTS}) {
    SCOPED_TRACE(stored);
    FinalizeFixture f;
    f.seed_engagement("eng-1", EngagementStateKind::Finalizing, stored);
    f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
    std::jthread check;
    {
      // Holding the engagement's cull-results lock keeps the check waiting after it took the slot,
      // which opens the window in which the outcome is written.
      const auto results = f.state().cull_runs().results_lock("eng-1");
      const std::scoped_lock lock(*results);
      // The check starts while the lock is held; the loop after it spins until the check holds the
      // slot, so the outcome is written after the slot was taken and before the check can read the
      // row. Written earlier, this would be only the plain stored-outcome case.
      check = std::jthread([&] { recover_engagement(f.context(), "eng-1"); });
      while (!f.state().is_job_running("eng-1")) std::this_thread::yield();
      // A second manifest handle writes the outcome the way a finishing cull would; the lock is
      // released when this block ends and the check goes on.
      ASSERT_TRUE(f.open("eng-1").set_cull_outcome("eng-1", CullOutcome::succeeded({"stu-9"})));
    }
    check.join();
    f.drain();
    EXPECT_TRUE(f.pipeline_calls().empty());
    EXPECT_TRUE(f.events().events().empty());
    const auto row = f.row("eng-1");
    EXPECT_EQ(row.cull_outcome, CullOutcome::succeeded({"stu-9"}));
    // The counter is unchanged: the check did not bump it, because it decided on the row that
    // already held an outcome.
    EXPECT_EQ(row.recovery_attempts, stored);
    EXPECT_FALSE(f.state().is_job_running("eng-1"));
  }
}

// A trigger aborts every update of engagement_state, so bumping the counter fails; the check then
// logs one bookkeeping line, starts no cull and frees the slot.
TEST(Recovery, CounterThatCannotBeWrittenStartsNoCull) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing, 1);
  {
    auto manifest = f.open("eng-1");
    ASSERT_TRUE(manifest.connection_for_testing().exec(
        "CREATE TRIGGER no_updates BEFORE UPDATE ON engagement_state BEGIN SELECT RAISE(ABORT, 'locked'); END"));
  }
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  recover_engagement(f.context(), "eng-1");
  f.drain();

  EXPECT_TRUE(f.pipeline_calls().empty());
  EXPECT_TRUE(f.events().events().empty());
  const auto row = f.row("eng-1");
  EXPECT_EQ(row.recovery_attempts, 1);
  EXPECT_FALSE(row.cull_outcome);
  const auto lines = log.messages(TARGET);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("crash-recovery bookkeeping failed for engagement=eng-1: ManifestUnavailable: "))
      << lines[0];
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

// A session folder with no manifest.sqlite and an id with no folder at all: the check creates
// neither and logs nothing.
TEST(Recovery, EngagementWithoutManifestIsNotTouched) {
  FinalizeFixture f;
  std::filesystem::create_directories(f.app_data() / "sessions" / "empty");
  lumivar::testing::CapturedLog log;
  recover_engagement(f.context(), "empty");
  recover_engagement(f.context(), "never-seen");
  f.drain();
  EXPECT_TRUE(log.messages(TARGET).empty());
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions" / "empty" / "manifest.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions" / "never-seen"));
}

// The start-up sweep: only folders with a manifest are checked, an unreadable row is logged and
// skipped, the interrupted engagement is resumed, and the models folder is cleaned afterwards.
TEST(Recovery, StartupSweepChecksEveryManifestThenCleansTheModelsFolder) {
  FinalizeFixture f;
  // Three folders with a manifest: one interrupted, one with a stored outcome, and one whose
  // outcome column is overwritten below with text the row reader rejects, as the read-failed line
  // shows.
  f.seed_engagement("interrupted", EngagementStateKind::Finalizing);
  f.seed_engagement("done", EngagementStateKind::Finalizing, 0, CullOutcome::cancelled());
  f.seed_engagement("unreadable", EngagementStateKind::Finalizing);
  {
    auto manifest = f.open("unreadable");
    ASSERT_TRUE(manifest.connection_for_testing().exec(
        "UPDATE engagement_state SET cull_outcome = '{\"kind\":\"Failed\"}'"));
  }
  std::filesystem::create_directories(f.app_data() / "sessions" / "no-manifest");
  // A leftover partial download in the models folder, which the sweep must remove after the
  // checks.
  lumivar::testing::write_file(f.app_data() / "models" / "centerface.onnx.partial", "half");
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  lib::run_startup_recovery_sweep(f.context());
  f.drain();

  EXPECT_EQ(f.row("interrupted").cull_outcome, CullOutcome::succeeded({}));
  EXPECT_EQ(f.row("interrupted").recovery_attempts, 1);
  // The row with a stored outcome is not resumed, so its counter stays at the seeded 0.
  EXPECT_EQ(f.row("done").recovery_attempts, 0);
  ASSERT_EQ(f.pipeline_calls().size(), 1U);
  EXPECT_EQ(f.pipeline_calls()[0].engagement_id, "interrupted");
  const auto lines = log.messages(TARGET);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "crash-recovery sweep: scanning 3 engagement manifest(s)");
  const std::string read_failed = "crash-recovery read failed for engagement=unreadable: ManifestUnavailable: ";
  // There is exactly one read-failed line: the unreadable row is logged once and skipped, not
  // retried.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(read_failed); }),
            1);
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "models" / "centerface.onnx.partial"));
}

TEST(Recovery, StartupSweepWithoutAnAppDataFolderExaminesNothing) {
  lib::AppState state;
  lib::BlockingPool pool;
  auto events = std::make_shared<lumivar::testing::RecordingEventEmitter>();
  // The context gets a resolver of the app data folder that always fails, in place of a path.
  lib::CommandContext context(state, pool, events, []() -> std::expected<std::filesystem::path, cache::manifest::ManifestError> {
    return std::unexpected(cache::manifest::ManifestError::app_data_dir_unavailable("no home"));
  });
  lumivar::testing::CapturedLog log;
  lib::run_startup_recovery_sweep(context);

  std::vector<std::string> lines;
  // Records of every target, reduced to target and level, so the check also proves that only these
  // two are written, in this order.
  for (const auto& r : log.records()) lines.push_back(r.target + " " + std::string(log::level_name(r.level)));
  EXPECT_EQ(lines, (std::vector<std::string>{"imaging::finalize WARN", "imaging::model_install WARN"}));
  EXPECT_EQ(log.messages("imaging::finalize"),
            std::vector<std::string>{"crash-recovery sweep skipped: app data dir unresolved"});
  EXPECT_EQ(log.messages("imaging::model_install"),
            std::vector<std::string>{"skipping startup partial-file sweep: Failed to resolve path: app data dir"});
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
}  // namespace lumivar::imaging::finalize
