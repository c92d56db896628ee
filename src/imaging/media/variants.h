// Variants: the preview and the thumbnail of one source file, both named by its content hash in the
// shared caches of the app data folder. One decode serves both: RAW files through the RAW decoder
// (already preview-sized and upright), other images through the image decoder (upright by their
// EXIF orientation, shrunk while loading as far as both variants allow).
//
// Functions keep no state; thread-safe. Callers on worker pools may run it for many files at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "imaging/error.h"

namespace lumivar::imaging::media {

struct RenderedVariants {
  std::filesystem::path thumbnail_path;
  std::filesystem::path preview_path;
  uint32_t preview_width = 0;
  uint32_t preview_height = 0;
  uint32_t thumbnail_width = 0;
  uint32_t thumbnail_height = 0;
};

// The two cache folders under the app data folder.
std::filesystem::path previews_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path thumbnails_dir(const std::filesystem::path& app_data_dir);

// Renders both variants of `source` (content_hash: the lowercase hex SHA-256 of its bytes). An
// existing preview is kept; an existing thumbnail at the content-hash name is kept and not
// re-rendered. Errors: FileIo ("sha256 prefix unavailable" for a hash that is not a content
// digest, cache::manifest::is_valid_photo_id; folder and rename failures), ImageIo (decode or
// encode failures of ordinary images), and the errors of decode_raw_preview for RAW files. A
// preview written before a thumbnail failure stays.
std::expected<RenderedVariants, ImagingError> render_variants(
    const std::filesystem::path& source, std::string_view content_hash,
    const std::filesystem::path& thumbnails_dir, const std::filesystem::path& previews_dir);

}  // namespace lumivar::imaging::media
