// The lifecycle commands through the command table: state reads and their fallbacks, every
// transition and refusal with its exact answer, finalize's cull start, retry, reset and review.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "cache/manifest/sqlite_internal.h"
#include "finalize_fixture.h"
#include "imaging/culling/cull_fixture.h"
#include "imaging/finalize/recovery.h"

namespace lumivar::imaging::finalize {
namespace {

using cache::manifest::CullDecision;
using cache::manifest::EngagementStateKind;
using lib::CommandAnswer;
using lumivar::testing::FinalizeFixture;

// Builds the answer of a command that succeeded: the body is the raw JSON text the command
// returned, so a plain transition expects resolved("null").
CommandAnswer resolved(std::string body) { return CommandAnswer{CommandAnswer::Kind::Resolved, std::move(body)}; }

// Builds a refusal whose body is a JSON object of code and message. The doubled braces are fmt
// escapes for literal braces, so refused("a", "b") gives {"code":"a","message":"b"}. Code and
// message are inserted without escaping, so they must hold no quotes or backslashes.
CommandAnswer refused(std::string_view code, std::string_view message) {
  return CommandAnswer{CommandAnswer::Kind::RejectedWithError,
                       fmt::format(R"({{"code":"{}","message":"{}"}})", code, message)};
}

// The kind is checked first and streams the actual body, so a wrong kind still shows what came
// back. The body is then compared as exact text, so key order and spacing must match too.
void expect_answer(const CommandAnswer& actual, const CommandAnswer& expected) {
  EXPECT_EQ(actual.kind, expected.kind) << actual.body;
  EXPECT_EQ(actual.body, expected.body);
}

// Arguments holding only engagementId, inserted without escaping. For example, args_of("eng-1")
// gives {"engagementId":"eng-1"}.
std::string args_of(std::string_view engagement_id) { return fmt::format(R"({{"engagementId":"{}"}})", engagement_id); }

// Polls `done` until it holds; false after a generous deadline (a hung test fails, not blocks).
template <class Predicate>
bool wait_until(Predicate done) {
  // Sixty seconds is far beyond any expected wait, so only a hang reaches it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps 1 ms between polls instead of spinning. A predicate that already holds returns true
    // without sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A pipeline result with an empty summary. The tests expect it to be stored as
// CullOutcome::succeeded({}), with no low-coverage student ids.
CullPipelineResult succeeded() { return CullPipelineResult(culling::CullRunSummary{}); }

// Seeds one photo in bucket "stu-1" with an empty preview path, then gives it a verdict of score
// 0.5 and the given decision. A failed ASSERT here returns only from this helper, not from the
// calling test.
void seed_photo(FinalizeFixture& f, const std::string& engagement_id, const std::string& photo_id,
                CullDecision decision) {
  auto manifest = f.open(engagement_id);
  lumivar::testing::seed_photos(manifest, engagement_id, {{.id = photo_id, .student = "stu-1", .preview_path = ""}});
  ASSERT_TRUE(manifest.set_cull_verdict(photo_id, 0.5, decision, 3, std::string("{}")));
}

// Opens a new manifest on each call, so the read sees whatever other connections have committed by
// then.
CullDecision decision_of(FinalizeFixture& f, const std::string& engagement_id, const std::string& photo_id) {
  auto manifest = f.open(engagement_id);
  return lumivar::testing::photo_row(manifest, photo_id).cull_decision;
}

// None of the three reads may create a session folder. They answer "collecting", a lifecycle with
// a null review stamp, and a null outcome.
TEST(LifecycleCommands, ReadsWithoutAManifestAnswerTheFallbackAndCreateNothing) {
  FinalizeFixture f;
  expect_answer(f.invoke("get_engagement_state", args_of("eng-1")), resolved(R"("collecting")"));
  expect_answer(f.invoke("get_engagement_lifecycle", args_of("eng-1")),
                resolved(R"({"state":"collecting","cullReviewedAt":null})"));
  expect_answer(f.invoke("get_engagement_cull_outcome", args_of("eng-1")), resolved("null"));
  // Drains the pool so that any detached work a read might start has finished before the folder is
  // checked.
  f.drain();
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions" / "eng-1"));
}

TEST(LifecycleCommands, StateReadCreatesAMissingRowAndTheOutcomeReadDoesNot) {
  FinalizeFixture f;
  ASSERT_TRUE(cache::manifest::create_session_manifest(f.app_data(), "eng-1"));
  expect_answer(f.invoke("get_engagement_cull_outcome", args_of("eng-1")), resolved("null"));
  // The inner result is empty, meaning the outcome read left the manifest without a state row.
  EXPECT_FALSE(*f.open("eng-1").get_engagement_state("eng-1"));
  expect_answer(f.invoke("get_engagement_state", args_of("eng-1")), resolved(R"("collecting")"));
  // The state read, by contrast, inserted a Collecting row.
  EXPECT_EQ(f.row("eng-1").state, EngagementStateKind::Collecting);
}

TEST(LifecycleCommands, AnInvalidEngagementIdFailsEveryCommand) {
  FinalizeFixture f;
  // The ids are one with a slash, one of 129 characters and the empty one. Every command must
  // refuse each of them with the same answer.
  for (const std::string& id : {std::string("a/b"), std::string(129, 'x'), std::string()}) {
    for (const char* command : {"get_engagement_state", "get_engagement_lifecycle", "finalize_engagement",
                                "commit_finalize_engagement", "get_engagement_cull_outcome", "retry_cull",
                                "reset_cull_state", "mark_cull_reviewed"}) {
      SCOPED_TRACE(fmt::format("{} {}", command, id));
      expect_answer(f.invoke(command, args_of(id)),
                    refused("engagement_not_found", "invalid engagement id: not a single path segment"));
    }
  }
  f.drain();
  // Not even the sessions folder is created, so the id is rejected before anything touches the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions"));
}

// Every move of the state machine from every state, with the state afterwards.
TEST(LifecycleCommands, EachCommandMovesOrRefusesFromEachState) {
  const CommandAnswer ok = resolved("null");
  const CommandAnswer invalid = refused("invalid_transition", "invalid_transition");
  const CommandAnswer forbidden = refused("reset_forbidden", "reset_forbidden");
  using S = EngagementStateKind;
  struct Case {
    S from;
    const char* command;
    CommandAnswer answer;
    S to;
  };
  // Collecting can be finalized, and a reset answers ok but stays put. Finalizing can be
  // committed, retried, or reset back to Collecting. Finalized refuses everything, and refuses a
  // reset with its own code.
  const Case cases[] = {
      {S::Collecting, "finalize_engagement", ok, S::Finalizing},
      {S::Collecting, "commit_finalize_engagement", invalid, S::Collecting},
      {S::Collecting, "retry_cull", invalid, S::Collecting},
      {S::Collecting, "reset_cull_state", ok, S::Collecting},
      {S::Finalizing, "finalize_engagement", invalid, S::Finalizing},
      {S::Finalizing, "commit_finalize_engagement", ok, S::Finalized},
      {S::Finalizing, "retry_cull", ok, S::Finalizing},
      {S::Finalizing, "reset_cull_state", ok, S::Collecting},
      {S::Finalized, "finalize_engagement", invalid, S::Finalized},
      {S::Finalized, "commit_finalize_engagement", invalid, S::Finalized},
      {S::Finalized, "retry_cull", invalid, S::Finalized},
      {S::Finalized, "reset_cull_state", forbidden, S::Finalized},
  };
  // Each case gets a fresh fixture with zero attempts and a failed outcome, so a retry or reset
  // has an outcome to clear.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.command, cache::manifest::as_str(c.from)));
    FinalizeFixture f;
    f.seed_engagement("eng-1", c.from, 0, CullOutcome::failed("earlier"));
    // Finalize and retry start a cull, which runs through this injected pipeline instead of the
    // models.
    f.inject_pipeline(succeeded);
    expect_answer(f.invoke(c.command, args_of("eng-1")), c.answer);
    // Draining lets any cull the command started finish before the stored state is read.
    f.drain();
    EXPECT_EQ(f.row("eng-1").state, c.to);
  }
}

TEST(LifecycleCommands, FinalizeStartsOneCullWithTheGivenProfileName) {
  struct Case {
    const char* args;
    const char* profile;
  };
  // A missing profileName and an explicit null both fall back to "lifestyle". Only a string
  // overrides it.
  const Case cases[] = {
      {R"({"engagementId":"eng-1"})", "lifestyle"},
      {R"({"engagementId":"eng-1","profileName":null})", "lifestyle"},
      {R"({"engagementId":"eng-1","profileName":"studio"})", "studio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FinalizeFixture f;  // never ingested: finalize creates the manifest and its row
    f.inject_pipeline(succeeded);
    expect_answer(f.invoke("finalize_engagement", c.args), resolved("null"));
    f.drain();
    // ASSERT rather than EXPECT, so the index below is valid.
    ASSERT_EQ(f.pipeline_calls().size(), 1U);
    EXPECT_EQ(f.pipeline_calls()[0].profile_name, c.profile);
    const auto row = f.row("eng-1");
    EXPECT_EQ(row.state, EngagementStateKind::Finalizing);
    // The new cull starts at zero attempts and, once drained, has stored the injected pipeline's
    // succeeded outcome.
    EXPECT_EQ(row.recovery_attempts, 0);
    EXPECT_EQ(row.cull_outcome, CullOutcome::succeeded({}));
  }
}

// A stale outcome must not hide a crash of the new cull from the resume check, and the old
// review stamp does not belong to the new cull.
TEST(LifecycleCommands, FinalizeClearsTheLastRunsOutcomeReviewAndAttempts) {
  FinalizeFixture f;
  // The row starts with two attempts, a cancelled outcome and, below, a review stamp. Finalize
  // must clear all three.
  f.seed_engagement("eng-1", EngagementStateKind::Collecting, 2, CullOutcome::cancelled());
  ASSERT_TRUE(f.open("eng-1").set_cull_reviewed_at("eng-1", time_fmt::now()));
  f.inject_pipeline(succeeded);
  {
    // Held so that the started cull cannot store its outcome before the row is read.
    const auto results = f.state().cull_runs().results_lock("eng-1");
    const std::scoped_lock lock(*results);
    expect_answer(f.invoke("finalize_engagement", args_of("eng-1")), resolved("null"));
    const auto row = f.row("eng-1");
    EXPECT_EQ(row.state, EngagementStateKind::Finalizing);
    EXPECT_FALSE(row.cull_outcome);
    EXPECT_FALSE(row.cull_reviewed_at);
    EXPECT_EQ(row.recovery_attempts, 0);
    // The cull has already claimed the engagement's job slot while its outcome is still held back.
    EXPECT_TRUE(f.state().is_job_running("eng-1"));
  }
  // Leaving the block released the lock, so the drained cull has stored its succeeded outcome.
  f.drain();
  EXPECT_EQ(f.row("eng-1").cull_outcome, CullOutcome::succeeded({}));
}

TEST(LifecycleCommands, SecondFinalizeIsRefusedAndStartsNothing) {
  FinalizeFixture f;
  f.inject_pipeline(succeeded);
  expect_answer(f.invoke("finalize_engagement", args_of("eng-1")), resolved("null"));
  // Bumping the attempts after the first finalize shows that the refused second call leaves the
  // row untouched instead of resetting it to 0.
  ASSERT_TRUE(f.open("eng-1").increment_recovery_attempts("eng-1"));
  expect_answer(f.invoke("finalize_engagement", args_of("eng-1")),
                refused("invalid_transition", "invalid_transition"));
  f.drain();
  // Still one call, so the refused finalize started no cull.
  EXPECT_EQ(f.pipeline_calls().size(), 1U);
  EXPECT_EQ(f.row("eng-1").recovery_attempts, 1);
}

TEST(LifecycleCommands, CommitStampsOnce) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  expect_answer(f.invoke("commit_finalize_engagement", args_of("eng-1")), resolved("null"));
  // The first commit from Finalizing sets finalized_at.
  const auto first = f.row("eng-1").finalized_at;
  ASSERT_TRUE(first);
  expect_answer(f.invoke("commit_finalize_engagement", args_of("eng-1")),
                refused("invalid_transition", "invalid_transition"));
  // The refused second commit keeps the first stamp unchanged.
  EXPECT_EQ(f.row("eng-1").finalized_at, first);
}

// The commands that act on an existing engagement create nothing and tell a missing manifest
// from a manifest without a state row.
TEST(LifecycleCommands, ActingOnAnEngagementNeedsAManifestAndARow) {
  FinalizeFixture f;
  // "no-row" has a manifest but no state row, while "none" has no manifest at all. Each gets its
  // own message.
  ASSERT_TRUE(cache::manifest::create_session_manifest(f.app_data(), "no-row"));
  for (const char* command : {"commit_finalize_engagement", "retry_cull", "reset_cull_state", "mark_cull_reviewed"}) {
    SCOPED_TRACE(command);
    expect_answer(f.invoke(command, args_of("none")),
                  refused("engagement_not_found", "no session manifest for engagement none"));
    expect_answer(f.invoke(command, args_of("no-row")), refused("engagement_not_found", "unknown_engagement"));
  }
  f.drain();
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions" / "none"));
  EXPECT_TRUE(f.pipeline_calls().empty());
}

TEST(LifecycleCommands, AnUnknownStoredStateFailsAsAManifestError) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Collecting);
  // Raw SQL stores a state name the enum does not know, as an unreadable row.
  ASSERT_TRUE(f.open("eng-1").connection_for_testing().exec("UPDATE engagement_state SET state = 'archived'"));
  for (const char* command :
       {"get_engagement_state", "get_engagement_lifecycle", "finalize_engagement", "commit_finalize_engagement"}) {
    SCOPED_TRACE(command);
    // These four commands parse the stored state and fail with the generic manifest error.
    expect_answer(f.invoke(command, args_of("eng-1")), refused("manifest_unavailable", "manifest_error"));
  }
  // The outcome read fails with the same code, but its message carries the unknown value. Only
  // these two substrings are checked, not the whole body.
  const auto outcome = f.invoke("get_engagement_cull_outcome", args_of("eng-1"));
  EXPECT_EQ(outcome.kind, CommandAnswer::Kind::RejectedWithError);
  EXPECT_NE(outcome.body.find(R"("code":"manifest_unavailable")"), std::string::npos) << outcome.body;
  EXPECT_NE(outcome.body.find("archived"), std::string::npos) << outcome.body;
}

