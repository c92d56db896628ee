// GoogleCalendarError: the error of the Google Calendar integration. The first twelve kinds
// carry nothing and have fixed texts; Transport, Other and Message carry a text that is their
// whole display text.
#pragma once

#include <cstdint>
#include <string>

namespace lumivar::integrations::google_calendar {

// Declaration order is the order of the command-error mapping table.
enum class GoogleCalendarErrorKind : uint8_t {
  NotConnected = 0,
  OAuthTimeout = 1,
  StateMismatch = 2,
  ConsentDismissed = 3,
  Unauthorized = 4,
  InsufficientScope = 5,
  NotFound = 6,
  Conflict = 7,
  InvalidGrant = 8,
  AccountMismatch = 9,
  ScopeNotGranted = 10,
  CredentialUnreadable = 11,
  Transport = 12,  // text
  Other = 13,      // text
  Message = 14,    // text
};

// Immutable value; intentionally copyable.
struct GoogleCalendarError {
  GoogleCalendarErrorKind kind = GoogleCalendarErrorKind::Other;
  std::string text;  // Transport, Other, Message

  static GoogleCalendarError make(GoogleCalendarErrorKind kind, std::string text = {});

  // The display text, such as "Google Calendar is not connected".
  std::string message() const;
};

}  // namespace lumivar::integrations::google_calendar
