// XmpSidecarError: the error of reading or writing an XMP rating sidecar.
#pragma once

#include <cstdint>
#include <string>

namespace lumivar::imaging::edit_bridge {

enum class XmpSidecarErrorKind : uint8_t { ReadFailed = 0, WriteFailed = 1, InvalidRating = 2 };

// Immutable value; intentionally copyable.
struct XmpSidecarError {
  XmpSidecarErrorKind kind = XmpSidecarErrorKind::ReadFailed;
  std::string text;    // ReadFailed, WriteFailed
  int64_t rating = 0;  // InvalidRating

  // "XMP read failed: {}", "XMP write failed: {}",
  // "Invalid XMP rating: {} (must be -1 or 1..=5)".
  std::string message() const;
};

}  // namespace lumivar::imaging::edit_bridge
