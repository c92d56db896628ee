/*
 * Provides the low-level steps for replacing a state file. write_private_file fills
 * temporary_sibling(path) with the full content and flushes it; replace_file then renames it over
 * the target and flushes the folder. The order matters: the rename is what makes the new content
 * appear all at once, so it must come only after the data is on storage.
 */
#include "commands/state_file/state_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivar::commands::state_file {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

// A write interrupted by a signal is retried, and a partial write advances past the bytes taken.
// Empty input writes nothing and succeeds.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    written += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> write_private_file(const fs::path& path,
                                                        std::string_view bytes) {
  // With O_NOFOLLOW the open fails when the last part of path is a symbolic link, instead of
  // writing through it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code error;
  // A file left by an earlier run may carry a wider mode; O_CREAT's mode applies to new files only.
  if (::fchmod(fd, 0600) != 0) error = last_error();
  if (!error) {
    if (auto written = write_all(fd, bytes); !written) error = written.error();
  }
  if (!error && ::fsync(fd) != 0) error = last_error();
  // close always runs, even after an earlier failure; its own error is reported only when nothing
  // failed before it.
  if (::close(fd) != 0 && !error) error = last_error();
  if (error) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  // Make the new directory entry durable too; the content was flushed before the rename.
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// The suffix is added to the whole native path, so "settings.json" becomes "settings.json.tmp" in
// the same folder.
fs::path temporary_sibling(const fs::path& path) { return fs::path(path.native() + ".tmp"); }

}  // namespace lumivar::commands::state_file
