/*
 * Gives the cull-task tests a context built like the program's, over a temporary app data folder,
 * and sets the model-path environment variables for a scope. The constructor builds the pool, the
 * recording emitter and the context from the fixture's state and folder, and the context hands
 * every cull task the injected runner. Each injected run records its call under mutex_ and then
 * runs the supplied function. Engagements are seeded by creating their session manifest directly,
 * and rows are read back by opening that manifest file. drain() destroys the pool, so it comes
 * after every spawn whose end a test waits for.
 */
#include "finalize_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iterator>

#include "lib/command_table.h"

namespace lumivar::testing {

namespace {

// The order must match the values array in the constructor: index i pairs each name with one path.
constexpr const char* MODEL_VARIABLES[] = {"CENTERFACE_MODEL_PATH", "FACE_LANDMARKER_MODEL_PATH",
                                           "EYE_STATE_MODEL_PATH", "EXPRESSION_MODEL_PATH"};

}  // namespace

ModelVariables::ModelVariables(const imaging::culling::ModelPaths& paths) {
  // Each optional path is dereferenced, so all four must be set in the given ModelPaths.
  const std::filesystem::path* values[] = {&*paths.centerface, &*paths.face_landmarker, &*paths.eye_state,
                                           &*paths.expression};
  // An overwrite argument of 1 replaces any value the variable already had.
  for (size_t i = 0; i < std::size(MODEL_VARIABLES); ++i) ::setenv(MODEL_VARIABLES[i], values[i]->c_str(), 1);
}

ModelVariables::~ModelVariables() {
  // Removes all four variables when the object is destroyed.
  for (const char* name : MODEL_VARIABLES) ::unsetenv(name);
}

// state_ and dir_ are declared before pool_ and context_, so they exist by the time the context
// takes references to them.
FinalizeFixture::FinalizeFixture()
    : pool_(std::make_unique<lib::BlockingPool>()),
      events_(std::make_shared<RecordingEventEmitter>()),
      context_(std::make_unique<lib::CommandContext>(state_, *pool_, events_, dir_.path())),
      registry_(lib::build_command_table()) {}

// Joining the pool first lets running tasks end before the state, emitter and folder they use are
// destroyed.
FinalizeFixture::~FinalizeFixture() { drain(); }

void FinalizeFixture::inject_pipeline(std::function<imaging::finalize::CullPipelineResult()> result) {
  // The adapter ignores every run argument and returns what `result` gives on each call.
  inject_run([result](std::string_view, const imaging::culling::scoring_profile::TomlProfileFile&,
                      cache::manifest::Manifest&, const imaging::culling::ModelPaths&, lib::AppState&,
                      imaging::culling::CullEventSink&) { return result(); });
}

void FinalizeFixture::inject_run(imaging::finalize::CullPipelineFn run) {
  context_->manage(std::make_unique<imaging::finalize::CullPipelineRunner>(imaging::finalize::CullPipelineRunner{
      [this, run](std::string_view engagement_id, const imaging::culling::scoring_profile::TomlProfileFile& profile,
                  cache::manifest::Manifest& manifest, const imaging::culling::ModelPaths& paths,
                  lib::AppState& state, imaging::culling::CullEventSink& sink) {
        {
          std::lock_guard lock(mutex_);
          // The call is recorded before the run, so a run that throws still counts in
          // pipeline_calls().
          calls_.push_back(PipelineCall{std::string(engagement_id), profile.profile.name});
        }
        return run(engagement_id, profile, manifest, paths, state, sink);
      }}));
}

// The answer callback may fire on another thread; the promise and future make this call block
// until it fires.
lib::CommandAnswer FinalizeFixture::invoke(std::string_view command, const std::string& json_args) {
  std::promise<lib::CommandAnswer> answered;
  auto answer = answered.get_future();
  lib::dispatch_command(registry_, *context_, command, lib::InvokePayload::json_text(json_args),
                        [&](lib::CommandAnswer a) { answered.set_value(std::move(a)); });
  return answer.get();
}

std::vector<PipelineCall> FinalizeFixture::pipeline_calls() const {
  // Returns a copy taken under the lock, so the caller can read it while tasks still append.
  std::lock_guard lock(mutex_);
  return calls_;
}

void FinalizeFixture::seed_engagement(const std::string& id, cache::manifest::EngagementStateKind state,
                                      int64_t attempts, std::optional<imaging::finalize::CullOutcome> outcome) {
  auto manifest = cache::manifest::create_session_manifest(dir_.path(), id);
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_TRUE(manifest->ensure_engagement_state(id));
  ASSERT_TRUE(manifest->set_engagement_state(id, state, std::nullopt));
  // Each loop step adds one recovery attempt, so `attempts` of zero or less leaves the count
  // untouched.
  for (int64_t i = 0; i < attempts; ++i) {
    ASSERT_TRUE(manifest->increment_recovery_attempts(id));
  }
  if (outcome) {
    ASSERT_TRUE(manifest->set_cull_outcome(id, *outcome));
  }
}

cache::manifest::Manifest FinalizeFixture::open(const std::string& id) const {
  auto manifest = cache::manifest::Manifest::open(dir_.path() / "sessions" / id / "manifest.sqlite");
  EXPECT_TRUE(manifest) << manifest.error().message();
  return std::move(*manifest);
}

cache::manifest::EngagementStateRow FinalizeFixture::row(const std::string& id) const {
  auto manifest = open(id);
  auto row = manifest.get_engagement_state(id);
  EXPECT_TRUE(row && *row);
  return **row;
}

// Resetting the unique_ptr destroys and joins the pool; a later call, such as the destructor's,
// finds it null and does nothing.
void FinalizeFixture::drain() { pool_.reset(); }

}  // namespace lumivar::testing
