/*
 * Tests expression classification. classify_expression runs a model on a crop and hands its output
 * to expression_scores_from_output. That function softmaxes the first eight values into class
 * probabilities and reads the ninth and tenth values as valence and arousal. The tests check equal
 * logits, outputs that are too short, extreme logits, and non-finite values.
 */
#include "imaging/culling/ml/expression.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

namespace lumivar::imaging::culling::ml {
namespace {

std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

ExpressionClassifier open_classifier(const char* file) {
  auto session = create_session(test_model(file));
  EXPECT_TRUE(session.has_value()) << session.error().message();
  return ExpressionClassifier{std::move(*session)};
}

DecodedImage uniform(uint32_t width, uint32_t height, uint8_t value) {
  return DecodedImage::from_samples8(width, height, 3,
                                     std::vector<uint8_t>(size_t{width} * height * 3, value));
}

TEST(ClassifyExpression, EqualLogitsGiveEvenProbabilities) {
  ExpressionClassifier classifier = open_classifier("expression.onnx");
  const auto scores = classify_expression(classifier, uniform(50, 80, 120));
  ASSERT_TRUE(scores.has_value()) << scores.error().message();
  // Eight equal logits give each class 1/8 = 0.125.
  for (float p : scores->probabilities) EXPECT_EQ(p, 0.125f);
  EXPECT_EQ(scores->pleasant, 0.1875f);
  EXPECT_EQ(scores->negative, 0.625f);
  // With all logits tied, the class the code picks as dominant is Surprise.
  EXPECT_EQ(scores->dominant, ExpressionClass::Surprise);
  EXPECT_EQ(scores->valence, 0.25f);
  EXPECT_EQ(scores->arousal, 0.4f);
}

TEST(ClassifyExpression, RefusesShortOutput) {
  // This model returns nine values, one fewer than the ten the parser requires.
  ExpressionClassifier classifier = open_classifier("expression_nine_values.onnx");
  const auto scores = classify_expression(classifier, uniform(50, 80, 120));
  ASSERT_FALSE(scores.has_value());
  EXPECT_EQ(scores.error().message(),
            "ONNX runtime error: expression classifier output expected ≥ 10 elements, got 9");
}

TEST(ExpressionScoresFromOutput, HandlesExtremeAndNonFiniteValues) {
  // Large logits do not overflow.
  std::vector<float> output = {1000, -1000, -1000, -1000, -1000, -1000, -1000, -1000, 0, 0};
  auto scores = expression_scores_from_output(output);
  ASSERT_TRUE(scores.has_value());
  EXPECT_EQ(scores->probabilities[0], 1.0f);
  EXPECT_EQ(scores->negative, 1.0f);
  EXPECT_EQ(scores->dominant, ExpressionClass::Anger);

  // Non-finite valence becomes 0; arousal stays; extra elements are ignored.
  output = {0, 0, 0, 0, 5, 0, 0, 0, INFINITY, 0.4f, 7, 7};
  scores = expression_scores_from_output(output);
  ASSERT_TRUE(scores.has_value());
  EXPECT_EQ(scores->valence, 0.0f);
  EXPECT_EQ(scores->arousal, 0.4f);
  EXPECT_EQ(scores->dominant, ExpressionClass::Happiness);

  // A NaN or +inf logit makes the sum unusable.
  for (float bad : {NAN, INFINITY}) {
    // A NaN or +inf logit at index 1 makes the softmax sum non-finite, so an error is returned
    // instead of probabilities.
    output = {0, bad, 0, 0, 0, 0, 0, 0, 0, 0};
    scores = expression_scores_from_output(output);
    ASSERT_FALSE(scores.has_value());
    EXPECT_EQ(scores.error().message(),
              "ONNX runtime error: expression softmax produced degenerate output (non-finite sum)");
  }
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
