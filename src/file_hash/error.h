// The error of file hashing: the operating-system error of opening, reading or writing a file.
#pragma once

#include <string>
#include <system_error>

namespace lumivar::file_hash {

enum class FileHashErrorKind {
  Open,   // the file could not be opened
  Read,   // a read of the source failed (other than an interrupted read, which is retried)
  Write,  // the writer of a copy-and-hash refused a chunk
};

// Value type; copyable. Immutable; safe to share.
struct FileHashError {
  FileHashErrorKind kind = FileHashErrorKind::Read;
  // The operating-system error; compare with std::errc (no_such_file_or_directory,
  // no_space_on_device).
  std::error_code code;

  // The operating system's text followed by the error number: "No such file or directory (os error
  // 2)".
  std::string message() const;
};

}  // namespace lumivar::file_hash
