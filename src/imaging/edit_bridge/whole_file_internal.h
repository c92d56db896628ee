// Whole-file reads and in-place writes shared by the edit bridge's small files (sidecars, the
// plugin's status and heartbeat files, the plugin's version file).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lumivar::imaging::edit_bridge::detail {

// The file's bytes. Errors: the operating system's error of opening or reading it.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Opens `path` for writing (created when missing, truncated when present, mode 0644 before the
// umask) and writes all of `bytes`: the same file stays in place, so hard links to it stay linked.
// Errors: the operating system's error.
std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                         std::string_view bytes);

// True iff `path` can be examined (links followed).
bool path_metadata_readable(const std::filesystem::path& path);

}  // namespace lumivar::imaging::edit_bridge::detail
