// The error of an HTTP request and its safe text. describe_http_error names the kind of failure,
// the HTTP status when there is one and the URL without its query string and fragment (and without
// user information), so presigned-URL signatures, OAuth codes and tokens never reach a log line or
// a message. Response bodies and request headers are never part of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivar::http_client {

// The stage at which a request failed.
enum class HttpErrorCategory {
  Builder,   // the client or the request could not be built (bad URL, unsupported scheme)
  Request,   // sending the request or receiving the response head failed
  Redirect,  // a redirect could not be followed (bad location, other scheme, too many)
  Status,    // an HTTP error status turned into an error (error_for_status)
  Body,      // reading the response body failed
  Decode,    // decoding the body (for example as JSON) failed
  Upgrade,   // a protocol upgrade failed
};

// Value type; copyable. Immutable; safe to share.
struct HttpError {
  HttpErrorCategory category = HttpErrorCategory::Request;
  bool is_timeout = false;         // a connect, read or total time-out ended the request
  bool is_connect = false;         // the connection could not be established
  bool is_cancelled = false;       // the caller's cancel check or body sink stopped the transfer
  std::optional<std::string> url;  // the request URL, in full; only describe_http_error shows it
  std::optional<int> status;       // Status errors: the HTTP status code
  std::string detail;  // libcurl's text, for the caller's own diagnostics; may hold the URL

  // "timeout", then "connect", then by category: "builder", "request", "network" (redirect,
  // status, upgrade), "body", "decode".
  std::string_view kind_word() const;
};

// "{kind} error", "{kind} error ({status})", "{kind} error for {url}" or
// "{kind} error ({status}) for {url}", with the status as "404 Not Found" and the URL stripped of
// user information, query and fragment.
std::string describe_http_error(const HttpError& error);

// The canonical reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view status_reason_phrase(int status);

// Scheme, host, port and path of `url`; query, fragment and user information removed.
std::string strip_url_secrets(std::string_view url);

}  // namespace lumivar::http_client
