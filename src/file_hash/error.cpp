/*
 * Turns a file-hashing error into the operating system's text plus its error number.
 */
#include "file_hash/error.h"

#include <fmt/format.h>

namespace lumivar::file_hash {

std::string FileHashError::message() const {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace lumivar::file_hash
