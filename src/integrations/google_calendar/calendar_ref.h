// One calendar of one connected Google account, as the calendar settings store it (the mirror
// target, the selected calendars).
#pragma once

#include <expected>
#include <string>

#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {

// Value type; copyable.
struct GoogleCalendarRef {
  std::string account_id;
  std::string calendar_id;
  friend bool operator==(const GoogleCalendarRef&, const GoogleCalendarRef&) = default;
};

// Reads a reference from an object {"accountId": text, "calendarId": text} (other keys skipped) or
// an array of exactly those two texts. Errors, worded as the argument decoder words them:
// "missing field `accountId`" (then `calendarId`), "invalid type: ..., expected a string",
// "invalid length N, expected struct GoogleCalendarRef with 2 elements" (0 or 1 elements),
// "invalid length N, expected fewer elements in array" (more than 2), and for any other value
// "invalid type: ..., expected struct GoogleCalendarRef". Does not check the ids.
std::expected<GoogleCalendarRef, json::JsonError> read_google_calendar_ref(const json::Json& value);

// {"accountId": ..., "calendarId": ...} in this order.
json::OrderedJson google_calendar_ref_json(const GoogleCalendarRef& ref);

}  // namespace lumivar::integrations::google_calendar
