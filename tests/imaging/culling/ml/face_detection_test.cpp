/*
 * Tests CenterFace face detection. detect_faces runs the model on an image and decodes four output
 * planes (heat, scale, offset, keypoints) laid out on a grid with 4-pixel cells. It then drops
 * small faces and suppresses overlapping ones. The Grid helper builds those planes directly, so
 * decode_centerface_output can be checked cell by cell without a model. Other tests cover input
 * sizes that are rounded up, the size filter, IoU suppression, and models that break the output
 * contract or fail to load.
 */
#include "imaging/culling/ml/face_detection.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

namespace lumivar::imaging::culling::ml {
namespace {

std::filesystem::path test_model(const char* name) {
  return std::filesystem::path(LUMIVAR_BINARY_DIR) / "test-models" / name;
}

CenterFace open_detector() {
  auto session = create_session(test_model("centerface.onnx"));
  EXPECT_TRUE(session.has_value()) << session.error().message();
  return CenterFace{std::move(*session)};
}

DecodedImage black_rgb(uint32_t width, uint32_t height) {
  return DecodedImage::from_samples8(width, height, 3,
                                     std::vector<uint8_t>(size_t{width} * height * 3, 0));
}

// Draws one 4 x 4 white block at (x0, y0) on black, the pattern the detector model reports as a
// face.
DecodedImage with_white_block(uint32_t width, uint32_t height, uint32_t x0, uint32_t y0) {
  std::vector<uint8_t> bytes(size_t{width} * height * 3, 0);
  for (uint32_t y = y0; y < y0 + 4; ++y) {
    for (uint32_t x = x0; x < x0 + 4; ++x) {
      for (int c = 0; c < 3; ++c) bytes[(size_t{y} * width + x) * 3 + c] = 255;
    }
  }
  return DecodedImage::from_samples8(width, height, 3, std::move(bytes));
}

// Planes of a fh x fw grid with zero scale (box 4 x 4), offsets and keypoints.
struct Grid {
  size_t fh, fw;
  std::vector<float> heat, scale, offset, keypoints;
  // Scale and offset hold two planes each, y or height first then x or width. Keypoints hold ten
  // planes, a y and an x plane for each of five points.
  Grid(size_t h, size_t w)
      : fh(h),
        fw(w),
        heat(h * w, 0.0f),
        scale(2 * h * w, 0.0f),
        offset(2 * h * w, 0.0f),
        keypoints(10 * h * w, 0.0f) {}
  // The default threshold of 0.3 is the one the threshold cases below are built around.
  std::vector<FaceDetection> decode(float threshold = 0.3f) const {
    return decode_centerface_output(heat, scale, offset, keypoints, fh, fw, threshold);
  }
};

TEST(DetectFaces, FindsTheOneWhiteBlock) {
  CenterFace detector = open_detector();
  const auto faces = detect_faces(detector, with_white_block(640, 480, 320, 240), 30);
  ASSERT_TRUE(faces.has_value()) << faces.error().message();
  ASSERT_EQ(faces->size(), 1u);
  const FaceDetection& face = faces->front();
  // 640 x 480 is fed unchanged (scale 1); the block is cell (60, 80) with heat 1.
  const float bh = std::exp(3.0f) * 4.0f;
  const float bw = std::exp(2.5f) * 4.0f;
  EXPECT_EQ(face.score, 1.0f);
  EXPECT_FLOAT_EQ(face.height, bh);
  EXPECT_FLOAT_EQ(face.width, bw);
  // The centre is (row + y offset + 0.5) * 4, here (60 + 0.25 + 0.5) * 4 = 243, and the box top is
  // half a height above it.
  EXPECT_FLOAT_EQ(face.y, (60.0f + 0.25f + 0.5f) * 4.0f - bh * 0.5f);
  EXPECT_FLOAT_EQ(face.x, (80.0f + 0.5f + 0.5f) * 4.0f - bw * 0.5f);
  // Keypoint 1 sits 0.3 box heights down and 0.8 box widths across from the corner.
  EXPECT_FLOAT_EQ(face.keypoints[2], face.x + 0.8f * bw);
  EXPECT_FLOAT_EQ(face.keypoints[3], face.y + 0.3f * bh);
}

TEST(DetectFaces, FindsNothingOnABlackPreview) {
  CenterFace detector = open_detector();
  const auto faces = detect_faces(detector, black_rgb(640, 480), 30);
  ASSERT_TRUE(faces.has_value());
  EXPECT_TRUE(faces->empty());
}

TEST(DetectFaces, MapsBoxesBackFromTheRoundedUpInput) {
  // 1000 x 750 is fed as 1024 x 768; the boxes come back divided by 1.024.
  CenterFace detector = open_detector();
  // The 1000 x 750 input is fed to the model as 1024 x 768, so every box must be mapped back.
  const auto faces = detect_faces(detector, with_white_block(1000, 750, 496, 372), 30);
  ASSERT_TRUE(faces.has_value());
  ASSERT_FALSE(faces->empty());
  const float bh = std::exp(3.0f) * 4.0f;
  // Mapping back divides the fed-size height by 1024 / 1000 = 1.024.
  EXPECT_FLOAT_EQ(faces->front().height, bh / 1.024f);
}

TEST(DecodeCenterfaceOutput, KeepsStrictLocalMaximaAtOrAboveTheThreshold) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, float>> cells;  // index into a 3 x 3 grid, heat
    size_t expected;
  };
  // A peak exactly at the threshold counts. Two equal neighbouring peaks are both rejected because
  // each must be strictly above its neighbours. A corner cell is compared only with neighbours
  // inside the grid.
  const Case cases[] = {
      {"exactly at the threshold", {{4, 0.3f}, {3, 0.1f}}, 1},
      {"just below the threshold", {{4, 0.29999f}}, 0},
      {"two equal neighbouring peaks", {{4, 0.8f}, {5, 0.8f}}, 0},
      {"peak on the corner judged in-grid only", {{0, 0.5f}, {1, 0.4f}, {3, 0.4f}}, 1},
      {"two separate peaks", {{0, 0.5f}, {8, 0.6f}}, 2},
  };
  for (const Case& c : cases) {
    Grid grid(3, 3);
    for (const auto& [index, value] : c.cells) grid.heat[index] = value;
    EXPECT_EQ(grid.decode().size(), c.expected) << c.name;
  }
}

