// The runtime is loaded once per process, so this program tells one story in one test: the
// failures before any load, then the load and its caching.
#include "imaging/culling/ml/ort_runtime.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "imaging/culling/ml/inference.h"
#include "imaging/culling/ml/tier_detection.h"
#include "imaging/culling/models.h"

namespace lumivar::imaging::culling::ml {
namespace {

std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

TEST(EnsureOnnxRuntime, FailsCleanlyUntilTheLibraryIsFoundThenKeepsIt) {
  const std::filesystem::path missing = "/nonexistent/lumivar/libonnxruntime.so.1";
  ::setenv("ORT_DYLIB_PATH", missing.c_str(), 1);

  // An absolute path that does not exist is the only candidate, though the library lies beside
  // this program.
  auto runtime = ensure_onnx_runtime();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().kind, ImagingErrorKind::OnnxRuntimeUnavailable);
  EXPECT_EQ(
      runtime.error().message(),
      "ONNX Runtime library unavailable: /nonexistent/lumivar/libonnxruntime.so.1: not found");

  // Sessions and the model set pass the same error on; nothing crashes.
  const auto session = create_session(test_model("centerface.onnx"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, ImagingErrorKind::OnnxRuntimeUnavailable);
  const ModelPaths paths{
      test_model("centerface.onnx"), test_model("face_landmark_with_attention.onnx"),
      test_model("open_closed_eye.onnx"), test_model("expression.onnx"), std::nullopt};
  const auto set = load_model_set(paths, RuntimeResources{}, HardwareTier::Bottom);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), runtime.error().message());

  // The provider list is fixed at its first use: empty while the runtime is unavailable.
  EXPECT_TRUE(select_execution_providers().empty());
  EXPECT_EQ(detect_hardware_tier().tier, HardwareTier::Bottom);

  // A file that is no library: the loader's reason follows the path.
  const std::filesystem::path not_a_library = test_model("not_a_model.onnx");
  ::setenv("ORT_DYLIB_PATH", not_a_library.c_str(), 1);
  runtime = ensure_onnx_runtime();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_TRUE(runtime.error().message().starts_with(
      "ONNX Runtime library unavailable: " + not_a_library.string() + ": "))
      << runtime.error().message();

  // A runtime older than 1.23 is refused.
  const std::filesystem::path old_runtime = test_model("libold_onnxruntime.so");
  ::setenv("ORT_DYLIB_PATH", old_runtime.c_str(), 1);
  runtime = ensure_onnx_runtime();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "ONNX Runtime library unavailable: " + old_runtime.string() +
                                           ": ONNX Runtime 1.22.0 is older than the required 1.23");

  // A relative value is ignored and the library beside the executable is loaded.
  ::setenv("ORT_DYLIB_PATH", "libonnxruntime.so.1", 1);
  runtime = ensure_onnx_runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libonnxruntime.so.1";
  EXPECT_EQ(*runtime, beside);

  // Later calls return the same library without searching.
  ::setenv("ORT_DYLIB_PATH", missing.c_str(), 1);
  runtime = ensure_onnx_runtime();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(*runtime, beside);
  EXPECT_TRUE(create_session(test_model("centerface.onnx")).has_value());
  EXPECT_TRUE(select_execution_providers().empty());
  ::unsetenv("ORT_DYLIB_PATH");
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
