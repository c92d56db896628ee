// The cull task from spawn to "cull-finished": what outcome each ending gives, that it is stored
// in the engagement's manifest and announced once with the stored value, and that the job slot is
// free afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "finalize_fixture.h"
#include "imaging/culling/cull_fixture.h"
#include "imaging/finalize/recovery.h"
#include "support/captured_log.h"

namespace lumivar::imaging::finalize {
namespace {

using cache::manifest::EngagementStateKind;
using lumivar::testing::FinalizeFixture;
using lumivar::testing::RecordedEvent;

// Takes the job slot and spawns the task as finalize does, then waits for the task to end.
void run_task(FinalizeFixture& f, const std::string& id, std::optional<std::string> profile) {
  // The guard is empty when a job for this id already holds the slot. It is moved into the task so
  // that the task's end frees the slot, which tests check with is_job_running.
  auto guard = f.state().try_begin_job(id);
  ASSERT_TRUE(guard);
  spawn_cull_task(f.context(), id, std::move(*guard), std::move(profile));
  // drain joins the pool, so the task and every event it emits have finished by the checks.
  f.drain();
}

std::vector<RecordedEvent> finished_events(FinalizeFixture& f) {
  std::vector<RecordedEvent> finished;
  for (const auto& e : f.events().events()) {
    if (e.name == "cull-finished") finished.push_back(e);
  }
  return finished;
}

std::vector<std::string> event_names(FinalizeFixture& f) {
  std::vector<std::string> names;
  for (const auto& e : f.events().events()) names.push_back(e.name);
  return names;
}

ImagingError error_of(ImagingErrorKind kind, std::string text = {}) { return ImagingError::make(kind, std::move(text)); }

// ModelMissing becomes skipped with its text as reason, OnnxRuntimeUnavailable becomes
// runtime_missing and drops its text, and PipelineCancelled becomes cancelled. Any other kind
// fails with the error's full message, so RawDecode "bad \"raw\"" gives "RAW decode failed: bad
// \"raw\"". The state stays Finalizing, and the one event carries the stored JSON.
TEST(CullTask, EachPipelineEndingIsStoredAndAnnouncedOnce) {
  struct Case {
    const char* name;
    CullPipelineResult result;
    std::string outcome_json;
  };
  culling::CullRunSummary two_low;
  // The ids keep the order given ("s-2" before "s-1") in the stored outcome.
  two_low.low_coverage_student_ids = {"s-2", "s-1"};
  const Case cases[] = {
      {"succeeded", two_low, R"({"kind":"succeeded","lowCoverageBucketStudentIds":["s-2","s-1"]})"},
      {"none flagged", culling::CullRunSummary{}, R"({"kind":"succeeded","lowCoverageBucketStudentIds":[]})"},
      {"model missing", std::unexpected(error_of(ImagingErrorKind::ModelMissing, "CENTERFACE_MODEL_PATH unset")),
       R"({"kind":"skipped_model_missing","reason":"CENTERFACE_MODEL_PATH unset"})"},
      {"runtime missing", std::unexpected(error_of(ImagingErrorKind::OnnxRuntimeUnavailable, "not found")),
       R"({"kind":"runtime_missing"})"},
      {"cancelled", std::unexpected(error_of(ImagingErrorKind::PipelineCancelled)), R"({"kind":"cancelled"})"},
      {"other error", std::unexpected(error_of(ImagingErrorKind::RawDecode, "bad \"raw\"")),
       R"({"kind":"failed","reason":"RAW decode failed: bad \"raw\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps rows, events and the job slot from carrying over.
    FinalizeFixture f;
    f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
    // The lambda holds `c` by reference; that is sound because run_task drains before the
    // iteration ends.
    f.inject_pipeline([&] { return c.result; });
    run_task(f, "eng-1", std::nullopt);

    EXPECT_EQ(f.pipeline_calls().size(), 1U);
    EXPECT_EQ(f.row("eng-1").cull_outcome->serialize(), c.outcome_json);
    EXPECT_EQ(f.row("eng-1").state, EngagementStateKind::Finalizing);
    EXPECT_EQ(finished_events(f),
              (std::vector<RecordedEvent>{
                  {"cull-finished", R"({"engagementId":"eng-1","outcome":)" + c.outcome_json + "}"}}));
    EXPECT_FALSE(f.state().is_job_running("eng-1"));
  }
}

// Each classification returns the outcome and logs one line under "imaging::finalize". The runtime
// case repeats the error's full message, and the model case adds that decisions stay pending.
TEST(CullTask, ClassifiedEndingsLogTheirLine) {
  lumivar::testing::CapturedLog log;
  EXPECT_EQ(classify_cull_failure("e", error_of(ImagingErrorKind::OnnxRuntimeUnavailable, "x.so: not found")),
            CullOutcome::runtime_missing());
  EXPECT_EQ(classify_cull_failure("e", error_of(ImagingErrorKind::ModelMissing, "eye")),
            CullOutcome::skipped_model_missing("eye"));
  EXPECT_EQ(log.messages("imaging::finalize"),
            (std::vector<std::string>{
                "cull pipeline could not start for engagement=e: ONNX Runtime unavailable: x.so: not found",
                "cull pipeline skipped (model missing) for engagement=e: eye. All cull decisions remain pending."}));
}

// Preset names match case-sensitively, so "Studio" is tried as a path and fails. The task stores a
// failed outcome and never calls the pipeline.
TEST(CullTask, ProfileThatCannotBeLoadedFailsWithoutRunningThePipeline) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  run_task(f, "eng-1", "Studio");  // presets match exactly: this is tried as a path

  EXPECT_TRUE(f.pipeline_calls().empty());
  const auto outcome = f.row("eng-1").cull_outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, CullOutcomeKind::Failed);
  const std::string prefix =
      "scoring profile load failed: Unknown scoring profile: Studio is not a recognised preset name and could not "
      "be loaded as a path: ";
  // Only the prefix is compared; the tail is the path loader's error, which this test does not
  // pin.
  EXPECT_EQ(outcome->reason.substr(0, prefix.size()), prefix) << outcome->reason;
  // No progress event comes when the pipeline does not run; the single event is the finished one.
  EXPECT_EQ(event_names(f), std::vector<std::string>{"cull-finished"});
  EXPECT_EQ(finished_events(f).at(0).payload_json,
            R"({"engagementId":"eng-1","outcome":)" + outcome->serialize() + "}");
  const auto lines = log.messages("imaging::finalize");
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0], "starting cull pipeline for engagement=eng-1");
  // The log line carries the same reason without its "scoring profile load failed: " prefix.
  EXPECT_EQ(lines[1], "could not load scoring profile for engagement=eng-1: " +
                          outcome->reason.substr(std::string("scoring profile load failed: ").size()));
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

