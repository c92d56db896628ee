// Expression: eight class probabilities of a face crop's facial expression, valence and arousal,
// and the two summaries the face score weighs: pleasant (happiness plus half of surprise) and
// negative (anger, contempt, disgust, fear and sadness).
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/ml/inference.h"
#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

// The classes in the model's output order.
enum class ExpressionClass : uint8_t {
  Anger = 0,
  Contempt = 1,
  Disgust = 2,
  Fear = 3,
  Happiness = 4,
  Neutral = 5,
  Sadness = 6,
  Surprise = 7,
};

// Intentionally copyable value.
struct ExpressionScores {
  std::array<float, 8> probabilities{};
  float valence = 0.0f;
  float arousal = 0.0f;
  float pleasant = 0.0f;
  float negative = 0.0f;
  ExpressionClass dominant = ExpressionClass::Neutral;
};

// The classifier wrapper; the session pool lends it to one caller at a time.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct ExpressionClassifier {
  Session session;
};

// The scores of a face crop. Errors: OnnxRuntime with the runtime's text,
// "expression classifier output expected ≥ 10 elements, got {}" or
// "expression softmax produced degenerate output (non-finite sum)".
std::expected<ExpressionScores, ImagingError> classify_expression(ExpressionClassifier& classifier,
                                                                  const DecodedImage& face_crop);

// The scores of one model output (at least ten values); the same errors except the runtime's.
std::expected<ExpressionScores, ImagingError> expression_scores_from_output(
    const std::vector<float>& output);

}  // namespace lumivar::imaging::culling::ml