TEST(LifecycleCommands, OutcomeReadAnswersTheStoredOutcome) {
  FinalizeFixture f;
  // The stored outcome comes back as JSON with kind and lowCoverageBucketStudentIds.
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing, 0, CullOutcome::succeeded({"s-1"}));
  expect_answer(f.invoke("get_engagement_cull_outcome", args_of("eng-1")),
                resolved(R"({"kind":"succeeded","lowCoverageBucketStudentIds":["s-1"]})"));
}

// Reading the lifecycle of a finalizing engagement runs the resume check: an interrupted cull is
// resumed, a running one is left alone however often it is read.
TEST(LifecycleCommands, LifecycleReadOfAFinalizingEngagementResumesAnInterruptedCull) {
  // With running false, no cull holds the slot, so the check resumes one. With running true, the
  // test holds the slot, so the check must start nothing.
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running);
    FinalizeFixture f;
    f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
    // The stamp is set with raw SQL, so the lifecycle answer can be compared to an exact text.
    ASSERT_TRUE(f.open("eng-1").connection_for_testing().exec(
        "UPDATE engagement_state SET cull_reviewed_at = '2026-05-04T09:00:00.120+00:00'"));
    f.inject_pipeline(succeeded);
    std::optional<lib::JobGuard> job;
    // The guard holds the job slot until the end of this iteration, standing for a cull still in
    // progress.
    if (running) job = f.state().try_begin_job("eng-1");
    // Reading twice shows that a second check neither starts another cull nor counts another
    // attempt.
    for (int i = 0; i < 2; ++i) {
      expect_answer(f.invoke("get_engagement_lifecycle", args_of("eng-1")),
                    resolved(R"({"state":"finalizing","cullReviewedAt":"2026-05-04T09:00:00.120+00:00"})"));
    }
    // The checks run detached; a resumed cull ends with an outcome (draining the pool earlier
    // would refuse the cull the check starts).
    if (!running) {
      EXPECT_TRUE(wait_until([&] { return f.row("eng-1").cull_outcome.has_value(); }));
    }
    f.drain();
    // The resume ran one pipeline call and counted it as attempt 1. The running case ran none.
    EXPECT_EQ(f.pipeline_calls().size(), running ? 0U : 1U);
    EXPECT_EQ(f.row("eng-1").recovery_attempts, running ? 0 : 1);
  }
}

