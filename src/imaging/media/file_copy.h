// Copying a file's bytes into a new file, with the operating system's error of the step that
// failed. std::filesystem::copy_file is not used for this: after a partial in-kernel copy,
// libstdc++ finishes with a stream copy and reports any failure of it as EIO, so a full disk
// showed as an input/output error.
//
// Thread-safe: no state.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace lumivar::imaging::media {

// Copies the regular file `source` to `destination`, which this call creates: an entry already
// there (a link included, which is not followed) fails with EEXIST and is left alone. The new file
// gets the source's permission bits. A copy that fails part-way removes the file it created, so
// no truncated copy is left. Nothing is flushed to the disk. Errors: the operating system's
// (not_supported for a source that is not a regular file).
std::expected<void, std::error_code> copy_to_new_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination);

}  // namespace lumivar::imaging::media
