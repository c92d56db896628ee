#include "imaging/culling/preview_image.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <vips/vips.h>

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

}  // namespace

void prepare_vips_for_pool_task() {
  static std::once_flag started;
  std::call_once(started, [] {
    vips_init("lumivar");
    // The data-parallel pool supplies the parallelism; libvips adds no threads of its own.
    vips_concurrency_set(1);
  });
  vips_concurrency_set(1);
}

std::expected<std::array<uint8_t, 72>, std::string> grey_lanczos3_9x8(
    const ml::DecodedImage& image) {
  if (image.is_empty()) return std::unexpected(std::string("empty image"));
  prepare_vips_for_pool_task();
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
  std::vector<uint8_t> thinned_bytes;
  if (x_step > 1 || y_step > 1) {
    thinned_bytes.resize(static_cast<size_t>(width) * height * 3);
    uint8_t* out = thinned_bytes.data();
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = rgb.data() + static_cast<size_t>(y) * y_step * image.width() * 3;
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        std::copy_n(row + static_cast<size_t>(x) * x_step * 3, 3, out);
      }
    }
    rgb = thinned_bytes;
  }
  auto wrapped = run_vips("cannot wrap image", [&](VipsImage** out) {
    *out = vips_image_new_from_memory(rgb.data(), rgb.size(), static_cast<int>(width),
                                      static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
    return *out == nullptr ? -1 : 0;
  });
  if (!wrapped) return std::unexpected(wrapped.error());
  ImageRef thinned = std::move(*wrapped);
  const double hscale = 9.0 / static_cast<double>(vips_image_get_width(thinned.get()));
  const double vscale = 8.0 / static_cast<double>(vips_image_get_height(thinned.get()));
  auto resized = run_vips("resize failed", [&](VipsImage** out) {
    return vips_resize(thinned.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                       nullptr);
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
  size_t size = 0;
  void* memory = vips_image_write_to_memory(cast->get(), &size);
  if (memory == nullptr) return std::unexpected(take_vips_error("resize failed"));
  std::unique_ptr<void, void (*)(void*)> owned(memory, g_free);
  if (size != 72) return std::unexpected(std::string("resize gave an unexpected size"));
  std::array<uint8_t, 72> samples{};
  const auto* bytes = static_cast<const uint8_t*>(memory);
  std::copy(bytes, bytes + 72, samples.begin());
  return samples;
}

}  // namespace lumivar::imaging::culling
