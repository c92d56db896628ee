/*
 * Builds the model set of one run. load_model_set checks that all four model paths are present
 * before creating anything. It then builds one SessionPool per model in a fixed order through
 * build_pool, which creates the requested number of sessions one after another and wraps each with
 * that model's fixed settings. current_worker_index picks the pool entry that a calling thread
 * uses.
 */
#include "imaging/culling/models.h"

#include <tbb/task_arena.h>

namespace lumivar::imaging::culling {

namespace {

template <typename Wrapper, typename MakeWrapper>
std::expected<std::shared_ptr<SessionPool<Wrapper>>, ImagingError> build_pool(
    const std::filesystem::path& path, uint64_t count, MakeWrapper make_wrapper) {
  std::vector<Wrapper> wrappers;
  wrappers.reserve(count);
  // Sessions are created one at a time. On the first failure, the wrappers built so far are
  // destroyed with the local vector and the error is returned unchanged.
  for (uint64_t i = 0; i < count; ++i) {
    auto session = ml::create_session(path);
    if (!session) return std::unexpected(session.error());
    wrappers.push_back(make_wrapper(std::move(*session)));
  }
  return std::make_shared<SessionPool<Wrapper>>(std::move(wrappers));
}

}  // namespace

size_t current_worker_index() {
  // Threads outside the data-parallel arena get a negative index and map to 0, so they all share
  // the first entry of each pool.
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : static_cast<size_t>(index);
}

std::expected<ModelSet, ImagingError> load_model_set(const ModelPaths& model_paths,
                                                     const ml::RuntimeResources& resources,
                                                     ml::HardwareTier /*tier*/) {
  auto missing = [](const char* text) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::ModelMissing, text));
  };
  // All paths are checked before any session is created, so a missing path never costs a load. The
  // first missing path in this order is the one reported.
  if (!model_paths.centerface) return missing("CenterFace model path not configured");
  if (!model_paths.face_landmarker) return missing("Face Landmarker model path not configured");
  if (!model_paths.eye_state) return missing("Eye-state classifier model path not configured");
  if (!model_paths.expression) return missing("Expression classifier model path not configured");

  // Clamped to at least 1 because SessionPool requires at least one wrapper.
  const uint64_t n = std::max<uint64_t>(resources.session_pool_size, 1);
  ModelSet set;
  auto centerface = build_pool<ml::CenterFace>(*model_paths.centerface, n, [](ml::Session s) {
    return ml::CenterFace{std::move(s), 0.3f, 0.3f, 30};
  });
  // If a later pool fails, the pools already stored in set are released when set goes out of
  // scope.
  if (!centerface) return std::unexpected(centerface.error());
  set.centerface = std::move(*centerface);
  auto landmarker =
      build_pool<ml::FaceLandmarker>(*model_paths.face_landmarker, n, [](ml::Session s) {
        return ml::FaceLandmarker{std::move(s), 192, true};
      });
  if (!landmarker) return std::unexpected(landmarker.error());
  set.face_landmarker = std::move(*landmarker);
  auto eye_state = build_pool<ml::EyeStateClassifier>(*model_paths.eye_state, n, [](ml::Session s) {
    return ml::EyeStateClassifier{std::move(s), 3, 0.25f, 0.18f, 32};
  });
  if (!eye_state) return std::unexpected(eye_state.error());
  set.eye_state = std::move(*eye_state);
  auto expression = build_pool<ml::ExpressionClassifier>(
      *model_paths.expression, n,
      [](ml::Session s) { return ml::ExpressionClassifier{std::move(s)}; });
  if (!expression) return std::unexpected(expression.error());
  set.expression = std::move(*expression);
  return set;
}

}  // namespace lumivar::imaging::culling
