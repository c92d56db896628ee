// The model variables of the culling runs pointed at the stand-in models that the build tree
// generates (scripts/make_test_models.py), for tests that load models the way the console tools
// do: from the environment only.
#pragma once

#include <cstddef>
#include <filesystem>

namespace lumivar::testing {

// The folder of the generated stand-in models (and their broken variants).
std::filesystem::path stand_in_models_dir();

// Sets the first `count` of CENTERFACE_MODEL_PATH, FACE_LANDMARKER_MODEL_PATH,
// EYE_STATE_MODEL_PATH and EXPRESSION_MODEL_PATH, in that order, to the stand-in models and
// unsets the others. Not thread-safe (changes the environment).
void set_stand_in_model_variables(size_t count = 4);

}  // namespace lumivar::testing
