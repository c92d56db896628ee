// The two reads of the Google Calendar API v3: the account's calendar list and the events of one
// calendar within a time window, page after page. Every request goes to the API base followed by
// a "/calendar/v3/" path, with each id and query value percent-encoded, the access token as
// bearer authorisation, through the state's HTTP client under the rules of google_request.h.
// Nothing here retries, caches or logs; an HTTP 401 is reported as Unauthorized for the
// authorised call to handle. Blocking; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/http_client.h"
#include "integrations/google_calendar/api_records.h"
#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/state.h"

namespace lumivar::integrations::google_calendar {

// Most pages read per calendar and call.
inline constexpr size_t MAX_EVENT_PAGES = 40;

// GET "{api base}/calendar/v3/users/me/calendarList" (no paging): the entries in answer order.
// Errors: Transport (no response), Unauthorized (401), Message with describe_http_error's text
// (a 2xx body that cannot be read or decoded: "decode error"), Message "calendar list request
// failed ({status}): {redacted body}" (any other status).
std::expected<std::vector<CalendarListItem>, GoogleCalendarError> fetch_calendar_list(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token);

// Every page of GET "{api base}/calendar/v3/calendars/{id}/events?singleEvents=true&orderBy=
// startTime&timeMin=&timeMax=" (later pages add "&pageToken="), each page filtered and converted
// with filter_calendar_events. timeMin and timeMax are sent as given. Errors, every one
// discarding the events gathered: Transport (no response), Unauthorized (401), Message "events
// request failed ({status}): {redacted body}" (any other status), Message with
// describe_http_error's text (an unreadable or undecodable page), Message "events request returned
// more than 40 pages; narrow the date range" (the 40th page names a further page; no 41st request
// is sent). Calendar ids in a Transport or describe_http_error text are replaced by
// "<calendar-id>".
std::expected<std::vector<GoogleCalendarEvent>, GoogleCalendarError> fetch_calendar_events(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view account_id, std::string_view calendar_id,
    std::string_view time_min, std::string_view time_max);

}  // namespace lumivar::integrations::google_calendar
