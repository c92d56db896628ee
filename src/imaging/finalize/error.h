// Errors of the engagement lifecycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/error.h"
#include "imaging/error.h"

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

// Declaration order is the order of the command-error mapping table.
enum class CleanupPreflightErrorKind : uint8_t {
  SourceUnmounted = 0,      // paths
  TrashNotRecoverable = 1,  // paths
  Manifest = 2,             // manifest
  Imaging = 3,              // imaging
};

// Refusal and failure of the rejected-photo cleanup.
// Immutable value; intentionally copyable.
struct CleanupPreflightError {
  CleanupPreflightErrorKind kind = CleanupPreflightErrorKind::SourceUnmounted;
  std::vector<std::string> paths;
  std::optional<cache::manifest::ManifestError> manifest;
  std::optional<ImagingError> imaging;

  static CleanupPreflightError source_unmounted(std::vector<std::string> paths);
  static CleanupPreflightError trash_not_recoverable(std::vector<std::string> paths);
  static CleanupPreflightError from(cache::manifest::ManifestError error);
  static CleanupPreflightError from(ImagingError error);

  // "cannot trash originals: source volume(s) unmounted: {}", "cannot trash originals: {} live
  // on a volume with no recoverable Trash — delete them manually or move them to an internal
  // drive first" (the list as ["a", "b"]), or the wrapped error's own text.
  std::string message() const;
};

// A list of texts in debug form: ["a", "b\\c"], each as text::quoted_text writes it.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace lumivar::imaging::finalize
