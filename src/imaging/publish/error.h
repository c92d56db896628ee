// UploadError: the error of one gallery upload.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace lumivar::imaging::publish {

// Declaration order is the order of the command-error mapping table.
enum class UploadErrorKind : uint8_t {
  Other = 0,               // text
  Cancelled = 1,           // nothing
  ContentMd5Mismatch = 2,  // nothing
  SemaphoreClosed = 3,     // text: the semaphore's error ("semaphore closed")
  Io = 4,                  // io: the operating system's error
  Rejected = 5,            // http_status
  Exhausted = 6,           // attempts, text: the last error's text
};

// Immutable value; intentionally copyable.
struct UploadError {
  UploadErrorKind kind = UploadErrorKind::Other;
  std::string text;
  std::error_code io;
  uint16_t http_status = 0;
  uint32_t attempts = 0;

  static UploadError other(std::string text);
  static UploadError cancelled();
  static UploadError content_md5_mismatch();
  // The semaphore's own error text is "semaphore closed".
  static UploadError semaphore_closed();
  static UploadError from_io(std::error_code ec);
  static UploadError rejected(uint16_t http_status);
  static UploadError exhausted(uint32_t attempts, std::string last_error);

  // The display text: the carried text (Other), "upload cancelled", "source file changed since
  // the upload was presigned (Content-MD5 mismatch)", "upload semaphore closed: {}", the I/O
  // error's own text, "upload rejected with HTTP {}", "upload failed after {} attempts: {}".
  std::string message() const;
};

}  // namespace lumivar::imaging::publish
