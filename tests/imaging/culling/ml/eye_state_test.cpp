/*
 * Tests eye-state classification. classify_eye_state computes an eye aspect ratio from six
 * landmark points per eye. Clearly open or closed eyes map to 1 or 0, and run_eye_state_cnn runs
 * only for ambiguous eyes, which also sets used_cnn. The helpers place landmarks with an exact
 * ratio, so each case shows how one ratio is handled. Further tests cover classifier errors, NaN
 * output, eye boxes outside the crop, and the ratio-to-openness mapping.
 */
#include "imaging/culling/ml/eye_state.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

namespace lumivar::imaging::culling::ml {
namespace {

std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

EyeStateClassifier open_classifier(const char* file) {
  auto session = create_session(test_model(file));
  EXPECT_TRUE(session.has_value()) << session.error().message();
  return EyeStateClassifier{std::move(*session)};
}

DecodedImage uniform(uint32_t width, uint32_t height, uint8_t value) {
  return DecodedImage::from_samples8(width, height, 3,
                                     std::vector<uint8_t>(size_t{width} * height * 3, value));
}

// Places the six points of an eye so that its aspect ratio is `ratio`: corners 10 apart, the two
// vertical pairs 10 * ratio apart each.
void place_eye(FaceLandmarks& landmarks, const std::array<uint16_t, 6>& eye, float x0, float y0,
               float ratio) {
  // The vertical pairs each end up 10 * ratio apart and the corners 10 apart, so (gap + gap) / (2
  // * 10) equals the ratio. For 0.3, half_gap is 1.5, each gap is 3, and the ratio is 6 / 20 =
  // 0.3.
  const float half_gap = 5.0f * ratio;
  landmarks.points[eye[0]] = {x0, y0, 0.0f};
  landmarks.points[eye[3]] = {x0 + 10.0f, y0, 0.0f};
  landmarks.points[eye[1]] = {x0 + 3.0f, y0 - half_gap, 0.0f};
  landmarks.points[eye[5]] = {x0 + 3.0f, y0 + half_gap, 0.0f};
  landmarks.points[eye[2]] = {x0 + 7.0f, y0 - half_gap, 0.0f};
  landmarks.points[eye[4]] = {x0 + 7.0f, y0 + half_gap, 0.0f};
}

// Left eye at (10, 20) and right eye at (40, 20). All other landmark points keep their default
// values.
FaceLandmarks face_with_ratios(float left, float right) {
  FaceLandmarks landmarks;
  place_eye(landmarks, LEFT_EYE_EAR_POINTS, 10.0f, 20.0f, left);
  place_eye(landmarks, RIGHT_EYE_EAR_POINTS, 40.0f, 20.0f, right);
  return landmarks;
}

TEST(ClassifyEyeState, ConsultsTheClassifierOnlyForAmbiguousEyes) {
  EyeStateClassifier classifier = open_classifier("open_closed_eye.onnx");
  // On a white crop the stand-in classifier answers max((255 - 127) / 255) + 0.5.
  const float cnn = (255.0f - 127.0f) / 255.0f + 0.5f;
  struct Case {
    float left_ratio, right_ratio;
    float left, right;
    bool used_cnn;
  };
  // In these cases, ratios of 0.26 and above read as open (1), 0.17 and below read as closed (0),
  // and 0.20 or 0.25 take the classifier value.
  const Case cases[] = {
      {0.30f, 0.26f, 1.0f, 1.0f, false},  // both open
      {0.25f, 0.30f, cnn, 1.0f, true},    // the open threshold itself is ambiguous
      {0.10f, 0.17f, 0.0f, 0.0f, false},  // both closed
      {0.10f, 0.30f, 0.0f, 1.0f, false},  // one clearly closed, one clearly open
      {0.20f, 0.20f, cnn, cnn, true},     // both ambiguous
      {0.30f, 0.20f, 1.0f, cnn, true},
  };
  const DecodedImage crop = uniform(64, 48, 255);
  for (const Case& c : cases) {
    const FaceLandmarks landmarks = face_with_ratios(c.left_ratio, c.right_ratio);
    // Checks the helper itself: the placed left eye must measure back to the requested ratio.
    ASSERT_FLOAT_EQ(eye_aspect_ratio(landmarks.points, LEFT_EYE_EAR_POINTS), c.left_ratio);
    const auto eyes = classify_eye_state(classifier, crop, landmarks);
    ASSERT_TRUE(eyes.has_value()) << eyes.error().message();
    EXPECT_EQ(eyes->left_open, c.left) << c.left_ratio << " " << c.right_ratio;
    EXPECT_EQ(eyes->right_open, c.right) << c.left_ratio << " " << c.right_ratio;
    EXPECT_EQ(eyes->used_cnn, c.used_cnn) << c.left_ratio << " " << c.right_ratio;
  }
}

// The one-value model is broken, but the error shows only when an eye is ambiguous enough for the
// classifier to run.
TEST(ClassifyEyeState, ClassifierErrorsFailTheCallOnlyWhenConsulted) {
  EyeStateClassifier classifier = open_classifier("eye_state_one_value.onnx");
  const DecodedImage crop = uniform(64, 48, 255);
  // Ratios of 0.10 and 0.30 are both clear, so the classifier never runs and the call succeeds.
  const auto clear = classify_eye_state(classifier, crop, face_with_ratios(0.10f, 0.30f));
  EXPECT_TRUE(clear.has_value());
  const auto ambiguous = classify_eye_state(classifier, crop, face_with_ratios(0.30f, 0.20f));
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().kind, ImagingErrorKind::OnnxRuntime);
  EXPECT_EQ(ambiguous.error().message(),
            "ONNX runtime error: eye-state CNN output expected ≥ 2 elements, got 1");
}

// A NaN classifier output is replaced by 0.5, yet used_cnn still reports that the classifier ran.
TEST(ClassifyEyeState, NonFiniteClassifierValueIsNeutral) {
  EyeStateClassifier classifier = open_classifier("eye_state_nan.onnx");
  const auto eyes =
      classify_eye_state(classifier, uniform(64, 48, 255), face_with_ratios(0.30f, 0.20f));
  ASSERT_TRUE(eyes.has_value());
  EXPECT_EQ(eyes->right_open, 0.5f);
  EXPECT_TRUE(eyes->used_cnn);
}

TEST(RunEyeStateCnn, EyeBoxOutsideTheCropRunsOnTheZeroInput) {
  EyeStateClassifier classifier = open_classifier("open_closed_eye.onnx");
  FaceLandmarks landmarks = face_with_ratios(0.2f, 0.2f);
  // The right eye at (500, 500) lies outside the 64 x 48 crop. The classifier then sees
  // zero-valued input, so the expected value is (0 - 127) / 255 + 0.5 rather than the white-crop
  // value.
  place_eye(landmarks, RIGHT_EYE_EAR_POINTS, 500.0f, 500.0f, 0.2f);
  const auto p = run_eye_state_cnn(classifier, uniform(64, 48, 255), landmarks, EyeSide::Right);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, (0.0f - 127.0f) / 255.0f + 0.5f);
}

TEST(EyeAspectRatio, CoincidingCornersGiveZero) {
  FaceLandmarks landmarks;
  // Default-built landmarks put all six points in one place, and the ratio is 0 rather than a
  // division by zero.
  EXPECT_EQ(eye_aspect_ratio(landmarks.points, LEFT_EYE_EAR_POINTS), 0.0f);
  EXPECT_EQ(ear_to_open_value(0.0f, 0.25f, 0.18f), 0.0f);
  // 0.215 lies midway between the closed threshold 0.18 and the open threshold 0.25, and maps to
  // 0.5. When both thresholds equal the ratio of 0.2, the result is 1.
  EXPECT_FLOAT_EQ(ear_to_open_value(0.215f, 0.25f, 0.18f), 0.5f);
  EXPECT_EQ(ear_to_open_value(0.2f, 0.2f, 0.2f), 1.0f);
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
