// Errors of the updater: reading the configured key, fetching and reading the update feed,
// checking the signature of a release, and installing it.
#pragma once

#include <string>

namespace lumivar::updater {

enum class UpdateErrorKind {
  NotConfigured,      // no endpoint or no public key was built in
  InvalidPublicKey,   // the configured key is not a minisign Ed25519 public key
  Fetch,              // the feed or the release could not be downloaded
  InvalidManifest,    // latest.json is not a valid update feed
  NoPlatform,         // the feed has no release for this platform
  InvalidSignature,   // the signature text is malformed or uses an unknown algorithm
  KeyMismatch,        // the release was signed with another key
  SignatureMismatch,  // the signature does not match the release or its trusted comment
  NothingDownloaded,  // install was asked before a verified download
  Install,            // the verified release could not be written in place
};

// Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Fetch;
  std::string detail;  // context: the failing URL without its query, the system's text, ...
  std::string message() const;
};

}  // namespace lumivar::updater
