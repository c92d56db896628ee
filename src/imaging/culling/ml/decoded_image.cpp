/*
 * Builds, converts, crops and decodes DecodedImage values. The factories check that the sample
 * count matches width × height × channels and give an empty image when it does not; crop and
 * to_rgb8 read whichever sample vector is_16_bit() selects. decode_image_file runs a libvips
 * pipeline: open for sequential access, convert colour spaces other than RGB or grey to sRGB, keep
 * three bands when there are more than four, cast formats other than 8- or 16-bit unsigned to 8
 * bits, then copy the pixel memory into a DecodedImage. A VipsImageRef holds each intermediate
 * image, so every early error return releases it.
 */
#include "imaging/culling/ml/decoded_image.h"

#include <algorithm>
#include <string>

#include <vips/vips.h>

#include "imaging/image_library/image_library.h"

namespace lumivar::imaging::culling::ml {

namespace {

// Rejects channel counts outside 1 to 4 as well as any size mismatch; the product is taken in
// size_t, so a large width × height does not wrap in 32 bits.
bool is_valid_shape(uint32_t width, uint32_t height, uint32_t channels, size_t sample_count) {
  return channels >= 1 && channels <= 4 &&
         sample_count == static_cast<size_t>(width) * height * channels;
}

// Copies a width × height window starting at (x, y) one row at a time, because source rows are
// image_width pixels long and the window's rows are not contiguous in them; the caller must keep
// the window inside the image, since nothing is checked here.
template <typename Sample>
std::vector<Sample> crop_samples(const std::vector<Sample>& samples, uint32_t image_width,
                                 uint32_t channels, uint32_t x, uint32_t y, uint32_t width,
                                 uint32_t height) {
  std::vector<Sample> out(static_cast<size_t>(width) * height * channels);
  const size_t row_len = static_cast<size_t>(width) * channels;
  for (uint32_t row = 0; row < height; ++row) {
    const size_t src = ((static_cast<size_t>(y) + row) * image_width + x) * channels;
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(src), row_len,
                out.begin() + static_cast<std::ptrdiff_t>(row * row_len));
  }
  return out;
}

}  // namespace

// Validation comes before any member is set, so a rejected shape returns the default 0 x 0 image
// and the samples are dropped.
DecodedImage DecodedImage::from_samples8(uint32_t width, uint32_t height, uint32_t channels,
                                         std::vector<uint8_t> samples) {
  DecodedImage image;
  if (!is_valid_shape(width, height, channels, samples.size())) return image;
  image.width_ = width;
  image.height_ = height;
  image.channels_ = channels;
  image.samples8_ = std::move(samples);
  return image;
}

DecodedImage DecodedImage::from_samples16(uint32_t width, uint32_t height, uint32_t channels,
                                          std::vector<uint16_t> samples) {
  DecodedImage image;
  if (!is_valid_shape(width, height, channels, samples.size())) return image;
  image.width_ = width;
  image.height_ = height;
  image.channels_ = channels;
  image.samples16_ = std::move(samples);
  return image;
}

DecodedImage DecodedImage::from_rgb(RgbImage rgb) {
  return from_samples8(rgb.width, rgb.height, 3, std::move(rgb.bytes));
}

RgbImage DecodedImage::to_rgb8() const {
  RgbImage rgb;
  rgb.width = width_;
  rgb.height = height_;
  const size_t pixels = static_cast<size_t>(width_) * height_;
  rgb.bytes.resize(pixels * 3);
  // A 16-bit sample keeps only its high byte, so 51400 becomes 51400 >> 8 = 200.
  const bool wide = is_16_bit();
  auto sample = [&](size_t index) -> uint8_t {
    return wide ? static_cast<uint8_t>(samples16_[index] >> 8) : samples8_[index];
  };
  for (size_t p = 0; p < pixels; ++p) {
    const size_t base = p * channels_;
    uint8_t* out = &rgb.bytes[p * 3];
    // One channel is grey and two are grey plus alpha, so only the first sample goes to all three
    // outputs; with four channels the alpha sample is skipped.
    if (channels_ <= 2) {
      out[0] = out[1] = out[2] = sample(base);
    } else {
      out[0] = sample(base);
      out[1] = sample(base + 1);
      out[2] = sample(base + 2);
    }
  }
  return rgb;
}

