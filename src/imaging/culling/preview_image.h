// Preview images of the culling pipeline through libvips: the tiny grey thumbnail of the burst
// hash. Each pool task works on one image; libvips uses one thread of its own per operation (see
// image_library::start) so that it does not compete with the pool.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "imaging/culling/ml/decoded_image.h"

namespace lumivar::imaging::culling {

// The picture resized to exactly 9 x 8 pixels with the Lanczos3 kernel, then in grey; 72 samples,
// rows top to bottom. The libvips operations are built once per thread and picture size and run
// again for later pictures of that size. Errors: an empty image, or the resizer's text.
std::expected<std::array<uint8_t, 72>, std::string> grey_lanczos3_9x8(
    const ml::DecodedImage& image);

}  // namespace lumivar::imaging::culling
