/*
 * Calls the Google Calendar API for the account's calendar list and for one calendar's events
 * within a time window. Both build a bearer-token GET and send it with send_google_request. They
 * map a transport failure through request_failure, 401 to Unauthorized, and other non-success
 * statuses to Message with the status and a redacted body. A body that does not decode maps to
 * decode_failure. Events follow the page token from page to page, filter each page, and give up
 * once MAX_EVENT_PAGES pages have been requested.
 */
#include "integrations/google_calendar/api.h"

#include <fmt/format.h>

#include "error_redaction/error_redaction.h"
#include "integrations/google_calendar/error_body.h"
#include "integrations/google_calendar/google_request.h"
#include "integrations/google_calendar/percent_encoding.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

http_client::HttpRequest api_get(std::string url, std::string_view access_token) {
  http_client::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  // The token travels only in the Authorization header, never in the URL.
  request.headers = {{"Authorization", bearer(access_token)}};
  return request;
}

// The error with every calendar id in its text replaced.
GoogleCalendarError without_calendar_ids(GoogleCalendarError error) {
  // This applies error_redaction::redact_calendar_ids_in_url to the error's text, which is used on
  // the events path, whose URLs carry the calendar id.
  error.text = error_redaction::redact_calendar_ids_in_url(error.text);
  return error;
}

}  // namespace

std::expected<std::vector<CalendarListItem>, GoogleCalendarError> fetch_calendar_list(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token) {
  auto response = send_google_request(
      client, endpoints,
      api_get(endpoints.api_base + "/calendar/v3/users/me/calendarList", access_token));
  if (!response) return std::unexpected(request_failure(response.error()));
  // 401 is tested before is_success, so it maps to Unauthorized rather than Message.
  if (response->status == 401)
    return std::unexpected(GoogleCalendarError::make(Kind::Unauthorized));
  if (!response->is_success()) {
    return std::unexpected(GoogleCalendarError::make(
        Kind::Message,
        fmt::format("calendar list request failed ({}): {}", status_text(response->status),
                    redact_google_error_body(body_text(*response)))));
  }
  auto list = decode_calendar_list_response(response->body);
  if (!list) return std::unexpected(decode_failure());
  return std::move(list->items);
}

std::expected<std::vector<GoogleCalendarEvent>, GoogleCalendarError> fetch_calendar_events(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view account_id, std::string_view calendar_id,
    std::string_view time_min, std::string_view time_max) {
  // The calendar id and both time bounds are percent-encoded. Later pages reuse this URL and
  // append only the page token.
  const std::string first_page = fmt::format(
      "{}/calendar/v3/calendars/{}/"
      "events?singleEvents=true&orderBy=startTime&timeMin={}&timeMax={}",
      endpoints.api_base, percent_encode(calendar_id), percent_encode(time_min),
      percent_encode(time_max));
  std::vector<GoogleCalendarEvent> events;
  std::optional<std::string> page_token;
  // pages counts the page being fetched, starting at 1.
  for (size_t pages = 1;; ++pages) {
    const std::string url =
        page_token ? fmt::format("{}&pageToken={}", first_page, percent_encode(*page_token))
                   : first_page;
    auto response = send_google_request(client, endpoints, api_get(url, access_token));
    if (!response) return std::unexpected(without_calendar_ids(request_failure(response.error())));
    if (response->status == 401)
      return std::unexpected(GoogleCalendarError::make(Kind::Unauthorized));
    if (!response->is_success()) {
      return std::unexpected(GoogleCalendarError::make(
          Kind::Message,
          fmt::format("events request failed ({}): {}", status_text(response->status),
                      redact_google_error_body(body_text(*response)))));
    }
    auto page = decode_events_response(response->body);
    if (!page) return std::unexpected(decode_failure());
    // Each page is filtered before it is appended, so events keep the order in which the pages
    // returned them.
    auto shown = filter_calendar_events(page->items, account_id, calendar_id);
    events.insert(events.end(), std::make_move_iterator(shown.begin()),
                  std::make_move_iterator(shown.end()));
    // An empty token ends paging just as a missing one does.
    if (!page->next_page_token || page->next_page_token->empty()) return events;
    // The check runs after the page's events are gathered, so exactly MAX_EVENT_PAGES pages are
    // requested before a further token is refused. Everything collected up to that point is
    // discarded.
    if (pages >= MAX_EVENT_PAGES) {
      return std::unexpected(GoogleCalendarError::make(
          Kind::Message,
          fmt::format("events request returned more than {} pages; narrow the date range",
                      MAX_EVENT_PAGES)));
    }
    // The token is moved out of page, which is rebuilt on the next pass.
    page_token = std::move(page->next_page_token);
  }
}

}  // namespace lumivar::integrations::google_calendar
