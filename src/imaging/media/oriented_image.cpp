/*
 * Routes a file by extension: RAW files go to decode_raw_preview, all others to decode_image_file,
 * and either decoder's result is returned unchanged.
 */
#include "imaging/media/oriented_image.h"

#include <fmt/format.h>

#include "imaging/media/raw_decode.h"
#include "imaging/media/scanner.h"
#include "lib/logging.h"

namespace lumivar::imaging::media {

std::expected<DecodedImage, ImagingError> load_oriented_image(const std::filesystem::path& path) {
  if (path_has_extension(path, RAW_EXTENSIONS)) {
    log::debug("imaging::thumbnails", fmt::format("routing RAW input through raw_decode: {}", path.string()));
    return decode_raw_preview(path);
  }
  return decode_image_file(path);
}

}  // namespace lumivar::imaging::media
