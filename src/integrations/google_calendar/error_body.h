// Redaction of the error bodies Google returns, so that they can be quoted in a message: every
// string under a key that may hold a secret or the user's own data ("code", "summary",
// "id_token", "access_token", "refresh_token", "client_secret") becomes "<redacted>", at any
// depth, and so does every string nested in an array or object under such a key. Numbers,
// booleans and keys stay, so Google's numeric error code stays visible. Pure function;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lumivar::integrations::google_calendar {

// The body as compact JSON (object members ordered by key in ascending byte order) with the
// strings under the keys above replaced by "<redacted>"; "<unparseable error body>" for a body
// that is not JSON or whose top level is not an object (an empty body included).
std::string redact_google_error_body(std::string_view body);

}  // namespace lumivar::integrations::google_calendar
