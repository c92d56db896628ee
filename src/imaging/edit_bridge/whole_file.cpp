/*
 * Implements the edit bridge's whole-file read and in-place write with raw POSIX calls. Each
 * failure is returned as the errno value in the generic category, so callers can format it with
 * os_error_text.
 */
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/state_file/state_file.h"
#include "imaging/edit_bridge/whole_file_internal.h"

namespace lumivar::imaging::edit_bridge::detail {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A read interrupted by a signal is retried instead of being reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, because close could overwrite it.
      const std::error_code ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // read returns 0 at end of file, so an empty file yields an empty string.
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  // O_TRUNC reuses the existing file rather than making a new one, which is what keeps hard links
  // sharing the new bytes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  if (auto written = commands::state_file::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // close can report a deferred write error, so its result decides success.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

bool path_metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace lumivar::imaging::edit_bridge::detail
