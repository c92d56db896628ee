#include "imaging/culling/models.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace lumivar::imaging::culling {
namespace {

std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

// The last path is left empty, and the set still loads in BuildsPoolsOfTheBudgetedSize, so that
// model isn't required.
ModelPaths stand_in_paths() {
  return ModelPaths{test_model("centerface.onnx"), test_model("face_landmark_with_attention.onnx"),
                    test_model("open_closed_eye.onnx"), test_model("expression.onnx"),
                    std::nullopt};
}

ml::RuntimeResources pool_of(uint64_t size) {
  ml::RuntimeResources resources;
  resources.session_pool_size = size;
  return resources;
}

TEST(LoadModelSet, NamesTheFirstMissingModel) {
  struct Case {
    ModelPaths paths;
    const char* message;
  };
  ModelPaths no_landmarker = stand_in_paths();
  no_landmarker.face_landmarker.reset();
  ModelPaths no_expression = stand_in_paths();
  no_expression.expression.reset();
  ModelPaths no_eyes = stand_in_paths();
  no_eyes.eye_state.reset();
  no_eyes.expression.reset();
  // The checks run in a fixed order: with every path empty, CenterFace is named first. no_eyes
  // clears both the eye-state and expression paths, and the eye-state model is the one reported.
  const Case cases[] = {
      {ModelPaths{},
       "Required model file is missing or path not configured: CenterFace model path "
       "not configured"},
      {no_landmarker,
       "Required model file is missing or path not configured: Face Landmarker "
       "model path not configured"},
      {no_eyes,
       "Required model file is missing or path not configured: Eye-state classifier "
       "model path not configured"},
      {no_expression,
       "Required model file is missing or path not configured: Expression "
       "classifier model path not configured"},
  };
  for (const Case& c : cases) {
    const auto set = load_model_set(c.paths, pool_of(1), ml::HardwareTier::Bottom);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, ImagingErrorKind::ModelMissing);
    EXPECT_EQ(set.error().message(), c.message);
  }
}

TEST(LoadModelSet, BuildsPoolsOfTheBudgetedSize) {
  const auto set = load_model_set(stand_in_paths(), pool_of(3), ml::HardwareTier::Bottom);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->centerface->size(), 3u);
  EXPECT_EQ(set->face_landmarker->size(), 3u);
  EXPECT_EQ(set->eye_state->size(), 3u);
  EXPECT_EQ(set->expression->size(), 3u);
  // A budget of 0 sessions still builds one per pool.
  const auto at_least_one = load_model_set(stand_in_paths(), pool_of(0), ml::HardwareTier::Bottom);
  ASSERT_TRUE(at_least_one.has_value());
  EXPECT_EQ(at_least_one->expression->size(), 1u);
}

TEST(LoadModelSet, ReportsAModelThatDoesNotLoad) {
  ModelPaths paths = stand_in_paths();
  // The file exists but doesn't parse as a model, so the error kind is ModelLoad rather than
  // ModelMissing.
  paths.eye_state = test_model("not_a_model.onnx");
  const auto set = load_model_set(paths, pool_of(2), ml::HardwareTier::Bottom);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, ImagingErrorKind::ModelLoad);
  EXPECT_TRUE(set.error().message().starts_with("Model load failed: ")) << set.error().message();
}

// The index is taken modulo the pool size: 4 mod 4 = 0 gives 10, and 6 mod 4 = 2 gives 12.
TEST(SessionPool, BorrowsTheEntryAtTheWorkerPositionModuloItsSize) {
  SessionPool<int> pool({10, 11, 12, 13});
  EXPECT_EQ(pool.with_session_at(0, [](int& v) { return v; }), 10);
  EXPECT_EQ(pool.with_session_at(4, [](int& v) { return v; }), 10);  // workers 0 and 4 share
  EXPECT_EQ(pool.with_session_at(6, [](int& v) { return v; }), 12);
  // A thread outside the data-parallel pool uses the first entry.
  EXPECT_EQ(current_worker_index(), 0u);
  // Sessions are lent by reference, so the write shows up when entry 0 is read again.
  pool.with_session([](int& v) { v = 99; });
  EXPECT_EQ(pool.with_session_at(0, [](int& v) { return v; }), 99);
}

}  // namespace
}  // namespace lumivar::imaging::culling
