/*
 * Gives display text to the lifecycle errors and the cleanup-preflight errors. Each
 * CleanupPreflightError factory sets the kind and only the payload that belongs to it, and
 * message() reads the payload that matches the kind. debug_list renders path lists as bracketed,
 * comma-separated quoted items for the two refusal messages.
 */
#include "imaging/finalize/error.h"

#include <fmt/format.h>

#include "text/quoted_text.h"

namespace lumivar::imaging::finalize {

std::string_view lifecycle_error_text(LifecycleError error) {
  switch (error) {
    case LifecycleError::InvalidTransition:
      return "invalid_transition";
    case LifecycleError::UnknownEngagement:
      return "unknown_engagement";
    case LifecycleError::ResetForbidden:
      return "reset_forbidden";
    case LifecycleError::ManifestError:
      return "manifest_error";
  }
  // Reached only for a value outside the four enumerators, such as one cast from another integer;
  // it falls back to the manifest error text.
  return "manifest_error";
}

CleanupPreflightError CleanupPreflightError::source_unmounted(std::vector<std::string> paths) {
  CleanupPreflightError e;
  e.kind = CleanupPreflightErrorKind::SourceUnmounted;
  e.paths = std::move(paths);
  return e;
}

CleanupPreflightError CleanupPreflightError::trash_not_recoverable(std::vector<std::string> paths) {
  CleanupPreflightError e;
  e.kind = CleanupPreflightErrorKind::TrashNotRecoverable;
  e.paths = std::move(paths);
  return e;
}

CleanupPreflightError CleanupPreflightError::from(cache::manifest::ManifestError error) {
  CleanupPreflightError e;
  e.kind = CleanupPreflightErrorKind::Manifest;
  e.manifest = std::move(error);
  return e;
}

CleanupPreflightError CleanupPreflightError::from(ImagingError error) {
  CleanupPreflightError e;
  e.kind = CleanupPreflightErrorKind::Imaging;
  e.imaging = std::move(error);
  return e;
}

std::string CleanupPreflightError::message() const {
  switch (kind) {
    case CleanupPreflightErrorKind::SourceUnmounted:
      return fmt::format("cannot trash originals: source volume(s) unmounted: {}", debug_list(paths));
    case CleanupPreflightErrorKind::TrashNotRecoverable:
      return fmt::format(
          "cannot trash originals: {} live on a volume with no recoverable Trash — delete them "
          "manually or move them to an internal drive first",
          debug_list(paths));
    case CleanupPreflightErrorKind::Manifest:
      // An absent payload gives empty text instead of dereferencing an empty optional; a
      // default-constructed value with its kind changed would end up here.
      return manifest ? manifest->message() : std::string();
    case CleanupPreflightErrorKind::Imaging:
      return imaging ? imaging->message() : std::string();
  }
  return {};
}

// Two items give [x, y], each item written as quoted_text renders it; an empty vector gives "[]".
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted_text(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace lumivar::imaging::finalize
