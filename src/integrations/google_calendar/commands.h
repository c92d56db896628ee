// The named commands of the calendar integration. Each runs as a task (network work on the
// blocking pool), receives the program's one GoogleCalendarState (the managed state; a command
// invoked without it is rejected before its body runs), checks its account id first, and answers
// with a JSON value or a CommandError converted from the calendar error. The OAuth client id and
// secret arrive with every command that may need them and are never stored or logged.
//
//   google_calendar_connect {clientId, clientSecret, access: "read"|"mirror", loginHint?}
//     -> GoogleCalendarAccount
#pragma once

namespace lumivar::lib {
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::integrations::google_calendar {

// Adds every calendar command to `registry`.
void register_google_calendar_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::integrations::google_calendar
