// The calendar reference (account id, calendar id) as the calendar settings read and write it.
// Only files of this folder and its tests include this header.
#pragma once

#include <expected>
#include <string>

#include "commands/app_settings/calendar_settings.h"
#include "json/strict_json.h"

namespace lumivar::commands::app_settings::detail {

// Reads a calendar reference from an object {"accountId": text, "calendarId": text} (other keys
// skipped) or an array of exactly those two texts. Errors, worded as the argument decoder words
// them: "missing field `accountId`" (then `calendarId`), "invalid type: ..., expected a string",
// "invalid length N, expected struct GoogleCalendarRef with 2 elements" (0 or 1 elements),
// "invalid length N, expected fewer elements in array" (more than 2), and for any other value
// "invalid type: ..., expected struct GoogleCalendarRef".
std::expected<MirrorTarget, json::JsonError> read_calendar_ref(const json::Json& value);

// {"accountId": ..., "calendarId": ...} in this order.
json::OrderedJson calendar_ref_json(const MirrorTarget& ref);

}  // namespace lumivar::commands::app_settings::detail
