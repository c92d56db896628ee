/*
 * Names partial copies after this process and a counter, tells partial copies from finished files,
 * removes partial copies whose writer has died, adds up the finished files for the disk check, and
 * runs fsync on files and folders behind one process-wide switch. partial_copy_writer is the
 * single test of what counts as a partial copy: removal acts only on names it accepts, and byte
 * counting skips exactly those names. Before unlinking, remove_if_abandoned checks in order that
 * the writer process is gone, that the name opens as a regular file without following links, that
 * its lock is free, and that the name still refers to the locked file.
 */
#include "imaging/ingest/staging_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "imaging/media/temp_writer.h"
#include "lib/logging.h"

namespace lumivar::imaging::ingest {
namespace {

using commands::ipc_path::path_text;
using media::process_exists;
using media::writer_of_ids;

// Log target for every message of this file.
constexpr std::string_view kTarget = "imaging::ingest";

// Must match both the format written by partial_copy_path and the parsing in partial_copy_writer.
constexpr std::string_view kPartialPrefix = ".lumivar-part.";
constexpr std::string_view kLegacyPartialSuffix = ".part";

// Names of the partial copies; unique within the process.
std::atomic<uint64_t> next_partial_id{0};

// When false, flush_file and flush_folder report success without calling fsync.
std::atomic<bool> flush_enabled{true};

// Closes a descriptor on every path out.
struct Fd {
  // -1 means nothing is open, so a failed open can be wrapped directly and the destructor skips
  // it.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // Copying is deleted so the descriptor is closed exactly once.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// True when the partial copy at `path` (named by writer `pid`) may be removed: a regular file that
// nobody holds locked and whose writer process is gone. Removes it then, while holding its lock.
bool remove_if_abandoned(const std::filesystem::path& path, uint64_t pid) {
  // This process's own partial copies are copies still in progress, and a live writer may still be
  // writing; both are skipped before anything is opened.
  if (pid == static_cast<uint64_t>(getpid()) || process_exists(pid)) return false;
  // O_NOFOLLOW makes a link at the name fail to open, so links are never removed; O_NONBLOCK keeps
  // the open of a FIFO from waiting.
  Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return false;
  struct stat opened {};
  if (fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  // LOCK_NB fails at once while a writer still holds its lock, instead of waiting for it.
  if (flock(file.fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The name must still be the file that was locked.
  struct stat named {};
  // Both inode and device must match; a name replaced after the open is left alone.
  if (lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
    return false;
  }
  // The lock is still held here and is released only when `file` closes on return.
  if (unlink(path.c_str()) != 0) {
    log::warn(kTarget, fmt::format("failed to remove abandoned partial copy {}: {}", path_text(path),
                                   os_error_text(std::error_code(errno, std::generic_category()))));
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path partial_copy_path(const std::filesystem::path& staging_dir, const std::filesystem::path& name) {
  // Example: dir "/s", name "IMG_1.CR3", pid 4242, counter 7 gives
  // "/s/.lumivar-part.4242-7.IMG_1.CR3"; fetch_add keeps names unique across threads.
  return staging_dir / fmt::format("{}{}-{}.{}", kPartialPrefix, getpid(), next_partial_id.fetch_add(1), name.string());
}

std::optional<uint64_t> partial_copy_writer(std::string_view file_name) {
  // "{prefix}{pid}-{counter}.{name}", with a name of at least one character.
  if (file_name.starts_with(kPartialPrefix)) {
    const std::string_view rest = file_name.substr(kPartialPrefix.size());
    // The first dot ends the ids, so a file name with its own dots still parses:
    // "4242-7.IMG_1.CR3" yields ids "4242-7"; a dot as last character means an empty name and is
    // rejected.
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return std::nullopt;
    return writer_of_ids(rest.substr(0, dot));
  }
  // Earlier versions wrote ".{name}.{pid}-{counter}.part".
  if (file_name.starts_with('.') && file_name.ends_with(kLegacyPartialSuffix)) {
    // Example: ".IMG_1.CR3.4242-7.part" gives body "IMG_1.CR3.4242-7"; the last dot splits off ids
    // "4242-7", and a dot at 0 would leave an empty name.
    const std::string_view body = file_name.substr(1, file_name.size() - 1 - kLegacyPartialSuffix.size());
    const size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return writer_of_ids(body.substr(dot + 1));
  }
  return std::nullopt;
}

uint64_t remove_abandoned_partial_copies(const std::filesystem::path& staging_dir) {
  uint64_t removed = 0;
  std::error_code ec;
  // The walk stops at the first listing error; entries handled before it keep their result.
  for (std::filesystem::directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = partial_copy_writer(it->path().filename().native());
    if (pid && remove_if_abandoned(it->path(), *pid)) ++removed;
  }
  // Reports both a folder that cannot be opened and a listing that fails part way.
  if (ec) {
    log::warn(kTarget, fmt::format("could not look for abandoned partial copies in {}: {}", path_text(staging_dir),
                                   os_error_text(ec)));
  }
  if (removed > 0) {
    log::info(kTarget, fmt::format("removed {} partial copies left by an interrupted ingest in {}", removed,
                                   path_text(staging_dir)));
  }
  return removed;
}

uint64_t bytes_already_staged(const std::filesystem::path& staging_dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links, so the is_symlink test is what excludes a link to a regular
    // file; an entry whose type cannot be read is skipped.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (partial_copy_writer(it->path().filename().native())) continue;
    const auto size = it->file_size(entry_ec);
    // An entry whose size cannot be read adds nothing; a listing that fails part way returns what
    // was summed so far.
    if (!entry_ec) total += size;
  }
  return total;
}

std::expected<void, std::error_code> flush_file(int fd) {
  // errno is read straight after the failing fsync.
  if (flush_enabled.load() && fsync(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

void set_staging_flush_for_testing(bool enabled) { flush_enabled.store(enabled); }

std::expected<void, ImagingError> flush_folder(const std::filesystem::path& dir) {
  // With flushing off the folder is not even opened.
  if (!flush_enabled.load()) return {};
  Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0 || fsync(folder.fd) != 0) {
    // errno is saved before logging can change it.
    const int err = errno;
    // File systems that cannot flush a folder say so with EINVAL; there is nothing more to do.
    if (folder.fd >= 0 && (err == EINVAL || err == EOPNOTSUPP)) return {};
    const auto error = ImagingError::file_io(std::error_code(err, std::generic_category()));
    log::error(kTarget, fmt::format("could not flush staging folder {}: {}", path_text(dir), error.message()));
    return std::unexpected(error);
  }
  return {};
}

}  // namespace lumivar::imaging::ingest
