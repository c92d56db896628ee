#include "imaging/culling/ml/face_landmarks.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

namespace lumivar::imaging::culling::ml {
namespace {

std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

FaceLandmarker open_landmarker(const char* file) {
  auto session = create_session(test_model(file));
  EXPECT_TRUE(session.has_value()) << session.error().message();
  return FaceLandmarker{std::move(*session)};
}

DecodedImage uniform(uint32_t width, uint32_t height, uint8_t value) {
  return DecodedImage::from_samples8(width, height, 3,
                                     std::vector<uint8_t>(size_t{width} * height * 3, value));
}

// The stand-in model's constant mesh point i: (i mod 97 + 0.5, i mod 89 + 0.25, i / 8).
LandmarkPoint mesh_point(size_t i) {
  return {static_cast<float>(i % 97) + 0.5f, static_cast<float>(i % 89) + 0.25f,
          static_cast<float>(i) * 0.125f};
}

TEST(ExtractFaceLandmarks, ComposesMeshRefinementsAndIrises) {
  FaceLandmarker landmarker = open_landmarker("face_landmark_with_attention.onnx");
  const auto result = extract_face_landmarks(landmarker, uniform(192, 192, 128));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& points = result->points;

  // A point no table refines keeps the mesh's x, y and z.
  EXPECT_EQ(points[1].x, mesh_point(1).x);
  EXPECT_EQ(points[1].y, mesh_point(1).y);
  EXPECT_EQ(points[1].z, mesh_point(1).z);
  // Refined eye points take x and y from the eye outputs and keep the mesh z.
  EXPECT_EQ(points[33].x, 100.0f);  // left eye entry 0
  EXPECT_EQ(points[33].y, 50.0f);
  EXPECT_EQ(points[33].z, mesh_point(33).z);
  EXPECT_EQ(points[7].x, 100.5f);  // left eye entry 1
  EXPECT_EQ(points[7].y, 50.25f);
  EXPECT_EQ(points[263].x, 20.0f);   // right eye entry 0
  EXPECT_EQ(points[249].y, 60.25f);  // right eye entry 1
  // Lips: entry 15 is mesh point 0.
  EXPECT_EQ(points[0].x, 96.0f + 15 * 0.125f);
  EXPECT_EQ(points[0].y, 150.0f - 15 * 0.125f);
  // Irises: the iris outputs with the mean depth of the first 16 eye refinement points.
  float left_depth = 0.0f;
  for (size_t j = 0; j < 16; ++j) left_depth += mesh_point(LEFT_EYE_REFINEMENT[j]).z;
  left_depth *= 0.0625f;
  EXPECT_EQ(points[468].x, 110.0f);
  EXPECT_EQ(points[468].y, 52.0f);
  EXPECT_EQ(points[468].z, left_depth);
  EXPECT_EQ(points[477].x, 34.0f);
  EXPECT_EQ(points[477].y, 66.0f);
  EXPECT_EQ(result->iris[0].x, points[468].x);
  EXPECT_EQ(result->iris[9].y, points[477].y);
  EXPECT_EQ(result->face_presence, 0.5f);  // logit 0
}

TEST(ExtractFaceLandmarks, MapsPointsOfANonSquareCropBack) {
  // 100 x 60 is padded to 100 x 100 with top = 20; model pixels scale by 100 / 192.
  FaceLandmarker landmarker = open_landmarker("face_landmark_with_attention.onnx");
  const auto result = extract_face_landmarks(landmarker, uniform(100, 60, 50));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const float s = 100.0f / 192.0f;
  EXPECT_EQ(result->points[468].x, std::fmaf(110.0f, s, -0.0f));
  EXPECT_EQ(result->points[468].y, std::fmaf(52.0f, s, -20.0f));
  EXPECT_EQ(result->points[5].z, mesh_point(5).z * s);
}

TEST(ExtractFaceLandmarks, ReportsBrokenOutputs) {
  struct Case {
    const char* model;
    const char* message;
  };
  const Case cases[] = {
      {"landmarker_missing_lips.onnx",
       "ONNX runtime error: output `output_lips` missing from session outputs"},
      {"landmarker_left_iris_12.onnx",
       "ONNX runtime error: output_left_iris expected 10 elements, got 12"},
  };
  for (const Case& c : cases) {
    FaceLandmarker landmarker = open_landmarker(c.model);
    const auto result = extract_face_landmarks(landmarker, uniform(64, 64, 10));
    ASSERT_FALSE(result.has_value()) << c.model;
    EXPECT_EQ(result.error().kind, ImagingErrorKind::OnnxRuntime);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(PadToSquare, RepeatsTheNearestEdgePixel) {
  // A 2 x 1 crop (red, blue) becomes 2 x 2 with the row repeated below; a 1 x 3 crop with
  // left = 1 and a right border of 1 column.
  RgbImage wide{2, 1, {255, 0, 0, 0, 0, 255}};
  const SquaredCrop tall_square = pad_to_square(wide);
  EXPECT_EQ(tall_square.top, 0u);
  EXPECT_EQ(tall_square.image.bytes,
            (std::vector<uint8_t>{255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255}));

  RgbImage narrow{1, 3, {1, 1, 1, 2, 2, 2, 3, 3, 3}};
  const SquaredCrop square = pad_to_square(narrow);
  EXPECT_EQ(square.left, 1u);
  EXPECT_EQ(square.image.width, 3u);
  EXPECT_EQ(square.image.bytes, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                                      2, 2, 2, 2, 2, 2, 2, 2, 2,  //
                                                      3, 3, 3, 3, 3, 3, 3, 3, 3}));
  RgbImage odd{61, 100, std::vector<uint8_t>(61 * 100 * 3, 7)};
  EXPECT_EQ(pad_to_square(odd).left, 19u);
}

TEST(MeanEyeDepth, AveragesTheListedDepths) {
  std::array<LandmarkPoint, FACE_LANDMARK_COUNT> points{};
  const std::span<const uint16_t> left(LEFT_EYE_REFINEMENT.data(), 16);
  for (uint16_t index : left) points[index].z = -0.0f;
  // Depths that are all -0 keep their sign.
  EXPECT_TRUE(std::signbit(mean_eye_depth(points, left)));
  for (size_t j = 0; j < left.size(); ++j) points[left[j]].z = static_cast<float>(j);
  EXPECT_EQ(mean_eye_depth(points, left), 7.5f);  // (0 + 1 + ... + 15) / 16
}

TEST(MeasureEyeSharpness, IsZeroWithoutTexture) {
  FaceLandmarks landmarks;
  for (auto& p : landmarks.points) p = {30.0f, 30.0f, 0.0f};
  // All eye points on one pixel: a 1 x 1 region.
  std::vector<uint8_t> noisy(64 * 64 * 3);
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>((i * 37) % 251);
  EXPECT_EQ(measure_eye_sharpness(DecodedImage::from_samples8(64, 64, 3, noisy), landmarks), 0.0f);
  // A uniform crop over a wide eye region.
  landmarks.points[33] = {5.0f, 5.0f, 0.0f};
  landmarks.points[263] = {50.0f, 40.0f, 0.0f};
  EXPECT_EQ(measure_eye_sharpness(uniform(64, 64, 90), landmarks), 0.0f);
}

TEST(MeasureEyeSharpness, MeasuresTheLaplacianVariance) {
  // A 3 x 3 region with one bright centre pixel: Laplacian -4v at the centre, v at its four
  // neighbours, 0 at the corners (edge pixels repeat).
  FaceLandmarks landmarks;
  for (auto& p : landmarks.points) p = {1.5f, 1.5f, 0.0f};
  landmarks.points[33] = {0.5f, 0.5f, 0.0f};
  landmarks.points[263] = {2.5f, 2.5f, 0.0f};
  // Eye box 0.5..2.5 widened by 0.4: left 0.1 -> 0, width round(2.9) = 3.
  std::vector<uint8_t> bytes(3 * 3 * 3, 0);
  for (int c = 0; c < 3; ++c) bytes[(1 * 3 + 1) * 3 + c] = 100;
  const float v = measure_eye_sharpness(DecodedImage::from_samples8(3, 3, 3, bytes), landmarks);
  // Values: -400, four of 100, four of 0; mean 0; variance (160000 + 40000) / 9.
  EXPECT_FLOAT_EQ(v, 200000.0f / 9.0f);
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
