#include "imaging/media/file_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lumivar::imaging::media {
namespace {

constexpr size_t COPY_BUFFER_BYTES = 1 << 20;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A descriptor closed on destruction. Not thread-safe: const methods may run concurrently;
// mutation needs external locking.
struct Fd {
  explicit Fd(int descriptor) : fd(descriptor) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int fd;
};

// Copies what it can of `in` to `out` in the kernel; the caller reads and writes the rest (all of
// it where the kernel cannot copy between these two files).
std::expected<void, std::error_code> copy_in_kernel(int in, int out) {
  bool copied_any = false;
  while (true) {
    const ssize_t n = ::copy_file_range(
        in, nullptr, out, nullptr, static_cast<size_t>(std::numeric_limits<ssize_t>::max()), 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    // 0: the end of the source, or a file system that copies nothing this way.
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Files that the kernel cannot copy between (another volume, an older kernel) fail at once.
    const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                             errno == EOPNOTSUPP || errno == EPERM;
    if (unsupported && !copied_any) return {};
    return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> copy_by_reading(int in, int out) {
  std::vector<char> buffer(COPY_BUFFER_BYTES);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += w;
    }
  }
}

std::expected<void, std::error_code> copy_contents(int in, int out) {
  if (auto in_kernel = copy_in_kernel(in, out); !in_kernel) return in_kernel;
  return copy_by_reading(in, out);
}

}  // namespace

std::expected<void, std::error_code> copy_to_new_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination) {
  // Non-blocking, so that a FIFO in the source's place cannot hold the open.
  Fd in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));

  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(last_error());
  std::expected<void, std::error_code> copied = copy_contents(in.fd, out.fd);
  if (copied && ::fchmod(out.fd, st.st_mode & 0777) != 0) copied = std::unexpected(last_error());
  if (::close(std::exchange(out.fd, -1)) != 0 && copied) copied = std::unexpected(last_error());
  if (!copied) ::unlink(destination.c_str());
  return copied;
}

}  // namespace lumivar::imaging::media
