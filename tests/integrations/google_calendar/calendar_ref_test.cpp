// Reading a calendar reference as the calendar settings store it.
#include "integrations/google_calendar/calendar_ref.h"

#include <gtest/gtest.h>

namespace lumivar::integrations::google_calendar {
namespace {

// Both stored forms must give the same reference: an object with accountId and calendarId (extra
// keys are ignored), or a two-element array of account then calendar. Failures report a wrong
// length, a missing field or a wrong type.
TEST(CalendarRefReader, ObjectAndPairForms) {
  const struct {
    std::string text;
    std::string outcome;  // "account/calendar" or the error message
  } cases[] = {
      {R"({"calendarId":"c","accountId":"a","extra":[1,2]})", "a/c"},
      {R"(["a","c"])", "a/c"},
      {R"(["a"])", "invalid length 1, expected struct GoogleCalendarRef with 2 elements"},
      {R"([])", "invalid length 0, expected struct GoogleCalendarRef with 2 elements"},
      {R"(["a","c","x"])", "invalid length 3, expected fewer elements in array"},
      {R"({})", "missing field `accountId`"},
      {R"({"accountId":"a"})", "missing field `calendarId`"},
      {R"({"accountId":5,"calendarId":"c"})", "invalid type: integer `5`, expected a string"},
      {R"(null)", "invalid type: null, expected struct GoogleCalendarRef"},
  };
  for (const auto& c : cases) {
    // Every case text is valid JSON, so only the reference reading itself can fail.
    const auto read = read_google_calendar_ref(json::parse_strict(c.text).value());
    // Success and failure are folded into one string so each case compares a single outcome.
    EXPECT_EQ(read ? read->account_id + "/" + read->calendar_id : read.error().message, c.outcome)
        << c.text;
  }
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
