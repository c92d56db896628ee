/*
 * Bounded reads for both kinds of source. check_read_range tests a request against its cap and the
 * source length, and each read_range calls it before allocating exactly `length` bytes, so no
 * allocation exceeds the cap. FileSource owns a descriptor, reads it with positioned reads and
 * closes it on destruction. BufferSource copies a slice of the borrowed span. The two free
 * functions forward to these reads.
 */
#include "imaging/media/byte_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace lumivar::imaging::media {
namespace {

ImagingError raw_decode(std::string text) {
  return ImagingError::make(ImagingErrorKind::RawDecode, std::move(text));
}

ImagingError errno_error(int err) {
  return ImagingError::file_io(std::error_code(err, std::generic_category()));
}

}  // namespace

std::expected<void, ImagingError> check_read_range(uint64_t offset, uint64_t length, uint64_t cap,
                                                   uint64_t total) {
  // The cap is tested first, so an oversized length gets its own message before the end offset is
  // computed.
  if (length > cap)
    return std::unexpected(
        raw_decode(fmt::format("read of {} bytes exceeds the {} cap", length, cap)));
  uint64_t end = 0;
  // Example: offset 10 and length 6 give end 16, accepted when total is at least 16. An offset
  // near 2^64 would wrap, so it is refused here rather than slipping past the end test.
  if (__builtin_add_overflow(offset, length, &end))
    return std::unexpected(raw_decode("read range overflows"));
  if (end > total) {
    return std::unexpected(raw_decode(fmt::format(
        "read of {} bytes at {} runs past the end of the file ({})", length, offset, total)));
  }
  return {};
}

std::expected<std::unique_ptr<FileSource>, ImagingError> FileSource::open(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_error(err));
  }
  // The constructor is private, hence new instead of make_unique. The length is taken once here
  // and never refreshed.
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

std::expected<Bytes, ImagingError> FileSource::read_range(uint64_t offset, uint64_t length,
                                                          uint64_t cap) const {
  if (auto ok = check_read_range(offset, length, cap, length_); !ok)
    return std::unexpected(std::move(ok.error()));
  Bytes out(length, 0);
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so the loop resumes at offset + done until the buffer
  // is full. pread does not move the descriptor's position, which lets several readers share one
  // source.
  while (done < length) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    // Zero means end of file came before the range was filled, for example when the file shrank
    // after it was opened.
    if (n == 0)
      return std::unexpected(
          ImagingError::make(ImagingErrorKind::FileIo, "failed to fill whole buffer"));
    done += static_cast<uint64_t>(n);
  }
  return out;
}

std::expected<Bytes, ImagingError> BufferSource::read_range(uint64_t offset, uint64_t length,
                                                            uint64_t cap) const {
  if (auto ok = check_read_range(offset, length, cap, bytes_.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The check above guarantees offset + length <= size, so both iterators stay inside the span.
  return Bytes(bytes_.begin() + static_cast<ptrdiff_t>(offset),
               bytes_.begin() + static_cast<ptrdiff_t>(offset + length));
}

std::expected<Bytes, ImagingError> read_file_range(const FileSource& source, uint64_t offset,
                                                   uint64_t length, uint64_t cap) {
  return source.read_range(offset, length, cap);
}

std::expected<Bytes, ImagingError> read_buffer_range(std::span<const uint8_t> buffer,
                                                     uint64_t offset, uint64_t length,
                                                     uint64_t cap) {
  return BufferSource(buffer).read_range(offset, length, cap);
}

}  // namespace lumivar::imaging::media
