/*
 * Fetches the update feed, reads the entry for this build's platform, compares its version with
 * the running one, downloads and verifies the offered release, and writes it over the program
 * file. Updater keeps two pieces of state under one mutex: offered_, set by a check that found a
 * newer version, and verified_, set only after the downloaded bytes pass verify_minisign. install
 * reads only verified_ and clears both on success, so each install needs a fresh download.
 * check_locked lets download run a check while it already holds the lock. Every transfer goes
 * through the injected FetchFn, and curl_fetch backs both factory functions.
 */
#include "updater/updater.h"

#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "http_client/loopback.h"
#include "json/strict_json.h"

namespace lumivar::updater {
namespace {

// Releases are program files; anything larger is not one of ours.
constexpr std::size_t MAX_DOWNLOAD_BYTES = 1024u * 1024u * 1024u;
// Seconds allowed to establish a connection. No total transfer limit is set; a slow transfer ends
// only by the low-speed rule below.
constexpr long CONNECT_TIMEOUT_S = 10;
// With CURLOPT_LOW_SPEED_LIMIT at 1 byte per second, a transfer that stays below that rate for
// this many seconds is aborted.
constexpr long LOW_SPEED_TIME_S = 60;

UpdateError error(UpdateErrorKind kind, std::string detail = {}) {
  return UpdateError{kind, std::move(detail)};
}

// Cuts the URL at the first '?' or '#' so that error texts carry no query string or fragment; with
// neither present, find_first_of returns npos and the whole URL is kept.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// A parsed version: exactly three numeric core parts, plus the pre-release text that followed '-'.
struct Version {
  std::vector<uint64_t> core;
  std::string pre;  // empty: a release
};

// Drops an optional leading 'v' and any build metadata after '+', then splits off a pre-release at
// the first '-'. For example, "v1.2.3-rc.1+build" gives core {1,2,3} and pre "rc.1". A trailing
// '-' with nothing after it, any part that is not a full decimal, or a count of parts other than
// three yields nullopt.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) text = text.substr(0, plus);
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Rejects an empty part (as in "1..2" or a trailing dot), digits followed by other characters,
    // and values too large for uint64_t, which from_chars reports as result_out_of_range.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

// Pre-release order of semantic versioning: numeric identifiers compare as numbers and sort
// below alphanumeric ones; a shorter list of equal identifiers is lower.
int compare_pre(std::string_view a, std::string_view b) {
  // Returns the identifier before the next dot and advances s past it; the last identifier leaves
  // s empty.
  auto next = [](std::string_view& s) {
    const auto dot = s.find('.');
    auto part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
  };
  // True only when the whole identifier is decimal digits that fit in uint64_t.
  auto numeric = [](std::string_view s, uint64_t& n) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  // When one list runs out while every earlier identifier matched, that side is lower, so "alpha"
  // < "alpha.1". Numeric parts compare as numbers, so "rc.2" < "rc.10".
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    const auto x = next(a), y = next(b);
    uint64_t nx = 0, ny = 0;
    const bool xn = numeric(x, nx), yn = numeric(y, ny);
    if (xn && yn) {
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier sorts below an alphanumeric one, so "1" < "alpha".
      return xn ? -1 : 1;
    } else if (x != y) {
      // Two alphanumeric identifiers compare byte by byte, so "alpha" < "beta".
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

// libcurl write callback. It appends each chunk to the std::string passed as CURLOPT_WRITEDATA.
// Returning anything other than size*count makes libcurl stop with a write error, and curl_fetch
// returns that error as a failure. This caps a body at MAX_DOWNLOAD_BYTES.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  const size_t n = size * count;
  if (body->size() + n > MAX_DOWNLOAD_BYTES) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

std::expected<std::string, std::string> curl_fetch(const std::string& url,
                                                   bool allow_loopback_http) {
  std::string target = url;
  if (!url.starts_with("https://")) {
    auto admitted = allow_loopback_http ? http_client::admit_loopback_test_url(url) : std::nullopt;
    if (!admitted) return std::unexpected("only https URLs are fetched: " + without_query(url));
    target = std::move(*admitted);
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("could not start a transfer"));
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR,
                   allow_loopback_http ? "http,https" : "https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_S);
  // Stops libcurl from using signals for its timeouts, which matters when transfers run off the
  // main thread.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK)
    return std::unexpected(std::string(curl_easy_strerror(rc)) + ": " + without_query(url));
  long status = 0;
  // Only 200 counts as success. Because redirects are followed, this is the status of the last
  // response.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return std::unexpected("HTTP status " + std::to_string(status) + ": " + without_query(url));
  return body;
}

// Writes the bytes to "<target>.update.tmp" beside the target, sets mode 0755, fsyncs, then
// renames the file over the target. A rename within one POSIX file system replaces the target
// atomically, so the program file is always either the old one or the new one. Every failure path
// removes the temporary file.
std::expected<void, UpdateError> write_in_place(const std::filesystem::path& target,
                                                const std::string& bytes) {
  const std::filesystem::path temp = target.string() + ".update.tmp";
  auto fail = [&](std::string what) {
    ::unlink(temp.c_str());
    return std::unexpected(error(UpdateErrorKind::Install, std::move(what)));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail("cannot create the new program file");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A zero or negative return ends the attempt; a partial write continues from where the last
    // one stopped.
    if (n <= 0) {
      ::close(fd);
      return fail("cannot write the new program file");
    }
    written += static_cast<std::size_t>(n);
  }
  // fchmod is needed because the mode given to open is masked by the umask, and it is ignored when
  // the temporary file already existed.
  const bool synced = ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return fail("cannot flush the new program file");
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail("cannot move the new program file into place");
  return {};
}

}  // namespace

// Validates in order: strict JSON, a top-level object, a string version, optional string notes and
// pub_date (absent becomes empty), an object platforms, then the platform's entry with string url
// and signature. A missing platform entry gives NoPlatform rather than InvalidManifest, which lets
// a caller tell a feed that lacks this build apart from a broken feed.
std::expected<UpdateManifest, UpdateError> parse_update_manifest(std::string_view json_text,
                                                                 std::string_view platform) {
  auto bad = [](std::string d) {
    return std::unexpected(error(UpdateErrorKind::InvalidManifest, std::move(d)));
  };
  auto doc = json::parse_strict(json_text);
  if (!doc) return bad(doc.error().message);
  if (!doc->is_object()) return bad("not an object");
  UpdateManifest m;
  auto version = json::required_string(*doc, "version");
  if (!version) return bad(version.error().message);
  m.version = *version;
  auto notes = json::optional_string(*doc, "notes");
  if (!notes) return bad(notes.error().message);
  m.notes = notes->value_or("");
  auto date = json::optional_string(*doc, "pub_date");
  if (!date) return bad(date.error().message);
  m.pub_date = date->value_or("");
  auto platforms = json::required_field(*doc, "platforms");
  if (!platforms) return bad(platforms.error().message);
  if (!(*platforms)->is_object()) return bad("`platforms` is not an object");
  const auto entry = (*platforms)->find(std::string(platform));
  if (entry == (*platforms)->end())
    return std::unexpected(error(UpdateErrorKind::NoPlatform, std::string(platform)));
  if (!entry->is_object()) return bad("the platform entry is not an object");
  auto url = json::required_string(*entry, "url");
  if (!url) return bad(url.error().message);
  auto signature = json::required_string(*entry, "signature");
  if (!signature) return bad(signature.error().message);
  m.url = *url;
  m.signature = *signature;
  return m;
}

// Core parts compare lexicographically as vectors of numbers, so 1.10.0 > 1.9.2. With equal cores,
// a release beats a pre-release, two releases are equal and so not newer, and otherwise
// compare_pre decides.
bool is_newer_version(std::string_view current, std::string_view candidate) {
  const auto a = parse_version(current);
  const auto b = parse_version(candidate);
  if (!a || !b) return false;
  if (a->core != b->core) return b->core > a->core;
  // Example: with current "1.0.0-rc.1" and candidate "1.0.0", b->pre is empty and a->pre is not,
  // so the result is true; with the roles swapped it is false.
  if (a->pre.empty() || b->pre.empty()) return b->pre.empty() && !a->pre.empty();
  return compare_pre(a->pre, b->pre) < 0;
}

FetchFn make_https_fetch() {
  return [](const std::string& url) { return curl_fetch(url, false); };
}

FetchFn make_loopback_fetch_for_testing() {
  return [](const std::string& url) { return curl_fetch(url, true); };
}

Updater::Updater(UpdaterOptions options, FetchFn fetch)
    : options_(std::move(options)), fetch_(std::move(fetch)) {}

std::expected<std::optional<UpdateManifest>, UpdateError> Updater::check() {
  std::scoped_lock lock(mutex_);
  return check_locked();
}

// Needs both an endpoint and a public key. The previous offer and any verified bytes are cleared
// only after a manifest parses, so a check that finds nothing newer also cancels a pending
// install. A failed fetch or parse leaves both unchanged.
std::expected<std::optional<UpdateManifest>, UpdateError> Updater::check_locked() {
  if (options_.endpoint.empty() || options_.public_key.empty()) {
    return std::unexpected(error(UpdateErrorKind::NotConfigured));
  }
  auto body = fetch_(options_.endpoint);
  if (!body) return std::unexpected(error(UpdateErrorKind::Fetch, body.error()));
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return std::unexpected(manifest.error());
  offered_.reset();
  verified_.reset();
  if (!is_newer_version(options_.current_version, manifest->version))
    return std::optional<UpdateManifest>();
  offered_ = *manifest;
  return offered_;
}

// Reuses the stored offer when there is one and checks otherwise, so a feed changed since the last
// check is not seen here. The key is parsed on every call. verified_ is replaced only after the
// signature verifies, so a failed download leaves any earlier verified_ in place.
std::expected<void, UpdateError> Updater::download() {
  std::scoped_lock lock(mutex_);
  if (!offered_) {
    auto checked = check_locked();
    if (!checked) return std::unexpected(checked.error());
    if (!*checked)
      return std::unexpected(
          error(UpdateErrorKind::NothingDownloaded, "no newer release is offered"));
  }
  auto key = parse_public_key(options_.public_key);
  if (!key) return std::unexpected(key.error());
  auto bytes = fetch_(offered_->url);
  if (!bytes) return std::unexpected(error(UpdateErrorKind::Fetch, bytes.error()));
  // Views the string's chars as bytes for verification, without copying them.
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes->data()),
                                      bytes->size());
  if (auto ok = verify_minisign(*key, offered_->signature, data); !ok)
    return std::unexpected(ok.error());
  // The verified bytes are kept for install, so nothing is fetched again between verifying and
  // writing.
  verified_ = std::move(*bytes);
  return {};
}

// If the write fails, offered_ and verified_ stay set, so install can be retried without another
// download.
std::expected<void, UpdateError> Updater::install() {
  std::scoped_lock lock(mutex_);
  if (!verified_) return std::unexpected(error(UpdateErrorKind::NothingDownloaded));
  auto written = write_in_place(options_.install_target, *verified_);
  if (!written) return written;
  verified_.reset();
  offered_.reset();
  return {};
}

// Each step takes the lock on its own, so another call on the same Updater can run between
// download and install.
std::expected<void, UpdateError> Updater::download_and_install() {
  if (auto d = download(); !d) return d;
  return install();
}

}  // namespace lumivar::updater
