// The burst hash's grey thumbnail reuses one libvips pipeline per thread and picture size; it
// must give exactly what a pipeline built afresh for every picture gives.
#include "imaging/culling/preview_image.h"

#include <algorithm>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <vips/vips.h>

#include "imaging/image_library/image_library.h"

namespace lumivar::imaging::culling {
namespace {

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImageRef = std::unique_ptr<VipsImage, ImageUnref>;

// The 9 x 8 grey samples of 8-bit RGB samples through operations built for this call alone.
std::array<uint8_t, 72> fresh_grey_9x8(const std::vector<uint8_t>& rgb, int width, int height) {
  VipsImage* out = nullptr;
  const ImageRef source(
      vips_image_new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
  EXPECT_EQ(vips_resize(source.get(), &out, 9.0 / width, "vscale", 8.0 / height, "kernel",
                        VIPS_KERNEL_LANCZOS3, nullptr),
            0);
  const ImageRef resized(out);
  EXPECT_EQ(vips_colourspace(resized.get(), &out, VIPS_INTERPRETATION_B_W, "source_space",
                             VIPS_INTERPRETATION_sRGB, nullptr),
            0);
  const ImageRef grey(out);
  EXPECT_EQ(vips_cast(grey.get(), &out, VIPS_FORMAT_UCHAR, nullptr), 0);
  const ImageRef cast(out);
  size_t size = 0;
  void* memory = vips_image_write_to_memory(cast.get(), &size);
  std::array<uint8_t, 72> samples{};
  EXPECT_EQ(size, 72U);
  if (memory != nullptr && size == 72)
    std::copy_n(static_cast<uint8_t*>(memory), 72, samples.begin());
  g_free(memory);
  return samples;
}

// Random blocks with noise on top, or noise alone.
std::vector<uint8_t> random_picture(std::mt19937& random, int width, int height) {
  const bool blocky = random() % 2 == 0;
  std::array<uint8_t, 8 * 8 * 3> blocks{};
  for (uint8_t& b : blocks) b = static_cast<uint8_t>(random() % 256);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) {
    const size_t pixel = i / 3;
    const size_t bx = (pixel % width) * 8 / width;
    const size_t by = (pixel / width) * 8 / height;
    const int noise = static_cast<int>(random() % 41) - 20;
    const int value =
        blocky ? blocks[(by * 8 + bx) * 3 + i % 3] + noise : static_cast<int>(random() % 256);
    rgb[i] = static_cast<uint8_t>(std::clamp(value, 0, 255));
  }
  return rgb;
}

TEST(GreyThumbnail, MatchesFreshLibvipsOperationsOnEverySizeAPipelineMeets) {
  image_library::start();
  // The pipeline sees the preview thinned out to between 72 x 64 and 143 x 127 pixels, or a
  // smaller preview as it is: the shapes of real previews, and sizes drawn from that range.
  std::vector<std::pair<int, int>> sizes = {{72, 64}, {72, 66},   {66, 72}, {64, 72}, {76, 64},
                                            {72, 71}, {143, 127}, {9, 8},   {1, 1},   {40, 3}};
  std::mt19937 random(2024);
  for (int i = 0; i < 30; ++i) {
    sizes.emplace_back(1 + static_cast<int>(random() % 143), 1 + static_cast<int>(random() % 127));
  }
  // Several threads, each going through every size in its own order, several pictures in a row
  // and the sizes again: pipelines are built, reused with new content, dropped and built again.
  tbb::parallel_for(0, 4, [&](int worker) {
    std::mt19937 local(static_cast<uint32_t>(worker) + 1);
    std::vector<std::pair<int, int>> order = sizes;
    for (int round = 0; round < 3; ++round) {
      std::shuffle(order.begin(), order.end(), local);
      for (const auto& [width, height] : order) {
        for (int picture = 0; picture < 3; ++picture) {
          std::vector<uint8_t> rgb = random_picture(local, width, height);
          const std::array<uint8_t, 72> expected = fresh_grey_9x8(rgb, width, height);
          const auto image = ml::DecodedImage::from_samples8(
              static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3, std::move(rgb));
          const auto grey = grey_lanczos3_9x8(image);
          ASSERT_TRUE(grey) << grey.error();
          ASSERT_EQ(*grey, expected)
              << fmt::format("{}x{} round {} picture {}", width, height, round, picture);
        }
      }
    }
  });
}

}  // namespace
}  // namespace lumivar::imaging::culling
