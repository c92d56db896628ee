// The named commands of the calendar integration. Each runs as a task (network work on the
// blocking pool), receives the program's one GoogleCalendarState (the managed state; a command
// invoked without it is rejected before its body runs), checks its account id first ("invalid
// Google account id", code internal, before any token lookup or request), and answers with a
// JSON value or a CommandError converted from the calendar error. The commands that call the
// Calendar API run their work inside the authorised call (token.h). The OAuth client id and
// secret arrive with every command that may need them and are never stored or logged.
//
//   google_calendar_connect {clientId, clientSecret, access: "read"|"mirror", loginHint?}
//     -> GoogleCalendarAccount
//   google_calendar_disconnect {accountId} -> null
//   google_calendar_accounts {} -> [GoogleCalendarAccount]
//   google_calendar_list_calendars {accountId, clientId, clientSecret} -> [GoogleCalendarSummary]
//   google_calendar_list_writable_calendars {accountId, clientId, clientSecret}
//     -> [GoogleCalendarSummary]
//   google_calendar_list_events {accountId, clientId, clientSecret, timeMin, timeMax,
//     calendarIds} -> [GoogleCalendarEvent]
//   google_calendar_create_lumivar_calendar {accountId, clientId, clientSecret}
//     -> GoogleCalendarSummary
//   google_calendar_upsert_shoot_day_event {accountId, clientId, clientSecret, calendarId,
//     event: GoogleCalendarShootDayEvent} -> event id
//   google_calendar_delete_shoot_day_event {accountId, clientId, clientSecret, calendarId,
//     shootDayId} -> null
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::integrations::google_calendar {

class GoogleCalendarState;

// Adds every calendar command to `registry`.
void register_google_calendar_commands(lib::CommandRegistry& registry);

// Forgets a connected account locally: checks the id ("invalid Google account id", internal),
// keeps the account's stored refresh token if it can be read (a read failure is ignored),
// removes the account from the store (its failure is the result; the cache is then left alone),
// forgets its cached access token and logs "Google Calendar account disconnected". Returns the
// refresh token that was stored, for the caller to revoke. Blocks.
std::expected<std::optional<std::string>, lib::CommandError> forget_google_account(
    GoogleCalendarState& state, std::string_view account_id);

}  // namespace lumivar::integrations::google_calendar
