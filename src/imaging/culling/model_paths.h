// ModelPaths: the model files of one cull run, resolved by the cull task (from the installed
// models or the *_MODEL_PATH variables) and handed unchanged to the model-set loading. An empty
// slot means that model is unavailable for the run.
#pragma once

#include <filesystem>
#include <optional>

namespace lumivar::imaging::culling {

// Intentionally copyable value.
struct ModelPaths {
  std::optional<std::filesystem::path> centerface;
  std::optional<std::filesystem::path> face_landmarker;
  std::optional<std::filesystem::path> eye_state;
  std::optional<std::filesystem::path> expression;
  std::optional<std::filesystem::path> vlm;  // never resolved: no ranking model is loaded
};

}  // namespace lumivar::imaging::culling
