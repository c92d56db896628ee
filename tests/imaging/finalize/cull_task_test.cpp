// The cull task from spawn to "cull-finished": what outcome each ending gives, that it is stored
// in the engagement's manifest and announced once with the stored value, and that the job slot is
// free afterwards.
#include <gtest/gtest.h>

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
  auto guard = f.state().try_begin_job(id);
  ASSERT_TRUE(guard);
  spawn_cull_task(f.context(), id, std::move(*guard), std::move(profile));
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

TEST(CullTask, EachPipelineEndingIsStoredAndAnnouncedOnce) {
  struct Case {
    const char* name;
    CullPipelineResult result;
    std::string outcome_json;
  };
  culling::CullRunSummary two_low;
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
    FinalizeFixture f;
    f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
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
  EXPECT_EQ(outcome->reason.substr(0, prefix.size()), prefix) << outcome->reason;
  EXPECT_EQ(event_names(f), std::vector<std::string>{"cull-finished"});
  EXPECT_EQ(finished_events(f).at(0).payload_json,
            R"({"engagementId":"eng-1","outcome":)" + outcome->serialize() + "}");
  const auto lines = log.messages("imaging::finalize");
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0], "starting cull pipeline for engagement=eng-1");
  EXPECT_EQ(lines[1], "could not load scoring profile for engagement=eng-1: " +
                          outcome->reason.substr(std::string("scoring profile load failed: ").size()));
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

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
  std::filesystem::create_directories(f.app_data() / "sessions" / "gone");
  f.inject_pipeline([] { return CullPipelineResult(culling::CullRunSummary{}); });
  lumivar::testing::CapturedLog log;
  run_task(f, "gone", std::nullopt);

  const std::string error = "EngagementNotFound: no session manifest for engagement gone";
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
  EXPECT_FALSE(std::filesystem::exists(f.app_data() / "sessions" / "gone" / "manifest.sqlite"));
  EXPECT_FALSE(f.state().is_job_running("gone"));
}

TEST(CullTask, PipelineThatThrowsEndsFailedAsAPanickedTask) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  f.inject_pipeline([]() -> CullPipelineResult { throw std::runtime_error("boom"); });
  run_task(f, "eng-1", std::nullopt);

  const auto outcome = f.row("eng-1").cull_outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, CullOutcomeKind::Failed);
  const std::string prefix = "cull pipeline task panicked: Internal: blocking task failed: task ";
  EXPECT_EQ(outcome->reason.substr(0, prefix.size()), prefix) << outcome->reason;
  EXPECT_NE(outcome->reason.find("panicked with message \"boom\""), std::string::npos) << outcome->reason;
  EXPECT_EQ(finished_events(f).size(), 1U);
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

TEST(CullTask, SpawnClearsAStopRequestedBeforeTheTaskStarts) {
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  f.state().cancel_flag("eng-1")->store(true);
  bool flag_seen = true;
  f.inject_pipeline([&] {
    flag_seen = f.state().cancel_flag("eng-1")->load();
    return CullPipelineResult(culling::CullRunSummary{});
  });
  run_task(f, "eng-1", std::nullopt);
  EXPECT_FALSE(flag_seen);
}

// Sets the variables of the four model files for the life of the object.
class ModelVariables {
 public:
  explicit ModelVariables(const culling::ModelPaths& paths) {
    set("CENTERFACE_MODEL_PATH", *paths.centerface);
    set("FACE_LANDMARKER_MODEL_PATH", *paths.face_landmarker);
    set("EYE_STATE_MODEL_PATH", *paths.eye_state);
    set("EXPRESSION_MODEL_PATH", *paths.expression);
  }
  ~ModelVariables() {
    for (const char* name : {"CENTERFACE_MODEL_PATH", "FACE_LANDMARKER_MODEL_PATH", "EYE_STATE_MODEL_PATH",
                             "EXPRESSION_MODEL_PATH"}) {
      ::unsetenv(name);
    }
  }

 private:
  static void set(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
};

// The stand-in detector finds a face where a 4x4 block is bright red-white; the eye-state
// stand-in reads the eye open when the background is bright blue.
void paint(const std::filesystem::path& path, bool eyes_open, uint32_t seed) {
  using lumivar::testing::PaintedRect;
  std::vector<PaintedRect> rects;
  for (uint32_t x = 0; x < 320; ++x) {
    rects.push_back(PaintedRect{x, 0, 1, 240,
                                lumivar::testing::Rgb{0, static_cast<uint8_t>(x * 200 / 319),
                                                      static_cast<uint8_t>(eyes_open ? 220 : 0)}});
  }
  rects.push_back(PaintedRect{160, 120, 4, 4, lumivar::testing::Rgb{255, 255, 255}});
  lumivar::testing::write_preview(path, 320, 240, lumivar::testing::Rgb{}, rects, 6, seed);
}

// The whole task with the real culling run over the stand-in models: one student whose only
// two photos cannot both be kept, so the bucket is flagged low coverage.
TEST(CullTask, CullsWithTheStandInModelsAndStoresTheOutcome) {
  ModelVariables models(lumivar::testing::stand_in_model_paths());
  FinalizeFixture f;
  f.seed_engagement("eng-1", EngagementStateKind::Finalizing);
  {
    auto manifest = f.open("eng-1");
    paint(f.app_data() / "open.ppm", true, 1);
    paint(f.app_data() / "closed.ppm", false, 2);
    lumivar::testing::seed_photos(
        manifest, "eng-1",
        {{.id = "p-open", .capture_time = "2026-05-04T09:05:00Z", .student = "stu-2",
          .preview_path = (f.app_data() / "open.ppm").string()},
         {.id = "p-closed", .capture_time = "2026-05-04T09:06:00Z", .student = "stu-2",
          .preview_path = (f.app_data() / "closed.ppm").string()}});
  }
  const auto profile_path = f.app_data() / "profile.toml";
  lumivar::testing::write_file(profile_path, lumivar::testing::END_TO_END_PROFILE_TOML);
  run_task(f, "eng-1", profile_path.string());

  const std::string outcome = R"({"kind":"succeeded","lowCoverageBucketStudentIds":["stu-2"]})";
  EXPECT_EQ(f.row("eng-1").cull_outcome->serialize(), outcome);
  EXPECT_EQ(event_names(f), (std::vector<std::string>{"cull-progress", "cull-finished"}));
  EXPECT_EQ(finished_events(f).at(0).payload_json, R"({"engagementId":"eng-1","outcome":)" + outcome + "}");
  auto manifest = f.open("eng-1");
  EXPECT_EQ(lumivar::testing::photo_row(manifest, "p-closed").cull_decision, cache::manifest::CullDecision::Rejected);
  EXPECT_FALSE(f.state().is_job_running("eng-1"));
}

}  // namespace
}  // namespace lumivar::imaging::finalize
