#include "imaging/culling/preview_image.h"

#include <memory>
#include <mutex>
#include <vector>

#include <vips/vips.h>

namespace lumivar::imaging::culling {

namespace {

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

std::expected<ml::DecodedImage, std::string> decode_preview_file(
    const std::filesystem::path& path) {
  prepare_vips_for_pool_task();
  auto loaded = run_vips("cannot open image", [&](VipsImage** out) {
    *out = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    return *out == nullptr ? -1 : 0;
  });
  if (!loaded) return std::unexpected(loaded.error());
  ImageRef image = std::move(*loaded);

  const VipsInterpretation interpretation = vips_image_guess_interpretation(image.get());
  const bool grey = interpretation == VIPS_INTERPRETATION_B_W ||
                    interpretation == VIPS_INTERPRETATION_GREY16;
  if (!grey && interpretation != VIPS_INTERPRETATION_sRGB) {
    auto converted = run_vips("colour conversion failed", [&](VipsImage** out) {
      return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!converted) return std::unexpected(converted.error());
    image = std::move(*converted);
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    // 16-bit samples keep their high byte.
    const gboolean shift = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT;
    auto cast = run_vips("sample conversion failed", [&](VipsImage** out) {
      return vips_cast(image.get(), out, VIPS_FORMAT_UCHAR, "shift", shift, nullptr);
    });
    if (!cast) return std::unexpected(cast.error());
    image = std::move(*cast);
  }
  int bands = vips_image_get_bands(image.get());
  if (bands > 4) {
    auto extracted = run_vips("band extraction failed", [&](VipsImage** out) {
      return vips_extract_band(image.get(), out, 0, "n", 4, nullptr);
    });
    if (!extracted) return std::unexpected(extracted.error());
    image = std::move(*extracted);
    bands = 4;
  }

  const auto width = static_cast<uint32_t>(vips_image_get_width(image.get()));
  const auto height = static_cast<uint32_t>(vips_image_get_height(image.get()));
  size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  if (memory == nullptr) return std::unexpected(take_vips_error("decode failed"));
  std::unique_ptr<void, void (*)(void*)> owned(memory, g_free);
  const auto* bytes = static_cast<const uint8_t*>(memory);
  std::vector<uint8_t> samples(bytes, bytes + size);
  ml::DecodedImage decoded =
      ml::DecodedImage::from_samples8(width, height, static_cast<uint32_t>(bands), std::move(samples));
  if (decoded.is_empty()) return std::unexpected(std::string("decoded image is empty"));
  return decoded;
}

std::expected<std::array<uint8_t, 72>, std::string> grey_lanczos3_9x8(
    const ml::DecodedImage& image) {
  if (image.is_empty()) return std::unexpected(std::string("empty image"));
  prepare_vips_for_pool_task();
  const ml::RgbImage rgb = image.to_rgb8();
  auto wrapped = run_vips("cannot wrap image", [&](VipsImage** out) {
    *out = vips_image_new_from_memory(rgb.bytes.data(), rgb.bytes.size(),
                                      static_cast<int>(rgb.width), static_cast<int>(rgb.height),
                                      3, VIPS_FORMAT_UCHAR);
    return *out == nullptr ? -1 : 0;
  });
  if (!wrapped) return std::unexpected(wrapped.error());
  auto grey = run_vips("grey conversion failed", [&](VipsImage** out) {
    return vips_colourspace(wrapped->get(), out, VIPS_INTERPRETATION_B_W, "source_space",
                            VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!grey) return std::unexpected(grey.error());
  const double hscale = 9.0 / static_cast<double>(rgb.width);
  const double vscale = 8.0 / static_cast<double>(rgb.height);
  auto resized = run_vips("resize failed", [&](VipsImage** out) {
    return vips_resize(grey->get(), out, hscale, "vscale", vscale, "kernel",
                       VIPS_KERNEL_LANCZOS3, nullptr);
  });
  if (!resized) return std::unexpected(resized.error());
  auto cast = run_vips("resize failed", [&](VipsImage** out) {
    return vips_cast(resized->get(), out, VIPS_FORMAT_UCHAR, nullptr);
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
