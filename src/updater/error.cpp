/*
 * Builds the readable text of an update error from its kind, with the detail, when there is one,
 * after a colon.
 */
#include "updater/error.h"

namespace lumivar::updater {

std::string UpdateError::message() const {
  std::string text;
  // Each kind has a fixed phrase; a value outside the enumerators leaves the text empty before the
  // detail.
  switch (kind) {
    case UpdateErrorKind::NotConfigured:
      text = "the updater is not configured";
      break;
    case UpdateErrorKind::InvalidPublicKey:
      text = "the update public key is invalid";
      break;
    case UpdateErrorKind::Fetch:
      text = "could not download the update";
      break;
    case UpdateErrorKind::InvalidManifest:
      text = "the update feed is invalid";
      break;
    case UpdateErrorKind::NoPlatform:
      text = "the update feed has no release for this platform";
      break;
    case UpdateErrorKind::InvalidSignature:
      text = "the update signature is invalid";
      break;
    case UpdateErrorKind::KeyMismatch:
      text = "the update was signed with another key";
      break;
    case UpdateErrorKind::SignatureMismatch:
      text = "the update signature does not match";
      break;
    case UpdateErrorKind::NothingDownloaded:
      text = "no verified update has been downloaded";
      break;
    case UpdateErrorKind::Install:
      text = "could not install the update";
      break;
  }
  // SignatureMismatch with detail "file" gives "the update signature does not match: file"; an
  // empty detail adds nothing.
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace lumivar::updater