// The state is checked before the pipeline. A Collecting engagement ends cancelled, stored and
// announced as cull-finished, with no cull-cancelled event.
TEST(CullTask, EngagementNoLongerFinalizingEndsCancelledWithoutCulling) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Collecting);
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  run_task(f, "eng-1", std::nullopt);

  EXPECT_TRUE(f.pipeline_calls().empty());
  EXPECT_EQ(f.row("eng-1").cull_outcome, CullOutcome::cancelled());
  EXPECT_EQ(event_names(f), std::vector<std::string>{"cull-finished"});  // no "cull-cancelled"
  const auto lines = log.messages("imaging::finalize");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "engagement=eng-1 left Finalizing before pipeline started; aborting"),
            lines.end());
}

TEST(CullTask, MissingManifestFailsAndIsStillAnnounced) {
  FinalizeFixture f;
  // The session folder exists but holds no manifest.sqlite, so opening the manifest fails with
  // EngagementNotFound.
  std::filesystem::create_directories(f.app_data() / "sessions" / "gone");
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  run_task(f, "gone", std::nullopt);

  const std::string error = "EngagementNotFound: no session manifest for engagement gone";
  // Storing the outcome fails too, but cull-finished is still emitted with the failed outcome.
  EXPECT_EQ(finished_events(f),
            (std::vector<RecordedEvent>{
                {"cull-finished",
                 R"({"engagementId":"gone","outcome":{"kind":"failed","reason":"manifest unavailable: )" + error +
                     R"("}})"}}));
  const auto lines = log.messages("imaging::finalize");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cull of engagement=gone aborted before the pipeline result: " + error),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "failed to persist cull outcome for engagement=gone: " + error),
            lines.end());
  // The failed store must not create the manifest file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions" / "gone" / "manifest.sqlite"));
  EXPECT_FALSE(f.state().is_job_running("gone"));
}