TEST(RetryCull, RunsTheCullAgainAsTheFirstAttempt) {
  FinalizeFixture f;
  // The row starts with three attempts and a failed outcome.
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing, 3, CullOutcome::failed("boom"));
  f.inject_pipeline(succeeded);
  expect_answer(f.invoke("retry_cull", args_of("eng-1")), resolved("null"));
  f.drain();
  EXPECT_EQ(f.pipeline_calls().size(), 1U);
  const auto row = f.row("eng-1");
  // A retry restarts the count, and the run it starts is attempt 1, not 4.
  EXPECT_EQ(row.recovery_attempts, 1);
  EXPECT_EQ(row.cull_outcome, CullOutcome::succeeded({}));
}

TEST(RetryCull, WhileACullRunsOnlyClearsTheOutcome) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing, 2, CullOutcome::failed("boom"));
  f.inject_pipeline(succeeded);
  // The test holds the job slot, so retry sees a cull already running.
  auto job = f.state().try_begin_job("eng-1");
  expect_answer(f.invoke("retry_cull", args_of("eng-1")), resolved("null"));
  f.drain();
  EXPECT_TRUE(f.pipeline_calls().empty());
  const auto row = f.row("eng-1");
  // Retry only cleared the outcome and the attempts, and started no pipeline.
  EXPECT_FALSE(row.cull_outcome);
  EXPECT_EQ(row.recovery_attempts, 0);
}

