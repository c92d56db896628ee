/*
 * Formats the error's text or rating according to its kind.
 */
#include "imaging/edit_bridge/error.h"

#include <fmt/format.h>

namespace lumivar::imaging::edit_bridge {

std::string XmpSidecarError::message() const {
  switch (kind) {
    case XmpSidecarErrorKind::ReadFailed:
      return fmt::format("XMP read failed: {}", text);
    case XmpSidecarErrorKind::WriteFailed:
      return fmt::format("XMP write failed: {}", text);
    case XmpSidecarErrorKind::InvalidRating:
      return fmt::format("Invalid XMP rating: {} (must be -1 or 1..=5)", rating);
  }
  // A kind outside the three enumerators yields the bare text.
  return text;
}

}  // namespace lumivar::imaging::edit_bridge
