// The model set of a cull run: one session pool per vision model, loaded once at the start of the
// run. A pool holds n sessions of its model, each wrapped with the model's fixed settings and
// guarded by its own lock; a caller borrows the entry of its data-parallel worker position
// (modulo n) for one model call, so that with enough memory every worker has sessions of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "imaging/culling/ml/expression.h"
#include "imaging/culling/ml/eye_state.h"
#include "imaging/culling/ml/face_detection.h"
#include "imaging/culling/ml/face_landmarks.h"
#include "imaging/culling/ml/runtime_resources.h"
#include "imaging/culling/ml/tier_detection.h"
#include "imaging/culling/model_paths.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling {

// The position of the calling thread among the workers of the data-parallel pool, or 0 when it
// is not one of them.
size_t current_worker_index();

// A fixed list of model wrappers, each behind its own lock. Shared (std::shared_ptr) between the
// model set and the workers that score photos; released with its last holder.
// Thread-safe.
template <typename Wrapper>
class SessionPool {
 public:
  // Requires: at least one wrapper.
  explicit SessionPool(std::vector<Wrapper> wrappers) {
    entries_.reserve(wrappers.size());
    for (Wrapper& wrapper : wrappers) {
      entries_.push_back(std::make_unique<Entry>(std::move(wrapper)));
    }
  }
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  size_t size() const { return entries_.size(); }

  // Runs `operation(Wrapper&)` with exclusive use of the entry at the caller's worker position
  // modulo size(), waiting for its lock, and returns its result unchanged. The lock covers the
  // whole call; an error of the call leaves the entry usable.
  template <typename Operation>
  decltype(auto) with_session(Operation&& operation) {
    return with_session_at(current_worker_index(), std::forward<Operation>(operation));
  }

  // As with_session, for the entry at `index` modulo size().
  template <typename Operation>
  decltype(auto) with_session_at(size_t index, Operation&& operation) {
    Entry& entry = *entries_[index % entries_.size()];
    std::lock_guard lock(entry.mutex);
    return std::forward<Operation>(operation)(entry.wrapper);
  }

 private:
  struct Entry {
    explicit Entry(Wrapper w) : wrapper(std::move(w)) {}
    std::mutex mutex;
    Wrapper wrapper;  // guarded by mutex
  };
  std::vector<std::unique_ptr<Entry>> entries_;  // const after construction
};

// The four pools of a run; copies share the pools. Thread-safe.
struct ModelSet {
  std::shared_ptr<SessionPool<ml::CenterFace>> centerface;
  std::shared_ptr<SessionPool<ml::FaceLandmarker>> face_landmarker;
  std::shared_ptr<SessionPool<ml::EyeStateClassifier>> eye_state;
  std::shared_ptr<SessionPool<ml::ExpressionClassifier>> expression;
  // The ranking model's slot. It stays empty: no ranking model is ever loaded, so the ranking
  // step of a bucket always skips.
  struct RankingModel {};
  std::optional<RankingModel> vlm;
};

// Loads the four pools with resources.session_pool_size sessions each (at least 1), all on the
// calling thread. `tier` serves only the ranking-model slot, which stays empty.
// Errors: ModelMissing "CenterFace model path not configured", "Face Landmarker model path not
// configured", "Eye-state classifier model path not configured" or "Expression classifier model
// path not configured" (the first absent path; nothing is loaded); OnnxRuntimeUnavailable or
// ModelLoad from the first session that fails (the sessions built so far are released).
std::expected<ModelSet, ImagingError> load_model_set(const ModelPaths& model_paths,
                                                     const ml::RuntimeResources& resources,
                                                     ml::HardwareTier tier);

}  // namespace lumivar::imaging::culling
