// The one-shot loopback listener of a sign-in: a TCP socket on 127.0.0.1 with a port the
// operating system chooses, to which Google's consent page redirects the browser with the
// authorization code ("http://127.0.0.1:{port}?code=...&state=..."). It accepts exactly one
// connection, reads only its request line (at most 8 KiB, within a time limit), answers every
// request with the same fixed page, and hands back the code only when the request carries the
// attempt's state value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "integrations/google_calendar/error.h"

namespace lumivar::integrations::google_calendar {

// Longest request line read from the browser, line feed included.
inline constexpr size_t MAX_CALLBACK_REQUEST_LINE_BYTES = 8192;
// How long the accepted connection may take to deliver its request line.
inline constexpr std::chrono::milliseconds CALLBACK_READ_TIMEOUT{5000};
// The page the browser shows after the redirect, whatever the request held.
inline constexpr std::string_view CALLBACK_PAGE =
    "<html><body>You can close this window and return to Lumivar.</body></html>";

// A listening socket bound to 127.0.0.1. Move-only; closing it (destruction) makes the port
// accept nothing more.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port of the system's choice and listens. Errors: Message with the
  // operating system's text when the socket cannot be made, bound or its port read.
  static std::expected<LoopbackListener, GoogleCalendarError> bind();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  uint16_t port() const { return port_; }
  // The listening socket's descriptor; valid while this object holds it.
  int fd() const { return fd_; }

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Waits for the browser's redirect and returns the authorization code (percent-decoded; may be
// empty). Polls for a connection every 50 ms until `timeout` has passed (OAuthTimeout); accepts
// exactly one; reads its request line within `read_timeout`; answers with the fixed page once the
// line is read; then checks, in this order, that "state" equals `expected_state` byte for byte
// (StateMismatch), that there is no "error" (ConsentDismissed for "access_denied", else Message
// "Google returned OAuth error: {}" with the value cut down to at most 64 ASCII letters, digits,
// "_" and "-"), and that there is a "code" (Message "OAuth callback missing code parameter").
// Other errors, all Message and answered with nothing: the operating system's text for a failed
// accept or read, the system's time-out text ("Connection timed out") when the line does not
// arrive in time,
// "OAuth callback request line exceeds 8192 bytes", "stream did not contain valid UTF-8",
// "malformed OAuth callback request line". The listener is closed when this returns.
// Blocks; run it on the blocking pool.
std::expected<std::string, GoogleCalendarError> wait_for_oauth_redirect(
    LoopbackListener listener, std::string expected_state, std::chrono::milliseconds timeout,
    std::chrono::milliseconds read_timeout = CALLBACK_READ_TIMEOUT);

// The query parameters of a request line: the second blank-separated word is the target, its
// query is everything after the first "?", split at "&" (empty parts skipped) and each part at
// its first "=", both sides percent-decoded; a later name replaces an earlier one. Errors:
// Message "stream did not contain valid UTF-8", "malformed OAuth callback request line" (fewer
// than two words).
std::expected<std::map<std::string, std::string>, GoogleCalendarError> read_callback_query(
    std::string_view request_line);

// The outcome that a callback's parameters give (the checks listed at wait_for_oauth_redirect).
std::expected<std::string, GoogleCalendarError> callback_outcome(
    const std::map<std::string, std::string>& query, std::string_view expected_state);

}  // namespace lumivar::integrations::google_calendar
