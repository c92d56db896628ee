/*
 * Decodes Google Calendar API answer bodies into records, then turns those records into the flat
 * results the front end receives. Each reader fills an empty record through a table of member
 * name, Presence rule and a reader bound to one field, and hands that table to decode_record; the
 * record is returned only if decoding succeeded. decode_body parses the text first, so the three
 * public decoders share one error path that keeps only the message text. The conversion functions
 * then keep writable calendars, and keep the events that are shown and have a usable start and
 * end.
 */
#include "integrations/google_calendar/api_records.h"

#include <array>

#include "integrations/google_calendar/record_decoding_internal.h"
#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

using detail::decode_record;
using detail::Presence;
using detail::read_into;
using detail::read_list_into;
using detail::read_record_into;
using detail::RecordMember;
using json::Json;
using json::JsonError;

// Only "id" is Required, so a list entry without it fails the whole calendar-list answer. The
// other members stay empty when absent.
std::expected<CalendarListItem, JsonError> read_calendar_list_item(const Json& value) {
  CalendarListItem item;
  // Each read_into writes into a field of item, so decode_record fills item in place and item is
  // returned only afterwards.
  const std::array<RecordMember, 6> members = {{
      {"id", Presence::Required, read_into(item.id)},
      {"summary", Presence::Optional, read_into(item.summary)},
      {"primary", Presence::Optional, read_into(item.primary)},
      {"backgroundColor", Presence::Optional, read_into(item.background_color)},
      {"accessRole", Presence::Optional, read_into(item.access_role)},
      {"summaryOverride", Presence::Optional, read_into(item.summary_override)},
  }};
  if (auto read = decode_record(value, "CalendarListItem", members); !read) {
    return std::unexpected(read.error());
  }
  return item;
}

// Both members are Optional, so a start of {} decodes here. It is refused later by
// to_calendar_event, which drops just that event instead of failing the page.
std::expected<EventDateTime, JsonError> read_event_date_time(const Json& value) {
  EventDateTime when;
  const std::array<RecordMember, 2> members = {{
      {"date", Presence::Optional, read_into(when.date)},
      {"dateTime", Presence::Optional, read_into(when.date_time)},
  }};
  if (auto read = decode_record(value, "EventDateTime", members); !read) {
    return std::unexpected(read.error());
  }
  return when;
}

std::expected<EventAttendee, JsonError> read_event_attendee(const Json& value) {
  EventAttendee attendee;
  // "self" is Defaulted, so an attendee without it keeps self == false and never counts as the
  // account's own entry.
  const std::array<RecordMember, 2> members = {{
      {"self", Presence::Defaulted, read_into(attendee.self)},
      {"responseStatus", Presence::Optional, read_into(attendee.response_status)},
  }};
  if (auto read = decode_record(value, "EventAttendee", members); !read) {
    return std::unexpected(read.error());
  }
  return attendee;
}

std::expected<EventItem, JsonError> read_event_item(const Json& value) {
  EventItem item;
  // start and end are decoded as nested records by read_event_date_time, so a malformed start
  // fails the whole item, and with it the page. attendees is Defaulted, so an absent list leaves
  // the vector empty.
  const std::array<RecordMember, 7> members = {{
      {"id", Presence::Required, read_into(item.id)},
      {"summary", Presence::Optional, read_into(item.summary)},
      {"transparency", Presence::Optional, read_into(item.transparency)},
      {"start", Presence::Optional, read_record_into(item.start, read_event_date_time)},
      {"end", Presence::Optional, read_record_into(item.end, read_event_date_time)},
      {"htmlLink", Presence::Optional, read_into(item.html_link)},
      {"attendees", Presence::Defaulted, read_list_into(item.attendees, read_event_attendee)},
  }};
  if (auto read = decode_record(value, "EventItem", members); !read) {
    return std::unexpected(read.error());
  }
  return item;
}

// Parses the body as one JSON value and reads it with `read`.
template <class Read>
auto decode_body(std::string_view body, Read read)
    -> std::expected<typename std::invoke_result_t<Read, const Json&>::value_type, std::string> {
  // The return type takes the value_type of the expected that read returns, so read must return
  // std::expected<Record, JsonError>. A parse failure and a record failure both come back as their
  // message text only.
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto record = read(*parsed);
  if (!record) return std::unexpected(record.error().message);
  return std::move(*record);
}

bool is_declined_by_self(const EventItem& item) {
  // Returns true at the first attendee marked self whose responseStatus is exactly "declined". An
  // absent responseStatus never equals "declined", so such an attendee does not cause a drop.
  for (const auto& attendee : item.attendees) {
    if (attendee.self && attendee.response_status == "declined") return true;
  }
  return false;
}

}  // namespace

