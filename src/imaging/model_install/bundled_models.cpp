/*
 * Holds the table of bundled vision models and the per-file install locks. Lookups go through
 * bundled_models, which returns a test override when one is set and the built-in constexpr table
 * otherwise. The per-file locks live in a process-wide map that only grows.
 */
#include "imaging/model_install/bundled_models.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "build_settings.h"

namespace lumivar::imaging::model_install {
namespace {

// Digests come from build settings; a model without one has an empty sha256, and
// start_model_install refuses it.
constexpr std::array<BundledModel, 4> BUNDLED_MODELS = {{
    {"centerface", "centerface.onnx", LUMIVAR_MODEL_SHA256_CENTERFACE, 7'299'061},
    {"face_landmarker", "face_landmark_with_attention.onnx", LUMIVAR_MODEL_SHA256_FACE_LANDMARKER, 4'930'808},
    {"eye_state", "open_closed_eye.onnx", LUMIVAR_MODEL_SHA256_EYE_STATE, 46'494},
    {"expression", "expression.onnx", LUMIVAR_MODEL_SHA256_EXPRESSION, 16'049'834},
}};

struct TestTable {
  std::mutex mutex;
  // nullopt means no override is set.
  std::optional<std::vector<BundledModel>> models;
};

TestTable& test_table() {
  static TestTable table;
  return table;
}

}  // namespace

std::span<const BundledModel> bundled_models() {
  TestTable& table = test_table();
  std::lock_guard lock(table.mutex);
  // The override is set before the code under test runs and kept until it ends.
  if (table.models) return *table.models;
  return BUNDLED_MODELS;
}

std::expected<BundledModel, lib::CommandError> find_bundled_model(std::string_view id) {
  for (const BundledModel& model : bundled_models())
    if (model.id == id) return model;
  return std::unexpected(lib::command_error_from_static(lib::CommandErrorCode::ModelUnavailable,
                                                        "model id is not in the bundled model list"));
}

std::optional<BundledModel> find_bundled_model_by_file(std::string_view local_filename) {
  for (const BundledModel& model : bundled_models())
    if (model.local_filename == local_filename) return model;
  return std::nullopt;
}

uint64_t bundled_models_total_bytes() {
  uint64_t total = 0;
  // Sums the built-in table even when a test override is set: 7,299,061 + 4,930,808 + 46,494 +
  // 16,049,834 = 28,326,197.
  for (const BundledModel& model : BUNDLED_MODELS) total += model.size_bytes;
  return total;
}

std::shared_mutex& model_install_lock(std::string_view local_filename) {
  static std::mutex map_mutex;
  // Each mutex sits behind a unique_ptr, so its address stays fixed as the map grows, and entries
  // are never erased, so returned references stay valid; std::less<> lets find take the
  // string_view without building a string.
  static std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>> locks;
  // Guards only the map lookup; the caller locks the returned mutex after this lock is released.
  std::lock_guard lock(map_mutex);
  auto it = locks.find(local_filename);
  if (it == locks.end())
    it = locks.emplace(std::string(local_filename), std::make_unique<std::shared_mutex>()).first;
  return *it->second;
}

void set_bundled_models_for_testing(std::optional<std::vector<BundledModel>> models) {
  TestTable& table = test_table();
  std::lock_guard lock(table.mutex);
  table.models = std::move(models);
}

}  // namespace lumivar::imaging::model_install
