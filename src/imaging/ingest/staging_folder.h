// The engagement staging folder as copy ingest uses it: the hidden partial copies that a copy is
// written to before it is moved to its name, the removal of those an ingest that died left
// behind, what the folder already holds for the disk check, and flushing the folder so that the
// names of the staged copies survive a power cut.
//
// A partial copy is named ".lumivar-part.{process id}-{counter}.{file name}", so that it ends like
// the file it will become; earlier versions wrote ".{file name}.{process id}-{counter}.part", and
// those are recognised too. Its writer holds an exclusive flock on it until the copy has its final
// name, so a partial copy is abandoned exactly when nobody holds that lock and its writer process
// no longer exists.
//
// Functions keep no state beyond the process-wide name counter (atomic); thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "imaging/error.h"

namespace lumivar::imaging::ingest {

// A fresh partial-copy path for a file staged as `name` in `staging_dir`; no two calls of one
// process return the same path.
std::filesystem::path partial_copy_path(const std::filesystem::path& staging_dir, const std::filesystem::path& name);

// The writer's process id when `file_name` has the form of a partial copy; nothing otherwise.
std::optional<uint64_t> partial_copy_writer(std::string_view file_name);

// Removes the partial copies directly in `staging_dir` whose writer is gone (see above): regular
// files only, links and other names are never touched. A folder that cannot be listed and a file
// that cannot be removed are logged and skipped. Returns how many were removed.
uint64_t remove_abandoned_partial_copies(const std::filesystem::path& staging_dir);

// The bytes of the regular files directly in `staging_dir`, partial copies, links and folders not
// counted; 0 when the folder cannot be listed.
uint64_t bytes_already_staged(const std::filesystem::path& staging_dir);

// Flushes an open staged file's bytes to disk (fsync). Errors: the operating system's.
std::expected<void, std::error_code> flush_file(int fd);

// Flushes the folder's entries to disk (fsync). A file system that cannot flush folders counts as
// flushed. Errors: FileIo.
std::expected<void, ImagingError> flush_folder(const std::filesystem::path& dir);

// Turns the two flushes above off (false) or on again (the default), so that a benchmark can
// measure what flushing costs. For benchmarks and tests only.
void set_staging_flush_for_testing(bool enabled);

}  // namespace lumivar::imaging::ingest
