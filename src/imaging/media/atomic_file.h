// Atomic file writes for the preview and thumbnail caches: the bytes go to a temporary sibling
// named
// "{file name}.{process id}-{counter}.tmp" and are renamed over the target, so a reader never sees
// a half-written file and two writers of one target each leave a complete file.
//
// Thread-safe: the process-wide counter is atomic.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace lumivar::imaging::media {

// The temporary sibling of `path` ("cache" stands in for a missing file name). No two calls of one
// process return the same path.
std::filesystem::path temp_sibling_path(const std::filesystem::path& path);

// Writes `bytes` to a temporary sibling and renames it over `path`; the temporary file is removed
// when the rename fails. Returns the operating system's error.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const uint8_t> bytes);

}  // namespace lumivar::imaging::media
