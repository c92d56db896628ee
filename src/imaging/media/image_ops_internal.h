// The libvips adapter of the media module: decoding, resizing, orientation and JPEG encoding of
// DecodedImage values. Errors are the library's message text; callers wrap them in their own
// ImagingError kind.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "imaging/media/decoded_image.h"

namespace lumivar::imaging::media::detail {

// Decodes JPEG bytes with a limit on the decoded size, checked from the header first. When
// `min_long_side` is not 0 the JPEG is shrunk while loading as far as its long side stays at least
// that (or its full size when smaller).
std::expected<DecodedImage, std::string> decode_jpeg_bytes(std::span<const uint8_t> bytes,
                                                           uint64_t limit_bytes,
                                                           uint32_t min_long_side);

// An RGB copy (alpha dropped).
std::expected<DecodedImage, std::string> to_rgb(const DecodedImage& image);

// Lanczos3 resize to exactly width x height. With `weight_by_alpha` the colours of an RGBA image
// are multiplied by alpha before filtering and divided after.
std::expected<DecodedImage, std::string> resize_lanczos3(const DecodedImage& image, uint32_t width,
                                                         uint32_t height, bool weight_by_alpha);

// The EXIF orientation transform (1 to 8; other values leave the image as it is).
std::expected<DecodedImage, std::string> apply_orientation(const DecodedImage& image,
                                                           uint8_t orientation);

// The image's pixels computed once and held in memory, so later uses do not repeat its operations.
std::expected<DecodedImage, std::string> materialize(const DecodedImage& image);

// JPEG bytes of the image's colour bands (alpha dropped) at `quality`, without metadata.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const DecodedImage& image,
                                                             int quality);

}  // namespace lumivar::imaging::media::detail
