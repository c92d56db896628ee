/*
 * Revokes a Google grant by POSTing its token as a form to "{revoke base}/revoke" and turns the
 * reply into success or a GoogleCalendarError. revoke_google_token returns that outcome,
 * revoke_grant_and_log only logs it, and spawn_grant_revoke runs the logging variant as a pool
 * job. Both callers share send_revoke_request and outcome_of, so the request and the status
 * handling are the same on every path. A timeout is logged with its own short text instead of the
 * transport error.
 */
#include "integrations/google_calendar/revoke.h"

#include <fmt/format.h>

#include "integrations/google_calendar/error_body.h"
#include "integrations/google_calendar/google_request.h"
#include "lib/blocking_pool.h"
#include "lib/logging.h"

namespace lumivar::integrations::google_calendar {
namespace {

// Builds the one revoke request; a nullopt `timeout` leaves the request without its own limit, so
// only the client's limits apply.
std::expected<http_client::HttpResponse, http_client::HttpError> send_revoke_request(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view token, std::optional<std::chrono::milliseconds> timeout) {
  http_client::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.revoke_endpoint_base + "/revoke";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The token is the only form field; no client id, secret or authorization header is attached.
  request.body = form_body({{"token", token}});
  request.timeout = timeout;
  return send_google_request(client, endpoints, std::move(request));
}

// Any status for which is_success() holds counts as revoked, and the body is not read; otherwise
// the body passes through redact_google_error_body before it is put into the Message error.
std::expected<void, GoogleCalendarError> outcome_of(const http_client::HttpResponse& response) {
  if (response.is_success()) return {};
  return std::unexpected(GoogleCalendarError::make(
      GoogleCalendarErrorKind::Message,
      fmt::format("token revoke failed ({}): {}", status_text(response.status),
                  redact_google_error_body(body_text(response)))));
}

}  // namespace

// Gives the label that appears in parentheses in every revoke log line.
std::string_view revoke_reason_text(RevokeReason reason) {
  switch (reason) {
    case RevokeReason::Disconnect:
      return "disconnect";
    case RevokeReason::RejectedConsent:
      return "rejected consent";
  }
  // Reached only by a value outside the two enumerators, for example one cast from an integer,
  // which gets the "disconnect" label.
  return "disconnect";
}

std::expected<void, GoogleCalendarError> revoke_google_token(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view token, std::optional<std::chrono::milliseconds> timeout) {
  auto response = send_revoke_request(client, endpoints, token, timeout);
  // No response at all, so request_failure turns the HTTP error into the calendar error.
  if (!response) return std::unexpected(request_failure(response.error()));
  return outcome_of(*response);
}

void revoke_grant_and_log(const http_client::HttpClient& client,
                          const GoogleCalendarSettings& endpoints, std::string_view token,
                          RevokeReason reason, std::chrono::milliseconds deadline) {
  // The deadline bounds the whole request; libcurl reports its expiry as a time-out.
  auto response = send_revoke_request(client, endpoints, token, deadline);
  // Collects the outcome of either branch so that one logging tail below handles both.
  std::expected<void, GoogleCalendarError> revoked;
  if (!response) {
    // A timeout returns early with "timed out" instead of the request_failure text; other
    // transport errors fall through to the generic warning.
    if (response.error().is_timeout) {
      log::warn(LOG_TARGET, fmt::format("Google grant revoke failed ({}): timed out",
                                        revoke_reason_text(reason)));
      return;
    }
    revoked = std::unexpected(request_failure(response.error()));
  } else {
    revoked = outcome_of(*response);
  }
  if (revoked) {
    log::info(LOG_TARGET, fmt::format("Google grant revoked ({})", revoke_reason_text(reason)));
    return;
  }
  log::warn(LOG_TARGET, fmt::format("Google grant revoke failed ({}): {}",
                                    revoke_reason_text(reason), revoked.error().message()));
}

void spawn_grant_revoke(const GoogleCalendarState& state, lib::BlockingPool& pool,
                        std::string token, RevokeReason reason) {
  // The init-captures copy the client handle and the settings and take the token by move, so the
  // job does not depend on `state` or the caller's string once submit returns.
  pool.submit(
      [client = state.http_client(), endpoints = state.endpoints(), token = std::move(token),
       reason] { revoke_grant_and_log(client, endpoints, token, reason, GRANT_REVOKE_DEADLINE); });
}

}  // namespace lumivar::integrations::google_calendar
