#include "imaging/finalize/error.h"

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
  return "manifest_error";
}

}  // namespace lumivar::imaging::finalize