TEST(ResetCullState, ClearsTheVerdictsAndKeepsTheStudentAssignments) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing, 2, CullOutcome::succeeded({}));
  // The photo carries a Kept verdict and is assigned to "stu-1".
  seed_photo(f, "eng-1", "p-1", CullDecision::Kept);
  ASSERT_TRUE(f.open("eng-1").set_cull_reviewed_at("eng-1", time_fmt::now()));
  expect_answer(f.invoke("reset_cull_state", args_of("eng-1")), resolved("null"));

  const auto row = f.row("eng-1");
  EXPECT_EQ(row.state, EngagementStateKind::Collecting);
  EXPECT_FALSE(row.cull_outcome);
  EXPECT_FALSE(row.cull_reviewed_at);
  EXPECT_EQ(row.recovery_attempts, 0);
  auto manifest = f.open("eng-1");
  const auto photo = lumivar::testing::photo_row(manifest, "p-1");
  // The decision is back to Pending and the score is cleared, while the bucket assignment survives
  // the reset.
  EXPECT_EQ(photo.cull_decision, CullDecision::Pending);
  EXPECT_FALSE(photo.cull_score);
  EXPECT_EQ(photo.bucket_student_id, "stu-1");
}

TEST(ResetCullState, AFinalizedEngagementIsRefusedButItsCullIsStoppedAndItsSlotFreed) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalized);
  seed_photo(f, "eng-1", "p-1", CullDecision::Kept);
  // The test holds the job slot as if a cull were running.
  auto job = f.state().try_begin_job("eng-1");
  expect_answer(f.invoke("reset_cull_state", args_of("eng-1")), refused("reset_forbidden", "reset_forbidden"));
  // Even though the reset is refused, it still raises the cancel flag and frees the slot. The
  // verdict is not touched.
  EXPECT_TRUE(f.state().cancel_flag("eng-1")->load());
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
  EXPECT_EQ(decision_of(f, "eng-1", "p-1"), CullDecision::Kept);
}

