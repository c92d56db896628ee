// Gallery upload sources: which file on disk is uploaded for a photo, under which file name, and
// the folder of JPEGs rendered from RAW files for upload. The online gallery takes JPEG files
// only: an edited JPEG is uploaded as it is, so is a camera JPEG; any other staging file (in
// practice a RAW file) is rendered once to "<app data>/gallery-src/<engagement id>/<photo id>.jpg"
// (preview size, quality 85) and that file is reused for as long as it exists.
//
// A rendering is written to a temporary sibling, flushed to the disk and renamed into place, so a
// reader never sees a partial file and a crash never leaves a truncated file that a later call
// would take as finished. Two calls that render the same photo at once each write a complete file.
//
// Log target "imaging::gallery_publish". Functions keep no state; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/error.h"
#include "cache/manifest/photo_record.h"
#include "imaging/error.h"

namespace lumivar::imaging::publish {

// The folder under the app data folder that holds the rendered sources.
inline constexpr std::string_view GALLERY_SOURCE_DIR_NAME = "gallery-src";

// <app data>/gallery-src/<engagement id>; builds the path only. Errors: InvalidEngagementId when
// the id is not 1 to 128 bytes of ASCII letters, digits, "-" and "_".
std::expected<std::filesystem::path, cache::manifest::ManifestError> gallery_source_dir(
    const std::filesystem::path& app_data_dir, std::string_view engagement_id);

// The file to upload for `photo`, first match wins: edited_jpeg_path as stored; staging_path when
// its extension is "jpg" or "jpeg" (ASCII case-insensitive); otherwise the rendered source in
// `source_dir`, rendered now (two Info lines) unless the file system reports an entry there. The
// first two are returned without an existence check. Errors: Manifest InvalidStoredValue (column
// "id") when the rendered source is needed and the photo id is not a content digest (nothing is
// created); FileIo when the folder cannot be created or the rendering cannot be written; the
// errors of decode_raw_preview and render_preview_jpeg unchanged (nothing is written then).
std::expected<std::filesystem::path, ImagingError> resolve_gallery_source(
    const cache::manifest::PhotoRow& photo, const std::filesystem::path& source_dir);

// The upload file name, derived from the staging file alone: the photo id + ".jpg" when
// staging_path has no last component; the last component unchanged when it is a JPEG; otherwise
// its stem + ".jpg". Invalid UTF-8 becomes U+FFFD. No input or output.
std::string gallery_upload_filename(const cache::manifest::PhotoRow& photo);

// The last component of a stored path as text (U+FFFD for invalid UTF-8): trailing separators
// and "." components are ignored; nothing for an empty path, a root or a trailing "..".
std::optional<std::string> last_path_component(std::string_view path);

// Test seam: called with the temporary file of each rendering after it was written and flushed
// and before it is renamed into place (the crash window a test kills a process in). An empty
// function removes the hook. Not for product code.
void set_gallery_render_hook_for_testing(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace lumivar::imaging::publish
