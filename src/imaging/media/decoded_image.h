// A decoded photo held in memory: 8-bit sRGB with three bands (RGB) or four (RGBA), rows top to
// bottom, already turned upright. It is what the RAW decoder hands to the preview and thumbnail
// renderers, and what an ordinary image file decodes to, so one decode serves both variants.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "imaging/error.h"

namespace lumivar::imaging::media {

// Immutable; safe to share. Copies share the same pixels.
class DecodedImage {
 public:
  struct Impl;

  // An image of `width` x `height` pixels from interleaved 8-bit samples (bands 3 or 4). Errors:
  // ImageIo when the sizes are empty, bands is neither 3 nor 4, or pixels.size() is not
  // width x height x bands.
  static std::expected<DecodedImage, ImagingError> from_pixels(uint32_t width, uint32_t height,
                                                               uint32_t bands,
                                                               std::span<const uint8_t> pixels);

  uint32_t width() const;
  uint32_t height() const;
  uint32_t bands() const;
  // The interleaved 8-bit samples, width x height x bands bytes.
  std::vector<uint8_t> pixels() const;

  explicit DecodedImage(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  // Shared by every copy of this image: the pixels never change after construction.
  std::shared_ptr<const Impl> impl_;
};

// Largest decoded image (width x height x bands bytes) that a decode may produce; checked from the
// image header before any pixel is decoded.
inline constexpr uint64_t IMAGE_DECODE_LIMIT_BYTES = 512ull * 1024 * 1024;

// Decodes an ordinary image file (JPEG, PNG, WebP, TIFF, BMP, GIF) in the format its extension
// names, turns it upright by its EXIF orientation and converts it to 8-bit sRGB (alpha kept). A
// JPEG is shrunk while loading, only as far as the preview (long side 1600) and the thumbnail (256
// high) still need. Errors: ImageIo for a file that cannot be opened or decoded, whose content does
// not match its extension, or whose decoded size would exceed IMAGE_DECODE_LIMIT_BYTES.
std::expected<DecodedImage, ImagingError> decode_image_file(const std::filesystem::path& path);

}  // namespace lumivar::imaging::media
