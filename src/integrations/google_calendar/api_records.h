// The records in which the calendar integration reads Google Calendar API v3 answers (only the
// members the program uses), the two result records it sends to the front end, and the
// conversions between them: which calendars count as writable, which events are shown at all,
// and each result's fallbacks. The result records are flat and always complete.
//
// Reading rules of every API record: a JSON object with members in any order (other members
// ignored; a duplicate member, a missing required member or a member of the wrong type fails), or
// a JSON array of the members in the order declared below. An optional member that is null counts
// as absent; a list member may be absent (empty) but not null. One malformed record fails the
// whole answer. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::integrations::google_calendar {

// One calendar of the account's calendar list. Value type; copyable.
struct CalendarListItem {
  std::string id;
  std::optional<std::string> summary;
  std::optional<bool> primary;
  std::optional<std::string> background_color;  // "backgroundColor"
  std::optional<std::string> access_role;       // "accessRole": "owner", "writer", "reader", ...
  std::optional<std::string> summary_override;  // "summaryOverride"
};

// The calendar-list answer. Value type; copyable.
struct CalendarListResponse {
  std::vector<CalendarListItem> items;
};

// A start or an end: the day of an all-day event or the instant of a timed one, as Google writes
// them. Value type; copyable.
struct EventDateTime {
  std::optional<std::string> date;
  std::optional<std::string> date_time;  // "dateTime"
};

// One attendee. Value type; copyable.
struct EventAttendee {
  bool self = false;                           // null is refused
  std::optional<std::string> response_status;  // "responseStatus"
};

// One event. Value type; copyable.
struct EventItem {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> transparency;
  std::optional<EventDateTime> start;
  std::optional<EventDateTime> end;
  std::optional<std::string> html_link;  // "htmlLink"
  std::vector<EventAttendee> attendees;
};

// One page of the events answer. Value type; copyable.
struct EventsResponse {
  std::vector<EventItem> items;
  std::optional<std::string> next_page_token;  // "nextPageToken"
};

// The answer of a calendar creation. Value type; copyable.
struct CreatedCalendar {
  std::string id;
  std::optional<std::string> summary;
};

// One calendar for the front end: {"id","summary","primary","backgroundColor","summaryOverride"}.
// Value type; copyable.
struct GoogleCalendarSummary {
  std::string id;
  std::string summary;  // empty when Google gave none
  bool primary = false;
  std::optional<std::string> background_color;  // null when Google gave none
  std::optional<std::string> summary_override;  // null when absent or empty
  friend bool operator==(const GoogleCalendarSummary&, const GoogleCalendarSummary&) = default;
};

// One event for the front end: {"id","accountId","calendarId","title","start","end","allDay",
// "htmlLink"}, never null. Value type; copyable.
struct GoogleCalendarEvent {
  std::string id;
  std::string account_id;
  std::string calendar_id;
  std::string title;
  std::string start;  // a date-time text, or a date text for an all-day event, as Google wrote it
  std::string end;
  bool all_day = false;
  std::string html_link;
  friend bool operator==(const GoogleCalendarEvent&, const GoogleCalendarEvent&) = default;
};

// Body decoders: one JSON value (only white space after it) read under the rules above. Errors:
// the JSON reader's text.
std::expected<CalendarListResponse, std::string> decode_calendar_list_response(
    std::string_view body);
std::expected<EventsResponse, std::string> decode_events_response(std::string_view body);
std::expected<CreatedCalendar, std::string> decode_created_calendar(std::string_view body);

// The summary of a list entry: summary "" and primary false when absent, the colour copied as it
// is, the override only when present and not empty. The access role is not carried over.
GoogleCalendarSummary to_calendar_summary(const CalendarListItem& item);

// True iff the entry's access role is exactly "writer" or "owner".
bool is_writable_calendar(const CalendarListItem& item);

// The summaries of the writable entries, in list order.
std::vector<GoogleCalendarSummary> filter_writable_calendars(
    const std::vector<CalendarListItem>& items);

// The event for the front end, or nothing when its start or end is missing or holds neither a
// date nor a date-time. The start's dateTime wins over its date; allDay is true iff the start text
// is a date. The texts are copied unchanged.
std::optional<GoogleCalendarEvent> to_calendar_event(const EventItem& item,
                                                     std::string_view account_id,
                                                     std::string_view calendar_id);

// The shown events of one page, in page order: transparent events and events that the account's
// own attendee declined are dropped, and so are those to_calendar_event cannot convert.
std::vector<GoogleCalendarEvent> filter_calendar_events(const std::vector<EventItem>& items,
                                                        std::string_view account_id,
                                                        std::string_view calendar_id);

}  // namespace lumivar::integrations::google_calendar