TEST(MarkCullReviewed, StampsInEveryStateAndReplacesAnEarlierStamp) {
  for (const auto state : {EngagementStateKind::Collecting, EngagementStateKind::Finalizing,
                           EngagementStateKind::Finalized}) {
    SCOPED_TRACE(cache::manifest::as_str(state));
    FinalizeFixture f;
    f.seed_engagement("eng-1", state);
    ASSERT_TRUE(f.open("eng-1").connection_for_testing().exec(
        "UPDATE engagement_state SET cull_reviewed_at = '2000-01-01T00:00:00+00:00'"));
    expect_answer(f.invoke("mark_cull_reviewed", args_of("eng-1")), resolved("null"));
    const auto row = f.row("eng-1");
    ASSERT_TRUE(row.cull_reviewed_at);
    // The old stamp is replaced by a new one that parses as RFC 3339.
    EXPECT_NE(*row.cull_reviewed_at, "2000-01-01T00:00:00+00:00");
    EXPECT_TRUE(time_fmt::parse_rfc3339(*row.cull_reviewed_at));
    // Marking a review never changes the state.
    EXPECT_EQ(row.state, state);
  }
}

// A reset while a cull runs: the cull is stopped, writes nothing that outlives the reset and
// stores no outcome into the reset engagement; the next finalize runs exactly one new cull.
TEST(ResetCullState, StopsARunningCullForGood) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Collecting);
  seed_photo(f, "eng-1", "p-1", CullDecision::Pending);
  seed_photo(f, "eng-1", "p-2", CullDecision::Pending);
  // These flags hand control between the test thread and the cull thread. started is set once p-1
  // is written, and release unblocks the cull.
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // inject_run replaces the whole run and receives the open manifest, so it writes verdicts
  // straight into the engagement.
  f.inject_run([&](std::string_view, const culling::scoring_profile::TomlProfileFile&,
                   cache::manifest::Manifest& manifest, const culling::ModelPaths&, lib::AppState&,
                   culling::CullEventSink&) -> CullPipelineResult {
    EXPECT_TRUE(manifest.set_cull_verdict("p-1", 0.9, CullDecision::Kept, 5, std::nullopt));
    started = true;
    // Holds the cull inside its run until the test has issued the reset.
    EXPECT_TRUE(wait_until([&] { return release.load(); }));
    // A bucket that was being scored when the stop came is still written, and the run ends as
    // if it had not seen the stop.
    EXPECT_TRUE(manifest.set_cull_verdict("p-2", 0.1, CullDecision::Rejected, -1, std::nullopt));
    return succeeded();
  });
  expect_answer(f.invoke("finalize_engagement", args_of("eng-1")), resolved("null"));
  // Waits until the cull is inside its run and has written p-1.
  ASSERT_TRUE(wait_until([&] { return started.load(); }));

  // The reset runs on its own thread because it blocks until the stopped cull has left its
  // pipeline.
  auto reset = std::async(std::launch::async, [&] { return f.invoke("reset_cull_state", args_of("eng-1")); });
  // The reset raises the cancel flag before it starts waiting for the cull.
  ASSERT_TRUE(wait_until([&] { return f.state().cancel_flag("eng-1")->load(); }));
  // The reset cannot clear the results while the stopped cull is still in its pipeline.
  EXPECT_EQ(reset.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Releasing lets the cull write p-2 and return succeeded, which unblocks the reset.
  release = true;
  expect_answer(reset.get(), resolved("null"));

  // Both verdicts are Pending, including p-2, which was written after the stop. The reset cleared
  // them only once the cull was done.
  EXPECT_EQ(decision_of(f, "eng-1", "p-1"), CullDecision::Pending);
  EXPECT_EQ(decision_of(f, "eng-1", "p-2"), CullDecision::Pending);
  EXPECT_EQ(f.row("eng-1").state, EngagementStateKind::Collecting);
  // The finish event comes from the cull's thread and may arrive after the reset answers, so it is
  // polled.
  ASSERT_TRUE(wait_until([&] { return !f.events().events().empty(); }));
  // The event reports cancelled although the run returned succeeded.
  EXPECT_EQ(f.events().events().back().payload_json, R"({"engagementId":"eng-1","outcome":{"kind":"cancelled"}})");
  // That outcome is not stored in the reset engagement.
  EXPECT_FALSE(f.row("eng-1").cull_outcome);

  f.inject_pipeline(succeeded);
  expect_answer(f.invoke("finalize_engagement", args_of("eng-1")), resolved("null"));
  f.drain();
  // Two calls in all, the stopped cull and this one, so the new finalize started exactly one.
  EXPECT_EQ(f.pipeline_calls().size(), 2U);
  EXPECT_EQ(f.row("eng-1").cull_outcome, CullOutcome::succeeded({}));
}

}  // namespace
}  // namespace lumivar::imaging::finalize
