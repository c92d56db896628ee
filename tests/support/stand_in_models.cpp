#include "support/stand_in_models.h"

#include <cstdlib>
#include <iterator>

namespace lumivar::testing {

std::filesystem::path stand_in_models_dir() {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models";
}

void set_stand_in_model_variables(size_t count) {
  // VARIABLES[i] and FILES[i] go together. With count 2, the first two variables are set and the
  // last two are unset.
  constexpr const char* VARIABLES[] = {"CENTERFACE_MODEL_PATH", "FACE_LANDMARKER_MODEL_PATH",
                                       "EYE_STATE_MODEL_PATH", "EXPRESSION_MODEL_PATH"};
  constexpr const char* FILES[] = {"centerface.onnx", "face_landmark_with_attention.onnx",
                                   "open_closed_eye.onnx", "expression.onnx"};
  for (size_t i = 0; i < std::size(VARIABLES); ++i) {
    if (i < count) {
      ::setenv(VARIABLES[i], (stand_in_models_dir() / FILES[i]).c_str(), 1);
    } else {
      ::unsetenv(VARIABLES[i]);
    }
  }
}

}  // namespace lumivar::testing
