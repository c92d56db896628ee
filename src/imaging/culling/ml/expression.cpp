/*
 * Turns the expression classifier's output into ExpressionScores. classify_expression fills a 224
 * × 224 three-channel planar tensor from the face crop with the ImageNet tensor map, runs the
 * session and passes the first output to expression_scores_from_output. That function softmaxes
 * the first eight values into class probabilities, takes valence and arousal from values 8 and 9,
 * and derives the pleasant and negative sums and the dominant class.
 */
#include "imaging/culling/ml/expression.h"

#include <cmath>

#include <fmt/format.h>

#include "imaging/culling/ml/inference_internal.h"
#include "lib/logging.h"
#include "number_text/number_text.h"

namespace lumivar::imaging::culling::ml {

namespace {

constexpr uint32_t INPUT_SIDE = 224;
constexpr float EPSILON = 1.1920929e-7f;

ImagingError onnx_error(std::string text) {
  return ImagingError::make(ImagingErrorKind::OnnxRuntime, std::move(text));
}

// A non-finite valence or arousal becomes 0 with a warning instead of failing the face.
float finite_or_neutral(float value, const char* name) {
  if (std::isfinite(value)) return value;
  log::warn(
      "imaging::expression",
      fmt::format("expression model produced non-finite {} ({}) — falling back to neutral 0.0",
                  name, number_text::shortest(value)));
  return 0.0f;
}

}  // namespace

std::expected<ExpressionScores, ImagingError> expression_scores_from_output(
    const std::vector<float>& output) {
  if (output.size() < 10) {
    return std::unexpected(onnx_error(
        fmt::format("expression classifier output expected ≥ 10 elements, got {}", output.size())));
  }
  // Subtracting the largest logit keeps exp from overflowing, and fmax skips NaN. A NaN or
  // infinite logit still makes the sum non-finite, which gives the error below.
  float m = -INFINITY;
  for (size_t i = 0; i < 8; ++i) m = std::fmax(m, output[i]);
  std::array<float, 8> e{};
  for (size_t i = 0; i < 8; ++i) e[i] = std::exp(output[i] - m);
  float s = e[1] + e[0];
  for (size_t i = 2; i < 8; ++i) s += e[i];
  if (!std::isfinite(s) || s < EPSILON) {
    return std::unexpected(
        onnx_error("expression softmax produced degenerate output (non-finite sum)"));
  }
  ExpressionScores scores;
  scores.valence = finite_or_neutral(output[8], "valence");
  scores.arousal = finite_or_neutral(output[9], "arousal");
  auto& p = scores.probabilities;
  for (size_t i = 0; i < 8; ++i) p[i] = e[i] / s;
  scores.pleasant = std::fmaf(p[7], 0.5f, p[4]);
  scores.negative = p[1] + p[0] + p[2] + p[3] + p[6];
  size_t best = 0;
  // Because the test is >=, a tie goes to the later class, so eight equal probabilities give
  // Surprise.
  for (size_t i = 1; i < 8; ++i) {
    if (p[i] >= p[best]) best = i;
  }
  scores.dominant = static_cast<ExpressionClass>(best);
  return scores;
}

std::expected<ExpressionScores, ImagingError> classify_expression(ExpressionClassifier& classifier,
                                                                  const DecodedImage& face_crop) {
  std::vector<float> tensor(static_cast<size_t>(INPUT_SIDE) * INPUT_SIDE * 3);
  preprocess_to_planar_tensor(face_crop, INPUT_SIDE, INPUT_SIDE, TensorMap::ImageNet, tensor);
  auto run = detail::run_single_input(classifier.session, tensor, {1, 3, INPUT_SIDE, INPUT_SIDE});
  if (!run) return std::unexpected(run.error());
  if (run->values.empty()) {
    return std::unexpected(
        onnx_error("expression classifier output expected ≥ 10 elements, got 0"));
  }
  auto output = detail::read_f32(run->values[0]);
  if (!output) return std::unexpected(onnx_error(output.error()));
  return expression_scores_from_output(*output);
}

}  // namespace lumivar::imaging::culling::ml
