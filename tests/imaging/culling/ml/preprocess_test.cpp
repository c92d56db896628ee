#include <cmath>
#include <cstdio>
#include <string>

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

// Deterministic pseudo-random samples (xorshift32), so that every tap weight matters.
template <typename Sample>
std::vector<Sample> noise_samples(size_t count, uint32_t seed) {
  std::vector<Sample> samples(count);
  uint32_t state = seed;
  for (Sample& sample : samples) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    sample = static_cast<Sample>(state >> (32 - 8 * sizeof(Sample)));
  }
  return samples;
}

// FNV-1a of the whole buffer, as 16 hex digits.
std::string digest(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

TEST(PreprocessResize, OutputIsPinnedBitForBitOnAwkwardSizes) {
  // Digests of the resizer's output on noise; any change in tap range, weight or summation order
  // shows up here.
  struct Case {
    uint32_t src_w, src_h, channels;
    bool wide;
    uint32_t dst_w, dst_h;
    const char* digest;
  };
  const Case cases[] = {
      {37, 23, 3, false, 16, 9, "fcee7caabaaa4863"},         // shrink by non-integer factors
      {1, 1, 3, false, 32, 32, "4ed92ec184cd6725"},          // one pixel blown up
      {1000, 750, 3, false, 1024, 768, "e29e5fd23448976d"},  // detector input: enlarge by a hair
      {1600, 904, 3, false, 1600, 928, "67570b665b9118c0"},  // one axis kept, the other enlarged
      {101, 67, 3, false, 33, 97,
       "115d41d240d3761c"},  // odd sizes, shrink one axis, enlarge the other
      {640, 480, 3, false, 31, 17, "cc4dc5c5bad14aab"},   // wide filter support
      {3, 200, 3, false, 200, 3, "2d888b44b9863665"},     // extreme aspect swap
      {57, 31, 1, false, 20, 40, "888e592ba96e86ac"},     // grey
      {13, 17, 4, false, 7, 5, "0c02ef089c800e0c"},       // RGBA
      {29, 19, 3, true, 40, 11, "2239ef71e4948e7b"},      // 16-bit RGB
      {9, 7, 2, true, 192, 192, "6970d05badbc257f"},      // 16-bit grey and alpha
      {123, 45, 3, false, 224, 224, "559d02a868058bb5"},  // face crop stretched to a model square
      {10, 10, 3, false, 20, 20,
       "8fe232505f182450"},  // exact doubling: weights of a quarter, halves
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const size_t count = static_cast<size_t>(c.src_w) * c.src_h * c.channels;
    const DecodedImage image =
        c.wide ? DecodedImage::from_samples16(c.src_w, c.src_h, c.channels,
                                              noise_samples<uint16_t>(count, seed++))
               : DecodedImage::from_samples8(c.src_w, c.src_h, c.channels,
                                             noise_samples<uint8_t>(count, seed++));
    const std::vector<uint8_t> bytes = preprocess_resize(image, c.dst_w, c.dst_h);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(c.dst_w) * c.dst_h * 3);
    EXPECT_EQ(digest(bytes), c.digest)
        << c.src_w << "x" << c.src_h << "x" << c.channels << (c.wide ? " wide" : "") << " -> "
        << c.dst_w << "x" << c.dst_h;
  }
}

TEST(PreprocessToPlanarTensor, WritesWhatResizingThenPackingGives) {
  struct Case {
    uint32_t src_w, src_h, channels;
    bool wide;
    uint32_t dst_w, dst_h;
  };
  const Case cases[] = {{1000, 750, 3, false, 1024, 768},
                        {64, 96, 3, false, 64, 96},
                        {37, 23, 1, false, 16, 9},
                        {29, 19, 4, true, 40, 11},
                        {0, 5, 3, false, 4, 3},
                        {5, 5, 3, false, 0, 7},
                        // The width kept: rows summed straight into the planes, with a rest
                        // of fewer than 16 pixels, enlarged and shrunk, from 16-bit samples.
                        {1600, 904, 3, false, 1600, 928},
                        {37, 50, 3, false, 37, 20},
                        {16, 3, 3, false, 16, 7},
                        {21, 40, 2, true, 21, 9}};
  const TensorMap maps[] = {TensorMap::Identity, TensorMap::SignedUnit, TensorMap::Unit,
                            TensorMap::EyeState, TensorMap::ImageNet};
  uint32_t seed = 100;
  for (const Case& c : cases) {
    const size_t count = static_cast<size_t>(c.src_w) * c.src_h * c.channels;
    const DecodedImage image =
        c.wide ? DecodedImage::from_samples16(c.src_w, c.src_h, c.channels,
                                              noise_samples<uint16_t>(count, seed++))
               : DecodedImage::from_samples8(c.src_w, c.src_h, c.channels,
                                             noise_samples<uint8_t>(count, seed++));
    for (TensorMap map : maps) {
      // Starts as NaN, which equals nothing, so every element must be written.
      std::vector<float> fused(static_cast<size_t>(c.dst_w) * c.dst_h * 3, NAN);
      preprocess_to_planar_tensor(image, c.dst_w, c.dst_h, map, fused);
      EXPECT_EQ(fused,
                to_planar_tensor(preprocess_resize(image, c.dst_w, c.dst_h), c.dst_w, c.dst_h, map))
          << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h << " map "
          << static_cast<int>(map);
    }
  }
}

TEST(PreprocessResize, FourLaneAndWideVectorCodeGiveTheSameValues) {
  // The pinned digests above hold the vector code this processor runs; this ties the four-lane
  // code to it, for every resize road (kept, enlarged or shrunk width, few or many taps, rests
  // of every length) and every map.
  struct Case {
    uint32_t src_w, src_h, dst_w, dst_h;
  };
  const Case cases[] = {{1600, 904, 1600, 928}, {1067, 1600, 1088, 1600}, {37, 23, 16, 9},
                        {101, 67, 33, 97},      {640, 480, 31, 17},       {123, 45, 224, 224},
                        {13, 5, 13, 11},        {300, 300, 192, 192},     {9, 300, 7, 2}};
  const TensorMap maps[] = {TensorMap::Identity, TensorMap::SignedUnit, TensorMap::Unit,
                            TensorMap::EyeState, TensorMap::ImageNet};
  uint32_t seed = 500;
  for (const Case& c : cases) {
    const DecodedImage image = DecodedImage::from_samples8(
        c.src_w, c.src_h, 3,
        noise_samples<uint8_t>(static_cast<size_t>(c.src_w) * c.src_h * 3, seed++));
    const std::string name = std::to_string(c.src_w) + "x" + std::to_string(c.src_h) + " -> " +
                             std::to_string(c.dst_w) + "x" + std::to_string(c.dst_h);
    std::vector<uint8_t> bytes[2];
    std::vector<float> tensors[2][5];
    for (int wide = 0; wide < 2; ++wide) {
      use_wide_vectors_for_testing(wide == 1);
      bytes[wide] = preprocess_resize(image, c.dst_w, c.dst_h);
      for (size_t m = 0; m < std::size(maps); ++m) {
        tensors[wide][m].assign(static_cast<size_t>(c.dst_w) * c.dst_h * 3, NAN);
        preprocess_to_planar_tensor(image, c.dst_w, c.dst_h, maps[m], tensors[wide][m]);
      }
    }
    use_wide_vectors_for_testing(true);
    EXPECT_EQ(bytes[0], bytes[1]) << name;
    for (size_t m = 0; m < std::size(maps); ++m) {
      EXPECT_EQ(tensors[0][m], tensors[1][m]) << name << " map " << m;
    }
  }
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
