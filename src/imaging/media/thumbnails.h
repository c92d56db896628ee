// Thumbnails: the small JPEG variant of a photo (256 pixels high, quality 75) for grids, stored
// like previews under thumbnails/<first two hex characters>/<hash>.jpg. While it is being made a
// thumbnail is named by the cache key of its source path; it is rendered from the decoded image
// with colours weighted by alpha, and the alpha channel is dropped.
//
// Functions keep no state; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "imaging/error.h"
#include "imaging/media/decoded_image.h"

namespace lumivar::imaging::media {

inline constexpr uint32_t THUMBNAIL_HEIGHT = 256;
inline constexpr int THUMBNAIL_JPEG_QUALITY = 75;

// Lowercase hex SHA-256 of "v2:" followed by the path's UTF-8 text (invalid sequences replaced).
std::string thumbnail_cache_key(const std::filesystem::path& source);

// (width, height) of a thumbnail of a w x h image with `target_height` (1 when 0): the width scaled
// by the same factor, rounded half away from zero, at least 1.
std::pair<uint32_t, uint32_t> thumbnail_dimensions(uint32_t width, uint32_t height,
                                                   uint32_t target_height);

// Renders the thumbnail of `image` to shard_dir/<cache key of source>.jpg and returns that path. A
// file already at that path is replaced, never reused: the key depends only on the source path, so
// such a file may show other content. Errors: FileIo ("thumbnail resize: {}", a folder that cannot
// be made, a failed rename), ImageIo (encoder or write failure).
std::expected<std::filesystem::path, ImagingError> render_thumbnail(
    const std::filesystem::path& source, const DecodedImage& image, uint32_t target_height,
    const std::filesystem::path& shard_dir);

// Writes the image's colour bands as a quality-75 JPEG through a temporary sibling renamed over
// `path`. Errors: ImageIo when encoding or writing fails, FileIo when the rename fails.
std::expected<void, ImagingError> write_thumbnail_file(const std::filesystem::path& path,
                                                       const DecodedImage& image);

}  // namespace lumivar::imaging::media
