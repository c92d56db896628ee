// Small state files of the app data folder (settings, pending sign-ins, trusted folders): each is
// replaced whole by writing a sibling temporary file, flushing it to storage and renaming it over
// the file, so a reader sees either the old or the new content, never a mixture. The files may
// hold tokens, verifiers or lists of allowed folders, so they are written readable by the owner
// only (mode 0600).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumivar::commands::state_file {

// Writes all of `bytes` to the open descriptor `fd`, going on after interrupted and partial
// writes. Errors: the write's error.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Writes `bytes` to `path`: creates it with mode 0600, or truncates it and sets mode 0600; never
// writes through a symbolic link at `path`. The data is flushed to storage before the file is
// closed. Errors: the operating system's error of the open, write, flush or close.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

// Renames `from` onto `to` (same folder), replacing what stands there, then flushes the folder.
// Errors: the rename's error (a failed folder flush is not an error: the rename has happened).
std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// "<path>.tmp", the temporary sibling of a state file.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

}  // namespace lumivar::commands::state_file
