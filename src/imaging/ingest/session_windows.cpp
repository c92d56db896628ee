/*
 * Fetches the mobile session windows of one engagement from the platform API and decodes them. The
 * URL is built from the API base and a checked engagement id; the base is the build setting, or a
 * test override that also permits plain http to a loopback URL. Because the caller's headers carry
 * a bearer token, both headers and destination are checked before anything is sent. The JSON body
 * is accepted as an object with named fields or in a compact array form. Every fetch problem comes
 * back as a SessionWindowsFetchError whose text is built by the HTTP client's error describer.
 */
#include "imaging/ingest/session_windows.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "build_settings.h"
#include "http_client/http_client.h"
#include "http_client/loopback.h"
#include "json/strict_json.h"
#include "text/white_space.h"

namespace lumivar::imaging::ingest {
namespace {

using json::Json;

constexpr size_t kMaxEngagementIdBytes = 128;

// Guarded by base_override_mutex(): set only by the test seam, and it also lets plain http reach
// the loopback host.
std::mutex& base_override_mutex() {
  static std::mutex m;
  return m;
}
// Guarded by base_override_mutex().
std::optional<std::string>& base_override() {
  static std::optional<std::string> base;
  return base;
}

// The id is put into the URL path unescaped, so only ASCII letters, digits, '-' and '_' are
// allowed, and it can add neither a path segment nor a query. An empty id, or one longer than 128
// bytes, is refused.
bool is_valid_engagement_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxEngagementIdBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ApiBase {
  std::string base;
  bool allow_loopback_http = false;
};

ApiBase current_api_base() {
  std::lock_guard lock(base_override_mutex());
  // An override always allows loopback http; the build-time base never does.
  if (base_override()) return {*base_override(), true};
  return {LUMIVAR_PLATFORM_API_BASE, false};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The caller's headers carry the bearer token: they go only over https, or over plain http to a
// loopback test URL when the test seam allows it. Gives the URL to send, or nothing.
std::optional<std::string> allowed_destination(const std::string& url, bool allow_loopback_http) {
  const std::string lower = ascii_lower(std::string_view(url).substr(0, std::min<size_t>(url.size(), 8)));
  if (lower.starts_with("https://")) return url;
  if (!allow_loopback_http) return std::nullopt;
  // Without https, the URL goes out only if the loopback admission returns one, and then in the
  // form it returns.
  return http_client::admit_loopback_test_url(url);
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // HTTP header names must be tokens: letters, digits and these symbols.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header(const HttpHeaderPair& header) {
  const auto& [name, value] = header;
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (const unsigned char c : value) {
    // Control bytes other than tab, and DEL, are refused in values, so CR or LF cannot end a
    // header early. Bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

SessionWindowsFetchError fetch_failed(std::string text) {
  return SessionWindowsFetchError{SessionWindowsFetchError::Kind::Failed, std::move(text)};
}

using Decoded = std::expected<void, std::string>;

Decoded read_required_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string").message);
  out = v.get<std::string>();
  return {};
}

Decoded read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string").message);
  out = v.get<std::string>();
  return {};
}

Decoded read_number(const Json& v, double& out) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64").message);
  out = v.get<double>();
  return {};
}

constexpr const char* kWindowExpecting = "struct MobileSessionWindow";
constexpr size_t kWindowFields = 8;

std::expected<MobileSessionWindow, std::string> decode_window(const Json& v) {
  MobileSessionWindow w;
  if (v.is_array()) {
    // Only the last field may be left off.
    if (v.size() < kWindowFields - 1 || v.size() > kWindowFields) {
      // For example, a 6-element array fails as "invalid length 6, expected struct
      // MobileSessionWindow with 8 elements".
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         v.size(), kWindowExpecting, kWindowFields));
    }
    // Each read runs only while the previous one succeeded, so the first bad element's message is
    // returned. A 7-element array leaves camera_offset_id untouched.
    Decoded r = read_required_text(v[0], w.student_id);
    if (r) r = read_required_text(v[1], w.window_start);
    if (r) r = read_required_text(v[2], w.window_end);
    if (r) r = read_optional_text(v[3], w.window_started_at);
    if (r) r = read_optional_text(v[4], w.window_ended_at);
    if (r) r = read_optional_text(v[5], w.camera_serial);
    if (r) r = read_number(v[6], w.camera_offset_seconds);
    if (r && v.size() == kWindowFields) r = read_optional_text(v[7], w.camera_offset_id);
    if (!r) return std::unexpected(r.error());
    return w;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, kWindowExpecting).message);

  // Types first, in field order, then the missing required fields.
  const auto field = [&](const char* key) -> const Json* {
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  // Keys other than these eight are ignored. An absent optional field is left as it was, and a
  // JSON null clears it.
  const Json* student = field("studentId");
  const Json* start = field("windowStart");
  const Json* end = field("windowEnd");
  const Json* offset = field("cameraOffsetSeconds");
  Decoded r;
  if (r && student) r = read_required_text(*student, w.student_id);
  if (r && start) r = read_required_text(*start, w.window_start);
  if (r && end) r = read_required_text(*end, w.window_end);
  if (r && field("windowStartedAt"))
    r = read_optional_text(*field("windowStartedAt"), w.window_started_at);
  if (r && field("windowEndedAt"))
    r = read_optional_text(*field("windowEndedAt"), w.window_ended_at);
  if (r && field("cameraSerial")) r = read_optional_text(*field("cameraSerial"), w.camera_serial);
  if (r && offset) r = read_number(*offset, w.camera_offset_seconds);
  if (r && field("cameraOffsetId"))
    r = read_optional_text(*field("cameraOffsetId"), w.camera_offset_id);
  if (!r) return std::unexpected(r.error());
  // A missing field is reported only after every present field had the right type, checked in this
  // fixed order.
  if (!student) return std::unexpected("missing field `studentId`");
  if (!start) return std::unexpected("missing field `windowStart`");
  if (!end) return std::unexpected("missing field `windowEnd`");
  if (!offset) return std::unexpected("missing field `cameraOffsetSeconds`");
  return w;
}

