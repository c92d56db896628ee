// Content digests of files. The SHA-256 of a file's bytes, as 64 lowercase hexadecimal characters,
// identifies content: ingest names photos and their previews by it, the model installer checks
// downloads against pinned digests, the edit bridge matches edited files and gallery publish
// detects later edits. The MD5 of a file as padded standard base64 (24 characters) is the
// Content-MD5 value sent with uploads to presigned URLs.
//
// Every function streams the file once through one fixed heap buffer (1 MiB for SHA-256 and for
// both digests together, 64 KiB for MD5 alone), so memory does not grow with the file. The
// functions block; asynchronous callers hand them to the blocking pool as ordinary jobs. Nothing
// here logs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "file_hash/error.h"

namespace lumivar::file_hash {

// Read buffer of the SHA-256 functions (bytes).
inline constexpr std::size_t SHA256_BUFFER_BYTES = 1'048'576;
// Read buffer of the MD5 function (bytes).
inline constexpr std::size_t MD5_BUFFER_BYTES = 65'536;

// A file opened for reading; owns its descriptor and closes it on destruction. Move-only.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class SourceFile {
 public:
  // Opens `path` read-only. Errors: Open with the operating system's error.
  static std::expected<SourceFile, FileHashError> open(const std::filesystem::path& path);
  // Takes ownership of an open descriptor (-1 means none).
  explicit SourceFile(int fd) : fd_(fd) {}
  ~SourceFile();
  SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Where sha256_open_file copies the bytes it reads.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Writes the whole chunk or fails with the operating system's error.
  virtual std::expected<void, std::error_code> write_all(std::span<const std::byte> chunk) = 0;
};

// A ChunkWriter on a file descriptor it does not own. Short writes are continued and interrupted
// writes retried. Not thread-safe: const methods may run concurrently; mutation needs external
// locking.
class FdChunkWriter : public ChunkWriter {
 public:
  explicit FdChunkWriter(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> write_all(std::span<const std::byte> chunk) override;

 private:
  int fd_;  // owned by the caller, who flushes and closes it
};

// The SHA-256 text (64 lowercase hexadecimal characters) of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 text of the file's bytes. Errors: Open (missing file, no permission), Read.
std::expected<std::string, FileHashError> sha256_file(const std::filesystem::path& path);

// Reads `source` to its end once, hashing every chunk and writing it in full to `writer` before the
// next read: one pass both copies and hashes. The writer is not flushed. `source` is closed on
// every outcome. Errors: Read; Write with the writer's error (no digest is returned then).
std::expected<std::string, FileHashError> sha256_open_file(SourceFile source, ChunkWriter& writer);

// The MD5 of the file's bytes as padded standard base64. Errors: Open, Read.
std::expected<std::string, FileHashError> content_md5_base64(const std::filesystem::path& path);

// Both digests of one file, taken in one read pass. Value type; copyable.
struct FileDigests {
  std::string sha256;  // as sha256_file gives it
  std::string md5;     // as content_md5_base64 gives it
};

// The SHA-256 and the MD5 of the bytes from `source`'s position to its end, read once through the
// 1 MiB buffer; `source` stays open with its position at the end. Errors: Read.
std::expected<FileDigests, FileHashError> sha256_and_md5_open_file(const SourceFile& source);

// The SHA-256 and the MD5 of the file's bytes in one pass. Errors: Open, Read.
std::expected<FileDigests, FileHashError> sha256_and_md5_file(const std::filesystem::path& path);

}  // namespace lumivar::file_hash