TEST(DecodeCenterfaceOutput, DecodesBoxAndKeypointsOfACell) {
  Grid grid(2, 3);
  const size_t plane = 6;
  // In a 2 x 3 grid each plane has 6 cells, and row 1, column 2 is index 5.
  const size_t i = 1 * 3 + 2;  // row 1, column 2
  grid.heat[i] = 0.9f;
  grid.scale[i] = std::log(10.0f);
  grid.scale[plane + i] = std::log(5.0f);
  grid.offset[i] = 0.5f;
  grid.offset[plane + i] = 0.25f;
  // Keypoint offsets are scaled by the box: y by the height, x by the width.
  grid.keypoints[4 * plane + i] = 0.5f;  // keypoint 2, y
  grid.keypoints[5 * plane + i] = 1.0f;  // keypoint 2, x
  const auto faces = grid.decode();
  ASSERT_EQ(faces.size(), 1u);
  const FaceDetection& d = faces[0];
  const float bh = std::exp(std::log(10.0f)) * 4.0f;
  const float bw = std::exp(std::log(5.0f)) * 4.0f;
  EXPECT_EQ(d.height, bh);
  EXPECT_EQ(d.width, bw);
  EXPECT_EQ(d.y, (1.0f + 0.5f + 0.5f) * 4.0f - bh * 0.5f);
  // Traced: bh = 40 and bw = 20, so y = 2 * 4 - 20 = -12 and x = 2.75 * 4 - 10 = 1. Keypoint 2
  // then lies at (21, 8).
  EXPECT_EQ(d.x, (2.0f + 0.25f + 0.5f) * 4.0f - bw * 0.5f);
  EXPECT_EQ(d.keypoints[4], d.x + bw);
  EXPECT_EQ(d.keypoints[5], d.y + 0.5f * bh);
  EXPECT_EQ(d.score, 0.9f);
}

