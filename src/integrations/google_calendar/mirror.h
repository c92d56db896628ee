// The calendar integration's writes to Google Calendar: the classification of a refused answer
// shared by the product-calendar creation and the shoot-day mirror.
#pragma once

#include <string_view>

#include "http_client/http_client.h"
#include "integrations/google_calendar/error.h"

namespace lumivar::integrations::google_calendar {

// The error of an answer whose status is outside 200 to 299, for the operation `label` ("calendar
// create", "shoot day event update", ...). In this order: InsufficientScope when the first
// WWW-Authenticate value is printable (bytes 32 to 126 and tab) and holds "insufficient_scope",
// or when a 403 body holds "insufficientPermissions", "insufficient_scope" or
// "ACCESS_TOKEN_SCOPE_INSUFFICIENT"; then Unauthorized (401), NotFound (404, 410), Conflict
// (409); else Message "{label} failed ({status}): {redacted body}".
GoogleCalendarError classify_google_api_error(const http_client::HttpResponse& response,
                                              std::string_view label);

}  // namespace lumivar::integrations::google_calendar
