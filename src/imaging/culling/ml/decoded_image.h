// DecodedImage: a decoded picture in memory as the vision models receive it: a preview, a face
// crop or an eye crop. Samples are interleaved, rows top to bottom, with 1 (grey), 2 (grey and
// alpha), 3 (RGB) or 4 (RGBA) channels of 8 or 16 bits each.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "imaging/error.h"

namespace lumivar::imaging::culling::ml {

// An 8-bit RGB picture, 3 bytes per pixel, rows top to bottom. Intentionally copyable value.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;  // width * height * 3
};

// Immutable; safe to share.
class DecodedImage {
 public:
  DecodedImage() = default;

  // Requires: samples.size() == width * height * channels and 1 <= channels <= 4.
  // A mismatch gives an empty (0 x 0) image.
  static DecodedImage from_samples8(uint32_t width, uint32_t height, uint32_t channels,
                                    std::vector<uint8_t> samples);
  static DecodedImage from_samples16(uint32_t width, uint32_t height, uint32_t channels,
                                     std::vector<uint16_t> samples);
  static DecodedImage from_rgb(RgbImage rgb);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return channels_; }
  bool is_16_bit() const { return !samples16_.empty(); }
  bool is_empty() const { return width_ == 0 || height_ == 0; }

  // The stored samples, interleaved, rows top to bottom; only the one matching is_16_bit() is
  // non-empty. Valid as long as the image lives; read them instead of to_rgb8() where a copy is
  // not needed.
  std::span<const uint8_t> samples8() const { return samples8_; }
  std::span<const uint16_t> samples16() const { return samples16_; }

  // The picture as 8-bit RGB: grey is replicated into the three channels, alpha is dropped
  // without blending, 16-bit samples keep their high byte.
  RgbImage to_rgb8() const;

  // The rectangle (x, y, width, height) as a new image of the same format. Requires the
  // rectangle to lie inside the image; parts outside it are cut off.
  DecodedImage crop(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t channels_ = 3;
  std::vector<uint8_t> samples8_;
  std::vector<uint16_t> samples16_;
};

// Decodes an image file (JPEG, PNG, WebP, TIFF, ...) with the image library into 8-bit samples,
// or 16-bit samples for 16-bit files; other colour spaces are converted to sRGB first.
// Errors: ImageIo with the library's text.
std::expected<DecodedImage, ImagingError> decode_image_file(const std::filesystem::path& path);

}  // namespace lumivar::imaging::culling::ml