std::expected<std::vector<MobileSessionWindow>, std::string> decode_window_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence").message);
  std::vector<MobileSessionWindow> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto w = decode_window(item);
    // The first window that fails to decode fails the whole list, with that window's message.
    if (!w) return std::unexpected(std::move(w.error()));
    out.push_back(std::move(*w));
  }
  return out;
}

}  // namespace

std::expected<MobileSessionWindowsResponse, std::string> decode_mobile_session_windows_response(
    std::string_view body) {
  // Parsing is strict: a body that is not valid JSON fails with the parser's message before its
  // shape is checked.
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  const Json& root = *parsed;
  constexpr const char* kExpecting = "struct MobileSessionWindowsResponse";

  const Json* data = nullptr;
  // The list is either the single element of a one-element array, or the value of the "data" key
  // of an object whose other keys are ignored.
  if (root.is_array()) {
    if (root.size() != 1) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with 1 element", root.size(), kExpecting));
    }
    data = &root[0];
  } else if (root.is_object()) {
    const auto it = root.find("data");
    if (it == root.end()) return std::unexpected("missing field `data`");
    data = &*it;
  } else {
    return std::unexpected(json::invalid_type(root, kExpecting).message);
  }
  auto windows = decode_window_list(*data);
  if (!windows) return std::unexpected(std::move(windows.error()));
  return MobileSessionWindowsResponse{std::move(*windows)};
}

std::optional<std::string> mobile_session_windows_url_for_base(std::string_view api_base,
                                                               std::string_view engagement_id) {
  if (!is_valid_engagement_id(engagement_id)) return std::nullopt;
  // Surrounding Unicode white space is trimmed and one trailing slash dropped. With id "e1", base
  // "B/ " gives "B/api/photographer/engagements/e1/mobile-session-windows".
  std::string_view base = text::trim_unicode_white_space(api_base);
  // A blank base, like an invalid id, yields no URL, which the fetch reports as NoUrl.
  if (base.empty()) return std::nullopt;
  if (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/api/photographer/engagements/{}/mobile-session-windows", base,
                     engagement_id);
}

std::optional<std::string> mobile_session_windows_url(std::string_view engagement_id) {
  return mobile_session_windows_url_for_base(current_api_base().base, engagement_id);
}

std::expected<std::vector<MobileSessionWindow>, SessionWindowsFetchError>
fetch_mobile_session_windows(std::string_view engagement_id,
                             const std::vector<HttpHeaderPair>& headers) {
  // The override is read once under the lock, so the base and the loopback permission come from
  // the same setting even if the test seam changes it meanwhile.
  const ApiBase api = current_api_base();
  auto url = mobile_session_windows_url_for_base(api.base, engagement_id);
  if (!url)
    return std::unexpected(SessionWindowsFetchError{SessionWindowsFetchError::Kind::NoUrl, {}});

  http_client::HttpRequest request;
  request.method = "GET";
  request.url = *url;
  const bool headers_valid = std::all_of(headers.begin(), headers.end(), is_valid_header);
  const auto destination = allowed_destination(*url, api.allow_loopback_http);
  // Bad headers or a refused destination stop the request before sending, and both are reported as
  // a builder error. The URL is attached only when the headers were valid.
  if (!headers_valid || !destination) {
    http_client::HttpError refused;
    refused.category = http_client::HttpErrorCategory::Builder;
    if (headers_valid) refused.url = *url;
    return std::unexpected(fetch_failed(http_client::describe_http_error(refused)));
  }
  // The URL sent is the one the destination check returned.
  request.url = *destination;
  request.headers = headers;

  auto response = http_client::default_client().send(request);
  if (!response)
    return std::unexpected(fetch_failed(http_client::describe_http_error(response.error())));
  // A non-success status keeps its code, reason phrase and body in the failure text, the body made
  // valid UTF-8.
  if (!response->is_success()) {
    return std::unexpected(fetch_failed(fmt::format(
        "HTTP {} {}: {}", response->status, http_client::status_reason_phrase(response->status),
        json::to_valid_utf8(response->body))));
  }
  auto decoded = decode_mobile_session_windows_response(response->body);
  if (!decoded) {
    // The reader's own message stays out of the failure text.
    http_client::HttpError undecodable;
    undecodable.category = http_client::HttpErrorCategory::Decode;
    return std::unexpected(fetch_failed(http_client::describe_http_error(undecodable)));
  }
  // Only the list is returned; the response wrapper is dropped.
  return std::move(decoded->data);
}

// Passing nullopt restores the build-time base, and with it the https-only rule.
void set_platform_api_base_for_testing(std::optional<std::string> api_base) {
  std::lock_guard lock(base_override_mutex());
  base_override() = std::move(api_base);
}

}  // namespace lumivar::imaging::ingest
