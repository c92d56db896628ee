// What the calendar settings need of the calendar integration's account store: the ids of the
// connected Google accounts and the reading of a calendar reference (account id, calendar id).
// Only files of this folder and its tests include this header.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "commands/app_settings/calendar_settings.h"
#include "integrations/google_calendar/error.h"
#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
class GoogleAccountStore;
}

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

// The ids of the accounts that the store lists as connected, in index order: every id of the
// account index ("google-calendar-accounts", a JSON array of texts) whose credential entry
// ("google-calendar:" + id) exists or cannot be read; an id without an entry is left out. Holds
// the store's lock for the whole call and changes nothing. Errors: Other with the store's text
// when the index cannot be read; CredentialUnreadable when it is not a JSON array of texts.
std::expected<std::vector<std::string>, integrations::google_calendar::GoogleCalendarError>
connected_google_account_ids(integrations::google_calendar::GoogleAccountStore& store);

}  // namespace lumivar::commands::app_settings::detail
