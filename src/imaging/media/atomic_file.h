// Atomic file writes for the preview and thumbnail caches, the gallery sources and the hash
// sidecars of installed models: the bytes go to a temporary sibling named
// "{file name}.{process id}-{counter}.tmp" and are renamed over the target, so a reader never sees
// a half-written file and two writers of one target each leave a complete file. A synced write
// also flushes the temporary file to the disk before the rename, so that after a crash the target
// is either absent or complete.
//
// Thread-safe: the process-wide counter is atomic.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace lumivar::imaging::media {

// Whether a write waits for the disk before the rename.
enum class WriteDurability : uint8_t {
  Cached = 0,  // the page cache decides when the bytes reach the disk (caches that can be rebuilt)
  Synced = 1,  // fsync of the temporary file before it is renamed into place
};

// The temporary sibling of `path` ("cache" stands in for a missing file name). No two calls of one
// process return the same path.
std::filesystem::path temp_sibling_path(const std::filesystem::path& path);

// Writes `bytes` to a new temporary sibling of `path` (synced when asked) and returns its path;
// the sibling is created here, never opened through an entry already at its name (a link there is
// not followed). Nothing is left behind on failure. Returns the operating system's error.
std::expected<std::filesystem::path, std::error_code> write_temp_sibling(
    const std::filesystem::path& path, std::span<const uint8_t> bytes, WriteDurability durability);

// Renames `temp` over `path`; the temporary file is removed when the rename fails. Returns the
// operating system's error.
std::expected<void, std::error_code> replace_with_temp(const std::filesystem::path& temp,
                                                       const std::filesystem::path& path);

// Removes the temporary siblings of `path` that a process which no longer runs left behind (one
// killed between writing and renaming). Siblings of live processes, this one included, stay.
// Best effort: errors are ignored.
void remove_dead_temp_siblings(const std::filesystem::path& path);

// Copies the regular file `source` (copy_to_new_file) to a new temporary sibling of `path` and
// renames it over `path`: an earlier file at `path` stays whole until the copy is complete, and
// nothing is left behind on failure. Returns the operating system's error.
std::expected<void, std::error_code> copy_file_atomically(const std::filesystem::path& source,
                                                          const std::filesystem::path& path);

// write_temp_sibling, then replace_with_temp.
std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::span<const uint8_t> bytes,
    WriteDurability durability = WriteDurability::Cached);

}  // namespace lumivar::imaging::media