// An exception from the pipeline is turned into a failed outcome that wraps its message, with one
// event and the slot freed.
TEST(CullTask, PipelineThatThrowsEndsFailedAsAPanickedTask) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  f.inject_pipeline([]() -> CullPipelineResult { throw std::runtime_error("boom"); });
  run_task(f, "eng-1", std::nullopt);

  const auto outcome = f.row("eng-1").cull_outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, CullOutcomeKind::Failed);
  // The text between this prefix and the quoted message is not pinned, so the two are checked
  // apart.
  const std::string prefix = "cull pipeline task panicked: Internal: blocking task failed: task ";
  EXPECT_EQ(outcome->reason.substr(0, prefix.size()), prefix) << outcome->reason;
  EXPECT_NE(outcome->reason.find("panicked with message \"boom\""), std::string::npos) << outcome->reason;
  EXPECT_EQ(finished_events(f).size(), 1U);
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

// flag_seen starts true, so a pipeline that never ran also fails the check.
TEST(CullTask, SpawnClearsAStopRequestedBeforeTheTaskStarts) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  // A stop request is left on the flag before the spawn, which must clear it.
  f.state().cancel_flag("eng-1")->store(true);
  bool flag_seen = true;
  f.inject_pipeline([&] {
    flag_seen = f.state().cancel_flag("eng-1")->load();
    return CullPipelineResult(culling::CullRunSummary{});
  });
  run_task(f, "eng-1", std::nullopt);
  EXPECT_FALSE(flag_seen);
}

// A profile name that is no preset is a path from the front end: the path policy, a regular
// file below the size limit, and no text of the file in the error.
TEST(CullProfile, APathFromTheFrontEndIsCheckedBeforeItIsRead) {
  // Each refusal is wrapped as an unknown profile whose I/O error names the path as passed, then
  // gives the reason.
  FinalizeFixture f;
  lumivar::testing::TempDir elsewhere;
  const auto allowed = f.app_data();
  lumivar::testing::write_file(elsewhere / "outside.toml", lumivar::testing::END_TO_END_PROFILE_TOML);
  std::filesystem::create_directories(allowed / "folder.toml");
  // A named pipe is a file that is not regular, which would block a plain read.
  ASSERT_EQ(::mkfifo((allowed / "pipe.toml").c_str(), 0600), 0);
  // The link sits under the allowed root but points outside it; it is refused, so the root check
  // is made on the resolved target.
  std::filesystem::create_symlink(elsewhere / "outside.toml", allowed / "link.toml");
  // A file of exactly MAX_PROFILE_FILE_BYTES is refused: it must be strictly smaller than the
  // 1048576 in the message.
  lumivar::testing::write_file(allowed / "large.toml", std::string(MAX_PROFILE_FILE_BYTES, '#'));
  lumivar::testing::write_file(allowed / "secret.toml", "[profile]\nname = \"x\"\nAPI_TOKEN=hunter2 oops\n");
  lumivar::testing::write_file(allowed / "invalid.toml", "\xff\xfe");

  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {elsewhere / "outside.toml", "Path is not under an allowed root"},
      {allowed / "link.toml", "Path is not under an allowed root"},
      {allowed / "missing.toml", "Cannot resolve path"},
      {allowed / "folder.toml", "not a regular file"},
      {allowed / "pipe.toml", "not a regular file"},
      {allowed / "large.toml", "file is not smaller than the limit of 1048576 bytes"},
      {allowed / "invalid.toml", "file content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string name = c.path.string();
    auto profile = resolve_cull_profile(f.context(), name);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message(),
              fmt::format("Unknown scoring profile: {0} is not a recognised preset name and could not be loaded as a "
                          "path: Scoring profile I/O error: {0}: {1}",
                          name, c.reason));
  }

  auto secret = resolve_cull_profile(f.context(), (allowed / "secret.toml").string());
  ASSERT_FALSE(secret);
  // ends_with makes sure nothing from the file follows the line and column in the message.
  EXPECT_TRUE(secret.error().message().ends_with(
      "could not be loaded as a path: Scoring profile parse failed: TOML parse error at line 3, column 11"))
      << secret.error().message();

  // A valid file under the allowed root loads, and its name comes from the file.
  lumivar::testing::write_file(allowed / "good.toml", lumivar::testing::END_TO_END_PROFILE_TOML);
  auto good = resolve_cull_profile(f.context(), (allowed / "good.toml").string());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->profile.name, "end-to-end");
}

