#include "integrations/google_calendar/mirror.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "integrations/google_calendar/error_body.h"
#include "integrations/google_calendar/google_request.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

constexpr std::array<std::string_view, 3> SCOPE_MARKERS = {
    "insufficientPermissions", "insufficient_scope", "ACCESS_TOKEN_SCOPE_INSUFFICIENT"};

bool names_missing_scope(const std::optional<std::string>& www_authenticate) {
  if (!www_authenticate) return false;
  const bool printable = std::all_of(www_authenticate->begin(), www_authenticate->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  return printable && www_authenticate->find("insufficient_scope") != std::string::npos;
}

}  // namespace

GoogleCalendarError classify_google_api_error(const http_client::HttpResponse& response,
                                              std::string_view label) {
  const std::string body = body_text(response);
  if (names_missing_scope(response.header("WWW-Authenticate"))) {
    return GoogleCalendarError::make(Kind::InsufficientScope);
  }
  if (response.status == 403) {
    for (const auto marker : SCOPE_MARKERS) {
      if (response.body.find(marker) != std::string::npos) {
        return GoogleCalendarError::make(Kind::InsufficientScope);
      }
    }
  }
  switch (response.status) {
    case 401:
      return GoogleCalendarError::make(Kind::Unauthorized);
    case 404:
    case 410:
      return GoogleCalendarError::make(Kind::NotFound);
    case 409:
      return GoogleCalendarError::make(Kind::Conflict);
    default:
      return GoogleCalendarError::make(
          Kind::Message, fmt::format("{} failed ({}): {}", label, status_text(response.status),
                                     redact_google_error_body(body)));
  }
}

}  // namespace lumivar::integrations::google_calendar
