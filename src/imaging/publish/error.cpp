/*
 * Builds UploadError values through one factory per kind; each factory sets only the fields its
 * kind reads and leaves the rest at their defaults. message() then turns a value into its display
 * text according to its kind.
 */
#include "imaging/publish/error.h"

#include <fmt/format.h>

#include "imaging/error.h"

namespace lumivar::imaging::publish {

UploadError UploadError::other(std::string text) {
  UploadError e;
  e.kind = UploadErrorKind::Other;
  e.text = std::move(text);
  return e;
}

UploadError UploadError::cancelled() {
  UploadError e;
  e.kind = UploadErrorKind::Cancelled;
  return e;
}

UploadError UploadError::content_md5_mismatch() {
  UploadError e;
  e.kind = UploadErrorKind::ContentMd5Mismatch;
  return e;
}

UploadError UploadError::semaphore_closed() {
  UploadError e;
  e.kind = UploadErrorKind::SemaphoreClosed;
  // The text is fixed here, so message() reads "upload semaphore closed: semaphore closed".
  e.text = "semaphore closed";
  return e;
}

UploadError UploadError::from_io(std::error_code ec) {
  UploadError e;
  e.kind = UploadErrorKind::Io;
  e.io = ec;
  return e;
}

UploadError UploadError::rejected(uint16_t http_status) {
  UploadError e;
  e.kind = UploadErrorKind::Rejected;
  e.http_status = http_status;
  return e;
}

UploadError UploadError::exhausted(uint32_t attempts, std::string last_error) {
  UploadError e;
  e.kind = UploadErrorKind::Exhausted;
  e.attempts = attempts;
  e.text = std::move(last_error);
  return e;
}

std::string UploadError::message() const {
  switch (kind) {
    case UploadErrorKind::Other:
      return text;
    case UploadErrorKind::Cancelled:
      return "upload cancelled";
    case UploadErrorKind::ContentMd5Mismatch:
      return "source file changed since the upload was presigned (Content-MD5 mismatch)";
    case UploadErrorKind::SemaphoreClosed:
      return fmt::format("upload semaphore closed: {}", text);
    case UploadErrorKind::Io:
      // Io carries no text of its own; its message is the operating system's description of the
      // stored code.
      return os_error_text(io);
    case UploadErrorKind::Rejected:
      return fmt::format("upload rejected with HTTP {}", http_status);
    case UploadErrorKind::Exhausted:
      return fmt::format("upload failed after {} attempts: {}", attempts, text);
  }
  // This is reached only when kind holds a value outside the enumerators, for example one cast
  // from a raw byte; the carried text is then returned.
  return text;
}

}  // namespace lumivar::imaging::publish
