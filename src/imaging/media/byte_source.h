// Bounded reads from a RAW container or an EXIF block. Every read names its length and a cap; the
// range is checked against the cap and the source's length before anything is allocated, so a
// damaged or hostile file can never make a reader allocate more than the cap of that read.
// A source is either an open file (length taken when it was opened) or a borrowed byte buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "imaging/error.h"

namespace lumivar::imaging::media {

using Bytes = std::vector<uint8_t>;

// Refuses a read of `length` bytes at `offset` with `cap` against a source of `total` bytes, as a
// RawDecode error: "read of {} bytes exceeds the {} cap", "read range overflows" or "read of {}
// bytes at {} runs past the end of the file ({})".
std::expected<void, ImagingError> check_read_range(uint64_t offset, uint64_t length, uint64_t cap,
                                                   uint64_t total);

// A seekable source of bytes with a fixed length.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t length() const = 0;
  // Exactly `length` bytes at `offset`, after check_read_range; an I/O failure is FileIo.
  virtual std::expected<Bytes, ImagingError> read_range(uint64_t offset, uint64_t length,
                                                        uint64_t cap) const = 0;
};

// An open file. Reads use positioned reads, so one FileSource may serve several readers at once.
// Immutable; safe to share.
class FileSource final : public ByteSource {
 public:
  // Opens the file and takes its length; a failure is FileIo with the operating system's error.
  static std::expected<std::unique_ptr<FileSource>, ImagingError> open(
      const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t length() const override { return length_; }
  std::expected<Bytes, ImagingError> read_range(uint64_t offset, uint64_t length,
                                                uint64_t cap) const override;

 private:
  FileSource(int fd, uint64_t length) : fd_(fd), length_(length) {}
  int fd_;
  uint64_t length_;
};

// A borrowed buffer; the buffer's owner keeps it alive and unchanged while the source is used.
// Immutable; safe to share.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t length() const override { return bytes_.size(); }
  std::expected<Bytes, ImagingError> read_range(uint64_t offset, uint64_t length,
                                                uint64_t cap) const override;

 private:
  std::span<const uint8_t> bytes_;  // owned by the caller
};

// The two reads by name.
std::expected<Bytes, ImagingError> read_file_range(const FileSource& source, uint64_t offset,
                                                   uint64_t length, uint64_t cap);
std::expected<Bytes, ImagingError> read_buffer_range(std::span<const uint8_t> buffer,
                                                     uint64_t offset, uint64_t length,
                                                     uint64_t cap);

}  // namespace lumivar::imaging::media
