// Errors of the engagement lifecycle.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumivar::imaging::finalize {

// The error of the engagement lifecycle operations. No payload; the display text is the kind's
// own text ("invalid_transition", "unknown_engagement", "reset_forbidden", "manifest_error").
enum class LifecycleError : uint8_t {
  InvalidTransition = 0,
  UnknownEngagement = 1,
  ResetForbidden = 2,
  ManifestError = 3,
};

std::string_view lifecycle_error_text(LifecycleError error);

}  // namespace lumivar::imaging::finalize
