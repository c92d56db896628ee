// The updater: reads the update feed (latest.json at the built-in endpoint), tells whether it
// offers a newer version for this platform, downloads that release, checks its minisign
// signature against the built-in public key, and installs it by replacing the program file. A
// release whose signature does not verify is never installed.
//
// Feed format: {"version": "1.2.3", "notes": "...", "pub_date": "RFC 3339",
//               "platforms": {"linux-x86_64": {"url": "https://...", "signature": "base64"}}}
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/minisign.h"

namespace lumivar::updater {

// The feed's key for this build's platform.
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";

// Immutable; safe to share.
struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature text
};

// Reads latest.json for `platform`. Errors: InvalidManifest (not JSON, a required field missing or
// of the wrong type), NoPlatform.
std::expected<UpdateManifest, UpdateError> parse_update_manifest(
    std::string_view json_text, std::string_view platform = PLATFORM_KEY);

// True iff `candidate` is a higher semantic version than `current` ("1.10.0" > "1.9.2"; a
// pre-release such as "1.0.0-rc.1" is lower than "1.0.0"). Unparsable versions are never newer.
bool is_newer_version(std::string_view current, std::string_view candidate);

// Downloads the body at a URL. Errors: a text naming the failure (no query string in it).
using FetchFn = std::function<std::expected<std::string, std::string>(const std::string& url)>;

// A fetch over HTTPS with libcurl and the system's certificate store; plain http is refused.
FetchFn make_https_fetch();
// As make_https_fetch, but also plain http to a loopback test URL (http_client/loopback.h), for
// tests with a local fake feed.
FetchFn make_loopback_fetch_for_testing();

// Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct UpdaterOptions {
  std::string endpoint;    // URL of latest.json; empty: not configured
  std::string public_key;  // base64 of the minisign public-key text; empty: not configured
  std::string current_version;
  std::filesystem::path install_target;  // the program file that an install replaces
};

// Thread-safe: calls are serialised.
class Updater {
 public:
  Updater(UpdaterOptions options, FetchFn fetch);

  // The offered release when it is newer than the running version, else nothing. Errors:
  // NotConfigured, Fetch, InvalidManifest, NoPlatform.
  std::expected<std::optional<UpdateManifest>, UpdateError> check();

  // Downloads the release found by the last check (checking first when there was none) and
  // verifies its signature; the verified bytes are kept for install. Errors: those of check,
  // NothingDownloaded (no newer release), InvalidPublicKey, Fetch, InvalidSignature,
  // KeyMismatch, SignatureMismatch.
  std::expected<void, UpdateError> download();

  // Writes the verified release over the program file (a sibling temporary file, flushed, then
  // renamed into place, executable). Errors: NothingDownloaded, Install.
  std::expected<void, UpdateError> install();

  std::expected<void, UpdateError> download_and_install();

 private:
  std::expected<std::optional<UpdateManifest>, UpdateError> check_locked();

  const UpdaterOptions options_;
  const FetchFn fetch_;
  std::mutex mutex_;
  std::optional<UpdateManifest> offered_;  // guarded by mutex_
  std::optional<std::string> verified_;    // guarded by mutex_
};

}  // namespace lumivar::updater
