// Shared pieces of the cull-task and recovery tests: a program-like context over a temporary app
// data folder with a recording emitter, engagements seeded in given lifecycle states, and an
// injected culling run that records its calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/manifest/manifest.h"
#include "imaging/culling/model_paths.h"
#include "imaging/finalize/cull_task.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::testing {

// What the injected run saw on one call.
struct PipelineCall {
  std::string engagement_id;
  std::string profile_name;
};

// Sets the variables of the four model files for the life of the object (child programs
// inherit them).
class ModelVariables {
 public:
  explicit ModelVariables(const imaging::culling::ModelPaths& paths);
  ~ModelVariables();
  ModelVariables(const ModelVariables&) = delete;
  ModelVariables& operator=(const ModelVariables&) = delete;
};

// A context like the program's: its own pool, state and recording emitter, the app data folder
// in a temporary folder. drain() waits for every task started on the pool (the pool is joined).
class FinalizeFixture {
 public:
  FinalizeFixture();
  ~FinalizeFixture();

  const lib::CommandContext& context() const { return *context_; }
  lib::AppState& state() { return state_; }
  const std::filesystem::path& app_data() const { return dir_.path(); }
  RecordingEventEmitter& events() { return *events_; }

  // Replaces the culling run of every cull task with `result` (called with the run's arguments).
  void inject_pipeline(std::function<imaging::finalize::CullPipelineResult()> result);
  // As above with a run that sees the run's arguments (its manifest, the state).
  void inject_run(imaging::finalize::CullPipelineFn run);
  std::vector<PipelineCall> pipeline_calls() const;

  // Creates the engagement's manifest with a state row in `state`, `attempts` recovery attempts
  // and `outcome` stored when given.
  void seed_engagement(const std::string& id, cache::manifest::EngagementStateKind state, int64_t attempts = 0,
                       std::optional<imaging::finalize::CullOutcome> outcome = std::nullopt);
  // Opens the engagement's manifest directly (not through the context).
  cache::manifest::Manifest open(const std::string& id) const;
  cache::manifest::EngagementStateRow row(const std::string& id) const;

  // Runs one named command through the program's command table and waits for its answer.
  lib::CommandAnswer invoke(std::string_view command, const std::string& json_args = "{}");

  // Joins the pool: every detached task has ended afterwards. The context must not be used then.
  void drain();

 private:
  TempDir dir_;
  lib::AppState state_;
  std::unique_ptr<lib::BlockingPool> pool_;
  std::shared_ptr<RecordingEventEmitter> events_;
  std::unique_ptr<lib::CommandContext> context_;
  lib::CommandRegistry registry_;
  mutable std::mutex mutex_;
  std::vector<PipelineCall> calls_;  // guarded by mutex_
};

}  // namespace lumivar::testing
