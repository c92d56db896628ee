/*
 * Reads a GoogleCalendarRef as the settings store it, accepting either the object form or the
 * two-element array form, and always writes the object form back.
 */
#include "integrations/google_calendar/calendar_ref.h"

#include <fmt/format.h>

namespace lumivar::integrations::google_calendar {
namespace {

// Builds the message in the argument decoder's "invalid length N, expected ..." wording, so
// stored-settings errors read like argument errors.
json::JsonError invalid_length(size_t length, std::string_view expected) {
  return json::JsonError{fmt::format("invalid length {}, expected {}", length, expected)};
}

}  // namespace

std::expected<GoogleCalendarRef, json::JsonError> read_google_calendar_ref(const json::Json& value) {
  // The array form is positional: element 0 is the account id and element 1 the calendar id.
  // Exactly two elements are accepted, and any other count gets its own length message.
  if (value.is_array()) {
    if (value.size() < 2)
      return std::unexpected(
          invalid_length(value.size(), "struct GoogleCalendarRef with 2 elements"));
    if (value.size() > 2)
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    auto account = json::as_string(value[0]);
    if (!account) return std::unexpected(account.error());
    auto calendar = json::as_string(value[1]);
    if (!calendar) return std::unexpected(calendar.error());
    return GoogleCalendarRef{std::move(*account), std::move(*calendar)};
  }
  if (!value.is_object())
    return std::unexpected(json::invalid_type(value, "struct GoogleCalendarRef"));
  // accountId is read before calendarId, so when both are missing only the accountId error is
  // reported.
  auto account = json::required_string(value, "accountId");
  if (!account) return std::unexpected(account.error());
  auto calendar = json::required_string(value, "calendarId");
  if (!calendar) return std::unexpected(calendar.error());
  return GoogleCalendarRef{std::move(*account), std::move(*calendar)};
}

// OrderedJson keeps insertion order, so the written object always lists accountId before
// calendarId.
json::OrderedJson google_calendar_ref_json(const GoogleCalendarRef& ref) {
  json::OrderedJson out = json::OrderedJson::object();
  out["accountId"] = ref.account_id;
  out["calendarId"] = ref.calendar_id;
  return out;
}

}  // namespace lumivar::integrations::google_calendar
