// A photo file decoded upright, as the console tools load it.
#pragma once

#include <expected>
#include <filesystem>

#include "imaging/error.h"
#include "imaging/media/decoded_image.h"

namespace lumivar::imaging::media {

// A RAW file (by extension) through the RAW decoder, as it gives it; any other file through the
// codec its extension names, turned upright by its EXIF orientation. Errors: the decoder's.
std::expected<DecodedImage, ImagingError> load_oriented_image(const std::filesystem::path& path);

}  // namespace lumivar::imaging::media
