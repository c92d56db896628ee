#include <cmath>

#include <gtest/gtest.h>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/ml/inference.h"
#include "support/test_environment.h"

namespace lumivar::imaging::culling::ml {
namespace {

TEST(PreprocessResize, OnePixelFillsTheWholeTarget) {
  const DecodedImage pixel = DecodedImage::from_samples8(1, 1, 3, {10, 200, 77});
  const std::vector<uint8_t> bytes = preprocess_resize(pixel, 32, 32);
  ASSERT_EQ(bytes.size(), 3072u);
  for (size_t p = 0; p < 1024; ++p) {
    ASSERT_EQ(bytes[p * 3], 10);
    ASSERT_EQ(bytes[p * 3 + 1], 200);
    ASSERT_EQ(bytes[p * 3 + 2], 77);
  }
}

TEST(PreprocessResize, ShrinkingWeighsEverySourcePixelWithTheTriangle) {
  // Four grey pixels 0, 0, 255, 255 shrunk to two: each output spreads the triangle over two
  // source pixels each way (weights 0.75, 0.75, 0.25 of 1.75), which a point sampler would not.
  const DecodedImage row = DecodedImage::from_samples8(4, 1, 1, {0, 0, 255, 255});
  const std::vector<uint8_t> bytes = preprocess_resize(row, 2, 1);
  ASSERT_EQ(bytes.size(), 6u);
  EXPECT_EQ(bytes[0], 36);        // 255 * 0.25 / 1.75 = 36.4
  EXPECT_EQ(bytes[3], 219);       // 255 * 1.5 / 1.75 = 218.6
  EXPECT_EQ(bytes[1], bytes[0]);  // grey replicated into all three channels
}

TEST(PreprocessResize, ConvertsEveryPixelFormatToRgb) {
  // RGBA: the transparent pixel keeps its stored colour, no blending.
  const DecodedImage rgba = DecodedImage::from_samples8(1, 1, 4, {200, 100, 50, 0});
  EXPECT_EQ(preprocess_resize(rgba, 1, 1), (std::vector<uint8_t>{200, 100, 50}));
  const DecodedImage grey_alpha = DecodedImage::from_samples8(1, 1, 2, {90, 255});
  EXPECT_EQ(preprocess_resize(grey_alpha, 1, 1), (std::vector<uint8_t>{90, 90, 90}));
  const DecodedImage wide = DecodedImage::from_samples16(1, 1, 3, {0xFFFF, 0x8000, 0x00FF});
  EXPECT_EQ(preprocess_resize(wide, 1, 1), (std::vector<uint8_t>{255, 128, 0}));
}

TEST(PreprocessResize, EmptySourceGivesZeroBytes) {
  const DecodedImage empty = DecodedImage::from_samples8(0, 5, 3, {});
  const std::vector<uint8_t> bytes = preprocess_resize(empty, 4, 3);
  EXPECT_EQ(bytes, std::vector<uint8_t>(36, 0));
}

TEST(ToPlanarTensor, WritesPlanesWithEachModelsMap) {
  // Two pixels: (255, 0, 127) and (1, 2, 3).
  const std::vector<uint8_t> bytes = {255, 0, 127, 1, 2, 3};
  const std::vector<float> identity = to_planar_tensor(bytes, 2, 1, TensorMap::Identity);
  EXPECT_EQ(identity, (std::vector<float>{255, 1, 0, 2, 127, 3}));

  EXPECT_EQ(to_planar_tensor(bytes, 2, 1, TensorMap::SignedUnit)[0], 1.0f);
  EXPECT_EQ(to_planar_tensor(bytes, 2, 1, TensorMap::Unit)[0], 1.0f);
  EXPECT_EQ(to_planar_tensor(bytes, 2, 1, TensorMap::EyeState)[0], 128.0f / 255.0f);
  const std::vector<float> imagenet = to_planar_tensor(bytes, 2, 1, TensorMap::ImageNet);
  EXPECT_EQ(imagenet[2], (0.0f / 255.0f - 0.456f) / 0.224f);  // green of pixel 0
}

TEST(ToPlanarTensor, ReadsOnlyWithinTheBuffer) {
  const std::vector<uint8_t> short_buffer = {9, 9, 9};
  const std::vector<float> tensor = to_planar_tensor(short_buffer, 2, 2, TensorMap::Identity);
  ASSERT_EQ(tensor.size(), 12u);
  EXPECT_EQ(tensor[0], 9.0f);
  EXPECT_EQ(tensor[1], 0.0f);
  EXPECT_EQ(tensor[4], 9.0f);
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml

namespace lumivar::imaging::culling::ml {
namespace {

TEST(DecodeImageFile, DecodesSamplesAndReportsUnreadableFiles) {
  lumivar::testing::TempDir dir;
  const std::string rgb =
      std::string("P6\n2 1\n255\n") + std::string("\x0a\x14\x1e\xff\x00\x80", 6);
  lumivar::testing::write_file(dir / "two.ppm", rgb);
  const auto decoded = decode_image_file(dir / "two.ppm");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->width(), 2u);
  EXPECT_EQ(decoded->height(), 1u);
  EXPECT_EQ(decoded->to_rgb8().bytes, (std::vector<uint8_t>{10, 20, 30, 255, 0, 128}));

  const std::string grey16 = std::string("P5\n1 1\n65535\n") + std::string("\x12\x34", 2);
  lumivar::testing::write_file(dir / "wide.pgm", grey16);
  const auto wide = decode_image_file(dir / "wide.pgm");
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  EXPECT_TRUE(wide->is_16_bit());
  EXPECT_EQ(wide->to_rgb8().bytes, (std::vector<uint8_t>{0x12, 0x12, 0x12}));

  lumivar::testing::write_file(dir / "broken.jpg", "not an image");
  const auto broken = decode_image_file(dir / "broken.jpg");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ImagingErrorKind::ImageIo);
  EXPECT_TRUE(broken.error().message().starts_with("Image I/O error: "));
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