std::expected<CalendarListResponse, std::string> decode_calendar_list_response(
    std::string_view body) {
  // "items" is Defaulted, so a body of {} gives an empty list rather than an error. No paging
  // member is read.
  return decode_body(body, [](const Json& value) -> std::expected<CalendarListResponse, JsonError> {
    CalendarListResponse response;
    const std::array<RecordMember, 1> members = {{
        {"items", Presence::Defaulted, read_list_into(response.items, read_calendar_list_item)},
    }};
    if (auto read = decode_record(value, "CalendarListResponse", members); !read) {
      return std::unexpected(read.error());
    }
    return response;
  });
}

std::expected<EventsResponse, std::string> decode_events_response(std::string_view body) {
  // An absent or null nextPageToken leaves next_page_token empty, which marks the last page for
  // the caller.
  return decode_body(body, [](const Json& value) -> std::expected<EventsResponse, JsonError> {
    EventsResponse response;
    const std::array<RecordMember, 2> members = {{
        {"items", Presence::Defaulted, read_list_into(response.items, read_event_item)},
        {"nextPageToken", Presence::Optional, read_into(response.next_page_token)},
    }};
    if (auto read = decode_record(value, "EventsResponse", members); !read) {
      return std::unexpected(read.error());
    }
    return response;
  });
}

std::expected<CreatedCalendar, std::string> decode_created_calendar(std::string_view body) {
  // "id" is Required, so a creation answer without an id is refused instead of yielding a calendar
  // with an empty id.
  return decode_body(body, [](const Json& value) -> std::expected<CreatedCalendar, JsonError> {
    CreatedCalendar created;
    const std::array<RecordMember, 2> members = {{
        {"id", Presence::Required, read_into(created.id)},
        {"summary", Presence::Optional, read_into(created.summary)},
    }};
    if (auto read = decode_record(value, "CreatedCalendar", members); !read) {
      return std::unexpected(read.error());
    }
    return created;
  });
}

GoogleCalendarSummary to_calendar_summary(const CalendarListItem& item) {
  GoogleCalendarSummary summary;
  summary.id = item.id;
  summary.summary = item.summary.value_or("");
  summary.primary = item.primary.value_or(false);
  summary.background_color = item.background_color;
  // An override of "" is treated as absent. For example, summaryOverride "" leaves
  // summary_override null in the answer, while "Work" is copied.
  if (item.summary_override && !item.summary_override->empty()) {
    summary.summary_override = item.summary_override;
  }
  return summary;
}

bool is_writable_calendar(const CalendarListItem& item) {
  // The comparison is exact and case-sensitive, and an absent role compares unequal to both texts.
  // For example, "reader", "Owner" or no accessRole all give false.
  return item.access_role == "writer" || item.access_role == "owner";
}

std::vector<GoogleCalendarSummary> filter_writable_calendars(
    const std::vector<CalendarListItem>& items) {
  std::vector<GoogleCalendarSummary> writable;
  for (const auto& item : items) {
    if (is_writable_calendar(item)) writable.push_back(to_calendar_summary(item));
  }
  return writable;
}

std::optional<GoogleCalendarEvent> to_calendar_event(const EventItem& item,
                                                     std::string_view account_id,
                                                     std::string_view calendar_id) {
  // The start is checked before the end, and only the start decides all_day. For example, a start
  // holding only date and an end holding dateTime gives all_day true, with the two texts copied as
  // they are.
  if (!item.start || !item.end) return std::nullopt;
  GoogleCalendarEvent event;
  if (item.start->date_time) {
    event.start = *item.start->date_time;
  } else if (item.start->date) {
    event.start = *item.start->date;
    event.all_day = true;
  } else {
    return std::nullopt;
  }
  if (item.end->date_time) {
    event.end = *item.end->date_time;
  } else if (item.end->date) {
    event.end = *item.end->date;
  } else {
    return std::nullopt;
  }
  event.id = item.id;
  event.account_id = account_id;
  event.calendar_id = calendar_id;
  event.title = item.summary.value_or("");
  event.html_link = item.html_link.value_or("");
  return event;
}

std::vector<GoogleCalendarEvent> filter_calendar_events(const std::vector<EventItem>& items,
                                                        std::string_view account_id,
                                                        std::string_view calendar_id) {
  std::vector<GoogleCalendarEvent> shown;
  for (const auto& item : items) {
    // Only a transparency of exactly "transparent" drops the event. "opaque" or an absent value
    // goes on to the declined check and then to conversion.
    if (item.transparency == "transparent" || is_declined_by_self(item)) continue;
    if (auto event = to_calendar_event(item, account_id, calendar_id))
      shown.push_back(std::move(*event));
  }
  return shown;
}

}  // namespace lumivar::integrations::google_calendar