FaceDetection box(float x, float y, float w, float h, float score = 1.0f) {
  FaceDetection d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.score = score;
  return d;
}

TEST(RetainMinFaceSize, ComparesTheSmallerSide) {
  // A box is kept when its smaller side is at least 30: 30 stays, 29.99 is dropped, 30.5 stays. A
  // NaN width falls back to the height of 40, so that box stays.
  std::vector<FaceDetection> faces = {box(0, 0, 30, 100), box(0, 0, 29.99f, 100),
                                      box(0, 0, NAN, 40), box(0, 0, 100, 30.5f)};
  retain_min_face_size(faces, 30);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0].width, 30.0f);
  EXPECT_TRUE(std::isnan(faces[1].width));  // a NaN side counts as the other side
  EXPECT_EQ(faces[2].height, 30.5f);
}

TEST(SuppressOverlappingFaces, DropsTheWeakerAtTheThreshold) {
  // Boxes 10 x 10 with an overlap of 10 x h: IoU = 10h / (200 - 10h).
  // h = 4.615384... gives 0.3; use exact overlaps of 3 and 6 rows out of 10 x 10 boxes sharing
  // columns: IoU 30/170 and 60/140.
  const FaceDetection strong = box(0, 0, 10, 10, 0.9f);
  // At y = 7 the boxes share 3 rows, an IoU of 30 / 170 ≈ 0.18, and both stay. At y = 4 they share
  // 6 rows, 60 / 140 ≈ 0.43, and the weaker box is dropped.
  EXPECT_EQ(suppress_overlapping_faces({strong, box(0, 7, 10, 10, 0.8f)}, 0.3f).size(), 2u);
  EXPECT_EQ(suppress_overlapping_faces({strong, box(0, 4, 10, 10, 0.8f)}, 0.3f).size(), 1u);
  // An IoU of exactly the threshold suppresses: 30 / 100 with a box inside a 10 x 10 box.
  const FaceDetection inner = box(0, 0, 10, 3, 0.5f);
  // A 10 x 3 box inside the 10 x 10 box gives an IoU of exactly 30 / 100. It is suppressed at 0.3
  // but not at 0.30001, so an IoU equal to the threshold suppresses.
  EXPECT_EQ(face_box_iou(strong, inner), 0.3f);
  EXPECT_EQ(suppress_overlapping_faces({strong, inner}, 0.3f).size(), 1u);
  EXPECT_EQ(suppress_overlapping_faces({strong, inner}, 0.30001f).size(), 2u);
}

TEST(DetectFaces, RefusesOutputThatBreaksTheContract) {
  auto session = create_session(test_model("centerface_three_outputs.onnx"));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  CenterFace detector{std::move(*session)};
  // Three outputs instead of four must fail the call as an ONNX runtime error rather than being
  // decoded.
  const auto faces = detect_faces(detector, with_white_block(64, 64, 32, 32), 30);
  ASSERT_FALSE(faces.has_value());
  EXPECT_EQ(faces.error().kind, ImagingErrorKind::OnnxRuntime);
  EXPECT_EQ(faces.error().message(),
            "ONNX runtime error: centerface produced 3 outputs, expected 4");
}

TEST(DetectFaces, RefusesAFileThatIsNoModel) {
  // A file that is not a model fails at session creation with the ModelLoad kind. Only the message
  // prefix is checked, because the rest comes from the runtime.
  const auto session = create_session(test_model("not_a_model.onnx"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, ImagingErrorKind::ModelLoad);
  EXPECT_TRUE(session.error().message().starts_with("Model load failed: "))
      << session.error().message();
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
