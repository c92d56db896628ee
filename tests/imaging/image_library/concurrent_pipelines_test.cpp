// libvips pipelines built, run and freed on many threads at once. First through the program's own
// roads into libvips, as the first libvips calls of the process (the burst hash's grey thumbnail
// and the ingest's thumbnail renderer); then Lanczos3 reductions of the kind every resize builds,
// each built, run on its thread and freed while the other threads do the same. Every result must
// be that of a quiet run.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips.h>
// Not part of vips.h, and needs it first.
#include <vips/vector.h>

#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/preview_image.h"
#include "imaging/image_library/image_library.h"
#include "imaging/media/decoded_image.h"
#include "imaging/media/thumbnails.h"
#include "support/test_environment.h"

namespace lumivar::imaging {
namespace {

// More threads than processors, so that threads are also preempted half way through freeing.
constexpr int THREADS = 8;
constexpr int ROAD_ROUNDS_PER_THREAD = 1;
// Reductions per thread: far fewer under the sanitizers, where each costs much more, so that the
// test takes a few seconds in both builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int REDUCTIONS_PER_THREAD = 60;
#else
constexpr int REDUCTIONS_PER_THREAD = 1000;
#endif

// Picture sizes the burst hash meets as they are (not thinned out). There are more of them than
// the pipelines a thread keeps, so every hash builds a pipeline and drops the oldest one.
constexpr std::array<std::pair<uint32_t, uint32_t>, 6> HASH_SIZES = {
    {{72, 64}, {101, 67}, {64, 72}, {143, 127}, {88, 90}, {120, 70}}};

// Thumbnail heights: each render builds a fresh reduction of the 96 x 80 picture.
constexpr std::array<uint32_t, 3> THUMBNAIL_HEIGHTS = {9, 23, 41};

// The reductions: a narrow, tall picture shrunk in height with Lanczos3 by these factors. Their
// kernels of 41 to 49 taps take nine or ten passes where libvips generates vector code, each a
// program of its own that is freed with the reduction, so every reduction frees many at once.
constexpr int REDUCTION_WIDTH = 16;
constexpr int REDUCTION_HEIGHT = 128;
constexpr std::array<double, 4> REDUCTION_FACTORS = {8.0, 7.5, 7.0, 6.5};

std::vector<uint8_t> noise_rgb(uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (uint8_t& sample : rgb) sample = static_cast<uint8_t>(random());
  return rgb;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
struct RegionUnref {
  void operator()(VipsRegion* region) const { g_object_unref(region); }
};

// Builds the reduction of `source` by `factor`, computes it on the calling thread and frees it.
// The samples, or the library's error text.
std::expected<std::vector<uint8_t>, std::string> reduce(VipsImage* source, double factor) {
  VipsImage* out = nullptr;
  if (vips_reducev(source, &out, factor, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
    return std::unexpected(std::string(vips_error_buffer()));
  }
  const std::unique_ptr<VipsImage, ImageUnref> reduced(out);
  const std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(reduced.get()));
  VipsRect all{0, 0, reduced->Xsize, reduced->Ysize};
  if (vips_region_prepare(region.get(), &all) != 0) {
    return std::unexpected(std::string(vips_error_buffer()));
  }
  std::vector<uint8_t> samples;
  for (int y = 0; y < all.height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y));
    samples.insert(samples.end(), row, row + VIPS_REGION_SIZEOF_LINE(region.get()));
  }
  return samples;
}

TEST(ConcurrentPipelines, BuildRunAndFreeOnManyThreadsAtOnceWithTheResultsOfAQuietRun) {
  std::vector<culling::ml::DecodedImage> hash_inputs;
  for (size_t i = 0; i < HASH_SIZES.size(); ++i) {
    const auto [width, height] = HASH_SIZES[i];
    hash_inputs.push_back(culling::ml::DecodedImage::from_samples8(
        width, height, 3, noise_rgb(width, height, static_cast<uint32_t>(i) + 1)));
  }
  // The burst hash is the first use of libvips in this process.
  std::vector<std::array<uint8_t, 72>> quiet_hashes;
  for (const auto& image : hash_inputs) {
    const auto grey = culling::grey_lanczos3_9x8(image);
    ASSERT_TRUE(grey) << grey.error();
    quiet_hashes.push_back(*grey);
  }
  const std::vector<uint8_t> thumbnail_rgb = noise_rgb(96, 80, 99);
  const auto thumbnail_input = media::DecodedImage::from_pixels(96, 80, 3, thumbnail_rgb);
  ASSERT_TRUE(thumbnail_input) << thumbnail_input.error().text;
  const testing::TempDir folder;
  std::vector<std::string> quiet_thumbnails;
  for (uint32_t height : THUMBNAIL_HEIGHTS) {
    const auto path = media::render_thumbnail("/card/photo.jpg", *thumbnail_input, height,
                                              folder / fmt::format("quiet-{}", height));
    ASSERT_TRUE(path) << path.error().text;
    quiet_thumbnails.push_back(read_file(*path));
  }

  image_library::start();
  const std::vector<uint8_t> reduction_rgb = noise_rgb(REDUCTION_WIDTH, REDUCTION_HEIGHT, 7);
  const std::unique_ptr<VipsImage, ImageUnref> reduction_source(
      vips_image_new_from_memory(reduction_rgb.data(), reduction_rgb.size(), REDUCTION_WIDTH,
                                 REDUCTION_HEIGHT, 3, VIPS_FORMAT_UCHAR));
  ASSERT_NE(reduction_source, nullptr);
  std::vector<std::vector<uint8_t>> quiet_reductions;
  for (double factor : REDUCTION_FACTORS) {
    auto samples = reduce(reduction_source.get(), factor);
    ASSERT_TRUE(samples) << samples.error();
    quiet_reductions.push_back(std::move(*samples));
  }

  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const std::filesystem::path shard = folder / fmt::format("thread-{}", t);
      for (int round = 0; round < ROAD_ROUNDS_PER_THREAD; ++round) {
        // Threads start at different sizes so that they build different pipelines at once.
        for (size_t k = 0; k < HASH_SIZES.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(t)) % HASH_SIZES.size();
          const auto grey = culling::grey_lanczos3_9x8(hash_inputs[i]);
          if (!grey || *grey != quiet_hashes[i]) {
            failures[t] = fmt::format("hash of {} x {} in round {}: {}", HASH_SIZES[i].first,
                                      HASH_SIZES[i].second, round,
                                      grey ? "other samples" : grey.error());
            return;
          }
        }
        const size_t h = static_cast<size_t>(round + t) % THUMBNAIL_HEIGHTS.size();
        const auto path = media::render_thumbnail("/card/photo.jpg", *thumbnail_input,
                                                  THUMBNAIL_HEIGHTS[h], shard);
        if (!path || read_file(*path) != quiet_thumbnails[h]) {
          failures[t] = fmt::format("thumbnail {} high in round {}: {}", THUMBNAIL_HEIGHTS[h],
                                    round, path ? "other bytes" : path.error().text);
          return;
        }
      }
      for (int n = 0; n < REDUCTIONS_PER_THREAD; ++n) {
        const size_t i = static_cast<size_t>(n + t) % REDUCTION_FACTORS.size();
        const auto samples = reduce(reduction_source.get(), REDUCTION_FACTORS[i]);
        if (!samples || *samples != quiet_reductions[i]) {
          failures[t] = fmt::format("reduction by {} number {}: {}", REDUCTION_FACTORS[i], n,
                                    samples ? "other samples" : samples.error());
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // The roads started libvips the one way, with its run-time vector code off.
  EXPECT_FALSE(vips_vector_isenabled());
}

}  // namespace
}  // namespace lumivar::imaging
