// Previews: the large JPEG variant of a photo (long side at most 1600 pixels, quality 85) that the
// front end shows and culling decodes. It is named by the photo's content hash,
// previews/<first two hex characters>/<hash>.jpg under the app data folder, so one file serves
// every engagement holding the same photo; an existing preview is never rewritten.
//
// Functions keep no state; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "imaging/error.h"
#include "imaging/media/decoded_image.h"

namespace lumivar::imaging::media {

inline constexpr uint32_t PREVIEW_MAX_EDGE = 1600;
inline constexpr int PREVIEW_JPEG_QUALITY = 85;

// (width, height) of the preview of a w x h image: scaled by 1600 / max(w, h) when the long side is
// above 1600, rounded half away from zero and at least 1; unchanged otherwise.
std::pair<uint32_t, uint32_t> preview_dimensions(uint32_t width, uint32_t height);

// The preview JPEG of a decoded image (alpha dropped, Lanczos3, quality 85). Errors: FileIo
// ("preview resize: {}"), ImageIo for an encoder failure.
std::expected<std::vector<uint8_t>, ImagingError> render_preview_jpeg(const DecodedImage& image);

// Writes preview bytes to previews_dir/<hash[0..2]>/<hash>.jpg through a temporary sibling, unless
// a file is already there. Returns the path. Errors: FileIo ("sha256 prefix unavailable" for a hash
// that is not a content digest, cache::manifest::is_valid_photo_id; the operating system's error
// otherwise).
std::expected<std::filesystem::path, ImagingError> write_preview(
    std::span<const uint8_t> bytes, std::string_view content_hash,
    const std::filesystem::path& previews_dir);

}  // namespace lumivar::imaging::media