// A run stopped for good before it reached the pipeline (a reset while it waited) never culls
// and never stores, even though a later start cleared the engagement's cancel flag.
TEST(CullTask, ARunStoppedBeforeItsPipelineNeverCulls) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{{"stu-1"}}); });
  {
    // The results lock is held across both spawns, so the stop and the second start happen while
    // the first run is still waiting.
    const auto results = f.state().cull_runs().results_lock("eng-1");
    const std::scoped_lock lock(*results);
    auto first = f.state().try_begin_job("eng-1");
    ASSERT_TRUE(first);
    spawn_cull_task(f.context(), "eng-1", std::move(*first), std::nullopt);
    // stop_runs stops this engagement's pending run for good, and forget_job frees the slot so the
    // second try_begin_job succeeds.
    f.state().cull_runs().stop_runs("eng-1");
    f.state().forget_job("eng-1");
    auto second = f.state().try_begin_job("eng-1");
    ASSERT_TRUE(second);
    // Spawning the second run clears the cancel flag, yet the first run must stay stopped.
    spawn_cull_task(f.context(), "eng-1", std::move(*second), std::nullopt);
  }
  f.drain();
  // Only the second run culls and stores its success; the first announces cancelled and stores
  // nothing.
  EXPECT_EQ(f.pipeline_calls().size(), 1U);
  EXPECT_EQ(f.row("eng-1").cull_outcome, CullOutcome::succeeded({"stu-1"}));
  auto finished = finished_events(f);
  ASSERT_EQ(finished.size(), 2U);
  EXPECT_NE(std::find(finished.begin(), finished.end(),
                      RecordedEvent{"cull-finished", R"({"engagementId":"eng-1","outcome":{"kind":"cancelled"}})"}),
            finished.end());
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

// The stand-in detector finds a face where a 4x4 block is bright red-white; the eye-state
// stand-in reads the eye open when the background is bright blue.
void paint(const std::filesystem::path& path, bool eyes_open, uint32_t seed) {
  using lumivar::testing::PaintedRect;
  std::vector<PaintedRect> rects;
  // Column x gets green x*200/319, from 0 at x=0 to 200 at x=319, and blue 220 when eyes_open,
  // else 0.
  for (uint32_t x = 0; x < 320; ++x) {
    rects.push_back(PaintedRect{x, 0, 1, 240,
                                lumivar::testing::Rgb{0, static_cast<uint8_t>(x * 200 / 319),
                                                      static_cast<uint8_t>(eyes_open ? 220 : 0)}});
  }
  // The 4x4 white block at (160,120) is drawn after the columns, so it lies on top of them.
  rects.push_back(PaintedRect{160, 120, 4, 4, lumivar::testing::Rgb{255, 255, 255}});
  lumivar::testing::write_preview(path, 320, 240, lumivar::testing::Rgb{}, rects, 6, seed);
}

// The whole task with the real culling run over the stand-in models: one student whose only
// two photos cannot both be kept, so the bucket is flagged low coverage.
TEST(CullTask, CullsWithTheStandInModelsAndStoresTheOutcome) {
  // The four model variables are set for this test and removed when it ends.
  lumivar::testing::ModelVariables models(lumivar::testing::stand_in_model_paths());
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  {
    auto manifest = f.open("eng-1");
    paint(f.app_data() / "open.ppm", true, 1);
    paint(f.app_data() / "closed.ppm", false, 2);
    // Both photos belong to "stu-2": one painted with open eyes, one with closed.
    lumivar::testing::seed_photos(
        manifest, "eng-1",
        {{.id = "p-open", .capture_time = "2026-05-04T09:05:00Z", .student = "stu-2",
          .preview_path = (f.app_data() / "open.ppm").string()},
         {.id = "p-closed", .capture_time = "2026-05-04T09:06:00Z", .student = "stu-2",
          .preview_path = (f.app_data() / "closed.ppm").string()}});
  }
  const auto profile_path = f.app_data() / "profile.toml";
  lumivar::testing::write_file(profile_path, lumivar::testing::END_TO_END_PROFILE_TOML);
  // A file path is given instead of a preset name, so the profile is loaded from that file.
  run_task(f, "eng-1", profile_path.string());

  const std::string outcome = R"({"kind":"succeeded","lowCoverageBucketStudentIds":["stu-2"]})";
  EXPECT_EQ(f.row("eng-1").cull_outcome->serialize(), outcome);
  EXPECT_EQ(event_names(f), (std::vector<std::string>{"cull-progress", "cull-finished"}));
  EXPECT_EQ(finished_events(f).at(0).payload_json, R"({"engagementId":"eng-1","outcome":)" + outcome + "}");
  auto manifest = f.open("eng-1");
  // The closed-eyes photo is rejected, which leaves the student's bucket flagged as low coverage.
  EXPECT_EQ(lumivar::testing::photo_row(manifest, "p-closed").cull_decision, cache::manifest::CullDecision::Rejected);
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

}  // namespace
}  // namespace lumivar::imaging::finalize
