// Mobile-session windows: the platform's record, per student of an engagement, of the time window
// in which the student was photographed, with the camera body used and that body's clock offset.
// This module is the one definition of how those windows are requested from the platform and how
// the answer is read; the window refresh command and the copy ingest both fetch through
// fetch_mobile_session_windows. Caching the windows and matching photos belong to the bucketing
// module.
//
// The request goes to the platform API base, a build setting. The caller's headers (the bearer
// token among them) are only ever sent over https; the one exception is plain http to the loopback
// host, which only tests can allow.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::imaging::ingest {

// One window as the platform sends it. Intentionally copyable.
struct MobileSessionWindow {
  std::string student_id;
  std::string window_start;  // RFC 3339 text as received; parsed by the bucketing pass
  std::string window_end;
  std::optional<std::string> window_started_at;  // type-checked, never cached
  std::optional<std::string> window_ended_at;    // type-checked, never cached
  std::optional<std::string> camera_serial;
  double camera_offset_seconds = 0.0;
  std::optional<std::string> camera_offset_id;

  friend bool operator==(const MobileSessionWindow&, const MobileSessionWindow&) = default;
};

// The body of a successful answer. Intentionally copyable.
struct MobileSessionWindowsResponse {
  std::vector<MobileSessionWindow> data;
};

// Reads an answer body strictly: duplicate keys ("duplicate field `data`"), missing required keys
// ("missing field `studentId`"), wrong types and trailing text are errors; unknown keys are
// skipped. Each record is also accepted as an array of its values in field order (the response as
// one element, a window as seven or eight). One bad window fails the whole response. The error is
// the reader's message.
std::expected<MobileSessionWindowsResponse, std::string> decode_mobile_session_windows_response(
    std::string_view body);

// The request URL "{base}/api/photographer/engagements/{id}/mobile-session-windows", or nothing
// when the engagement id is not 1 to 128 ASCII letters, digits, "-" and "_", or when the platform
// API base (trimmed; one trailing "/" dropped) is empty.
std::optional<std::string> mobile_session_windows_url(std::string_view engagement_id);

// The same with an explicit API base instead of the build's.
std::optional<std::string> mobile_session_windows_url_for_base(std::string_view api_base,
                                                               std::string_view engagement_id);

using HttpHeaderPair = std::pair<std::string, std::string>;

// Why a fetch gave no windows. Intentionally copyable.
struct SessionWindowsFetchError {
  enum class Kind : uint8_t {
    NoUrl = 0,   // no URL could be built; nothing was sent
    Failed = 1,  // the request failed; `text` says how
  };
  Kind kind = Kind::Failed;
  // Failed only: "HTTP 500 Internal Server Error: <body>" for a refused request, "decode error"
  // for a success body that does not read, else the HTTP client's one-line description.
  std::string text;
};

// GETs the engagement's windows with the caller's headers appended unchanged. Blocking; safe to
// call from several threads at once. A header name that is no valid token, or a value holding a
// control character other than tab, fails before anything is sent. Nothing is logged or retried.
std::expected<std::vector<MobileSessionWindow>, SessionWindowsFetchError>
fetch_mobile_session_windows(std::string_view engagement_id,
                             const std::vector<HttpHeaderPair>& headers);

// Points every later fetch (and mobile_session_windows_url) at `api_base` instead of the build's
// platform API base, and lets requests go over plain http when the host is the loopback address.
// Nothing restores the build's base but another call with nullopt. Tests only.
void set_platform_api_base_for_testing(std::optional<std::string> api_base);

}  // namespace lumivar::imaging::ingest
