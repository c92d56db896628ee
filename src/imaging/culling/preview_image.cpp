#include "imaging/culling/preview_image.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <vips/vips.h>

#include "imaging/image_library/image_library.h"

namespace lumivar::imaging::culling {

namespace {

// The smallest size a preview is thinned out to before the hash's Lanczos3 reduction to 9 x 8.
constexpr uint32_t MIN_THINNED_WIDTH_PX = 72;
constexpr uint32_t MIN_THINNED_HEIGHT_PX = 64;

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImageRef = std::unique_ptr<VipsImage, ImageUnref>;

// libvips keeps its error text per process; take it and clear it so the next failure starts
// clean. Under concurrent failures the text may belong to another task, which only affects the
// wording of a warning.
std::string take_vips_error(std::string_view fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string(fallback) : text;
}

// Runs one libvips operation that writes `*out`; wraps the result or gives the error text.
template <typename Operation>
std::expected<ImageRef, std::string> run_vips(std::string_view what, Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0 || out == nullptr) {
    if (out != nullptr) g_object_unref(out);
    return std::unexpected(take_vips_error(what));
  }
  return ImageRef(out);
}

// One thread's libvips pipeline from 8-bit RGB samples of one size to the hash's 9 x 8 grey
// samples: Lanczos3 resize, grey conversion from sRGB, cast to 8 bits. It is built once and run
// again for every picture of that size: the samples are written into the buffer the pipeline
// reads, and its pixel caches are invalidated, so the operations and their kernel tables are not
// set up again for every picture.
// Not thread-safe: each instance belongs to the thread that built it (libvips regions are
// owned by one thread).
class GreyThumbnailPipeline {
 public:
  static std::expected<std::unique_ptr<GreyThumbnailPipeline>, std::string> build(uint32_t width,
                                                                                  uint32_t height) {
    auto pipeline = std::unique_ptr<GreyThumbnailPipeline>(new GreyThumbnailPipeline());
    pipeline->width_ = width;
    pipeline->height_ = height;
    // The buffer belongs to the source image and goes with it, so that it stays valid for as
    // long as anything (libvips' operation cache included) holds the image.
    const size_t size = static_cast<size_t>(width) * height * 3;
    void* pixels = g_malloc0(size);
    VipsImage* source = vips_image_new_from_memory(pixels, size, static_cast<int>(width),
                                                   static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
    if (source == nullptr) {
      g_free(pixels);
      return std::unexpected(take_vips_error("cannot wrap image"));
    }
    g_signal_connect(source, "postclose", G_CALLBACK(+[](VipsImage*, void* data) { g_free(data); }),
                     pixels);
    pipeline->source_.reset(source);
    pipeline->pixels_ = static_cast<uint8_t*>(pixels);
    const double hscale = 9.0 / static_cast<double>(width);
    const double vscale = 8.0 / static_cast<double>(height);
    auto resized = run_vips("resize failed", [&](VipsImage** out) {
      return vips_resize(pipeline->source_.get(), out, hscale, "vscale", vscale, "kernel",
                         VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (!resized) return std::unexpected(resized.error());
    auto grey = run_vips("grey conversion failed", [&](VipsImage** out) {
      return vips_colourspace(resized->get(), out, VIPS_INTERPRETATION_B_W, "source_space",
                              VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!grey) return std::unexpected(grey.error());
    auto cast = run_vips("grey conversion failed", [&](VipsImage** out) {
      return vips_cast(grey->get(), out, VIPS_FORMAT_UCHAR, nullptr);
    });
    if (!cast) return std::unexpected(cast.error());
    if (vips_image_get_width(cast->get()) != 9 || vips_image_get_height(cast->get()) != 8 ||
        vips_image_get_bands(cast->get()) != 1) {
      return std::unexpected(std::string("resize gave an unexpected size"));
    }
    pipeline->output_ = std::move(*cast);
    VipsRegion* region = vips_region_new(pipeline->output_.get());
    if (region == nullptr) return std::unexpected(take_vips_error("resize failed"));
    pipeline->region_.reset(region);
    return pipeline;
  }

  bool has_size(uint32_t width, uint32_t height) const {
    return width_ == width && height_ == height;
  }

  // The buffer of width * height * 3 samples that the next run reads.
  uint8_t* pixels() { return pixels_; }

  // The 9 x 8 grey samples of what the buffer holds now.
  std::expected<std::array<uint8_t, 72>, std::string> run() {
    // Drops every pixel that the pipeline computed from the buffer's earlier content.
    vips_image_invalidate_all(source_.get());
    VipsRect all{0, 0, 9, 8};
    if (vips_region_prepare(region_.get(), &all) != 0) {
      return std::unexpected(take_vips_error("resize failed"));
    }
    std::array<uint8_t, 72> samples{};
    for (int y = 0; y < 8; ++y) {
      const auto* row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region_.get(), 0, y));
      std::copy_n(row, 9, samples.begin() + static_cast<std::ptrdiff_t>(y) * 9);
    }
    return samples;
  }

 private:
  GreyThumbnailPipeline() = default;

  struct RegionUnref {
    void operator()(VipsRegion* region) const { g_object_unref(region); }
  };

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  ImageRef source_;
  uint8_t* pixels_ = nullptr;  // owned by source_
  ImageRef output_;
  std::unique_ptr<VipsRegion, RegionUnref> region_;  // declared last: released first
};

// Thinned previews come in a few sizes (one per preview shape); a thread keeps the pipelines of
// the sizes it met last.
constexpr size_t PIPELINES_PER_THREAD = 4;

// The calling thread's pipeline for `width` x `height`, built when it has none.
std::expected<GreyThumbnailPipeline*, std::string> thread_pipeline(uint32_t width,
                                                                   uint32_t height) {
  // Most recently used first.
  thread_local std::vector<std::unique_ptr<GreyThumbnailPipeline>> pipelines;
  const auto found = std::find_if(pipelines.begin(), pipelines.end(), [&](const auto& pipeline) {
    return pipeline->has_size(width, height);
  });
  if (found != pipelines.end()) {
    std::rotate(pipelines.begin(), found, found + 1);
    return pipelines.front().get();
  }
  auto built = GreyThumbnailPipeline::build(width, height);
  if (!built) return std::unexpected(built.error());
  if (pipelines.size() == PIPELINES_PER_THREAD) pipelines.pop_back();
  pipelines.insert(pipelines.begin(), std::move(*built));
  return pipelines.front().get();
}

}  // namespace

std::expected<std::array<uint8_t, 72>, std::string> grey_lanczos3_9x8(
    const ml::DecodedImage& image) {
  if (image.is_empty()) return std::unexpected(std::string("empty image"));
  image_library::start();
  // 8-bit RGB samples are read in place; other formats are converted to it first.
  ml::RgbImage converted;
  std::span<const uint8_t> rgb = image.samples8();
  if (image.is_16_bit() || image.channels() != 3) {
    converted = image.to_rgb8();
    rgb = converted.bytes;
  }
  // A large preview is first thinned out to every n-th pixel of every n-th row, keeping at least
  // 8 source pixels per output pixel on each axis; the Lanczos3 reduction then averages over
  // many of them. This keeps the hash cheap next to decoding. Resizing before the grey
  // conversion keeps the colour arithmetic to 72 pixels.
  const uint32_t x_step = std::max(1U, image.width() / MIN_THINNED_WIDTH_PX);
  const uint32_t y_step = std::max(1U, image.height() / MIN_THINNED_HEIGHT_PX);
  const uint32_t width = image.width() / x_step;
  const uint32_t height = image.height() / y_step;
  auto pipeline = thread_pipeline(width, height);
  if (!pipeline) return std::unexpected(pipeline.error());
  uint8_t* out = (*pipeline)->pixels();
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = rgb.data() + static_cast<size_t>(y) * y_step * image.width() * 3;
    if (x_step == 1) {
      out = std::copy_n(row, static_cast<size_t>(width) * 3, out);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      std::copy_n(row + static_cast<size_t>(x) * x_step * 3, 3, out);
    }
  }
  return (*pipeline)->run();
}

}  // namespace lumivar::imaging::culling
