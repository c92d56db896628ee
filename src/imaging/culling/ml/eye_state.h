// Eye state: how open each eye of a face is, from 0 (closed) to 1 (open). The eye aspect ratio of
// the landmarks decides first; the small open/closed classifier is consulted only for an eye
// whose ratio lies between the closed and the open threshold.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/ml/face_landmarks.h"
#include "imaging/culling/ml/inference.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

// Intentionally copyable value.
struct EyeOpenness {
  float left_open = 0.0f;
  float right_open = 0.0f;
  bool used_cnn = false;  // the classifier was consulted for at least one eye
};

enum class EyeSide { Left, Right };

// "Left" or "Right".
std::string_view eye_side_text(EyeSide side);

// The classifier wrapper; the session pool lends it to one caller at a time.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct EyeStateClassifier {
  Session session;
  uint64_t channels = 3;
  float open_threshold = 0.25f;
  float closed_threshold = 0.18f;
  uint32_t input_size = 32;
};

// Both eyes of a face. Errors (only when the classifier is consulted): OnnxRuntime with the
// runtime's text or "eye-state CNN output expected ≥ 2 elements, got {}".
std::expected<EyeOpenness, ImagingError> classify_eye_state(EyeStateClassifier& classifier,
                                                            const DecodedImage& face_crop,
                                                            const FaceLandmarks& landmarks);

// (|p2 - p6| + |p3 - p5|) / (2 |p1 - p4|) in x and y; 0 for coinciding corners.
float eye_aspect_ratio(const std::array<LandmarkPoint, FACE_LANDMARK_COUNT>& points,
                       const std::array<uint16_t, 6>& eye_points);

// The open value of an eye from its ratio alone.
float ear_to_open_value(float ear, float open_threshold, float closed_threshold);

// The classifier's open probability of one eye (0.5, with a warning, when it is not finite).
std::expected<float, ImagingError> run_eye_state_cnn(EyeStateClassifier& classifier,
                                                     const DecodedImage& face_crop,
                                                     const FaceLandmarks& landmarks, EyeSide side);

}  // namespace lumivar::imaging::culling::ml