DecodedImage DecodedImage::crop(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
  // Clamps the rectangle to the image instead of failing: in a 100-wide image, x = 90 with width
  // 30 becomes width 10, and x = 120 becomes x = 100 with width 0. A zero-area result holds no
  // samples, so its is_16_bit() reads false.
  x = std::min(x, width_);
  y = std::min(y, height_);
  width = std::min(width, width_ - x);
  height = std::min(height, height_ - y);
  DecodedImage out;
  out.width_ = width;
  out.height_ = height;
  out.channels_ = channels_;
  if (is_16_bit()) {
    out.samples16_ = crop_samples(samples16_, width_, channels_, x, y, width, height);
  } else {
    out.samples8_ = crop_samples(samples8_, width_, channels_, x, y, width, height);
  }
  return out;
}

namespace {

// Owns one reference of a libvips image.
struct VipsImageRef {
  VipsImage* image = nullptr;
  VipsImageRef() = default;
  explicit VipsImageRef(VipsImage* i) : image(i) {}
  VipsImageRef(const VipsImageRef&) = delete;
  VipsImageRef& operator=(const VipsImageRef&) = delete;
  ~VipsImageRef() {
    if (image != nullptr) g_object_unref(image);
  }
  // Releases the held reference before taking the next one, which lets each pipeline step replace
  // its input with its output.
  void reset(VipsImage* next) {
    if (image != nullptr) g_object_unref(image);
    image = next;
  }
};

// Reads and then clears libvips' error buffer, so a later failure does not repeat this one's text;
// trailing newlines are cut, and an empty buffer becomes "decode failed".
ImagingError vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return ImagingError::make(ImagingErrorKind::ImageIo, text.empty() ? "decode failed" : text);
}

// Interpretations that decode_image_file keeps unchanged; any other is converted to sRGB.
bool is_rgb_or_grey(VipsInterpretation interpretation) {
  switch (interpretation) {
    case VIPS_INTERPRETATION_sRGB:
    case VIPS_INTERPRETATION_RGB:
    case VIPS_INTERPRETATION_B_W:
    case VIPS_INTERPRETATION_RGB16:
    case VIPS_INTERPRETATION_GREY16:
    case VIPS_INTERPRETATION_MULTIBAND:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<DecodedImage, ImagingError> decode_image_file(const std::filesystem::path& path) {
  // Runs before the first libvips call of this function.
  image_library::start();

  // Sequential access lets libvips read the file top to bottom, which matches the single pass made
  // by write_to_memory below.
  VipsImageRef image(
      vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (image.image == nullptr) return std::unexpected(vips_failure());
  if (!is_rgb_or_grey(image.image->Type)) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(image.image, &converted, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return std::unexpected(vips_failure());
    }
    image.reset(converted);
  }
  // An image with more than four bands is reduced to its first three.
  if (image.image->Bands > 4) {
    VipsImage* extracted = nullptr;
    if (vips_extract_band(image.image, &extracted, 0, "n", 3, nullptr) != 0) {
      return std::unexpected(vips_failure());
    }
    image.reset(extracted);
  }
  // 16-bit unsigned samples stay wide; any format other than 8-bit unsigned is cast to 8 bits.
  const bool wide = image.image->BandFmt == VIPS_FORMAT_USHORT;
  if (!wide && image.image->BandFmt != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(image.image, &cast, nullptr) != 0) return std::unexpected(vips_failure());
    image.reset(cast);
  }
  const uint32_t width = static_cast<uint32_t>(vips_image_get_width(image.image));
  const uint32_t height = static_cast<uint32_t>(vips_image_get_height(image.image));
  const uint32_t bands = static_cast<uint32_t>(vips_image_get_bands(image.image));
  size_t size = 0;
  // Size is in bytes, so 16-bit data holds size / 2 samples; the buffer is copied into a vector
  // and then freed with g_free.
  void* memory = vips_image_write_to_memory(image.image, &size);
  if (memory == nullptr) return std::unexpected(vips_failure());
  // A buffer that does not match width × height × bands makes the factory return an empty image,
  // and that image is still returned as a success.
  DecodedImage decoded;
  if (wide) {
    const auto* samples = static_cast<const uint16_t*>(memory);
    decoded = DecodedImage::from_samples16(width, height, bands,
                                           std::vector<uint16_t>(samples, samples + size / 2));
  } else {
    const auto* samples = static_cast<const uint8_t*>(memory);
    decoded = DecodedImage::from_samples8(width, height, bands,
                                          std::vector<uint8_t>(samples, samples + size));
  }
  g_free(memory);
  return decoded;
}

}  // namespace lumivar::imaging::culling::ml
