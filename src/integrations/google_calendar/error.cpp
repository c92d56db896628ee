/*
 * Turns an error kind into its display text: the twelve payload-free kinds map to fixed sentences
 * and ignore any stored text, while Transport, Other and Message show the text they carry.
 */
#include "integrations/google_calendar/error.h"

namespace lumivar::integrations::google_calendar {

// The text is stored whatever the kind; message() reads it only for the three text-carrying kinds.
GoogleCalendarError GoogleCalendarError::make(GoogleCalendarErrorKind kind, std::string text) {
  return GoogleCalendarError{kind, std::move(text)};
}

std::string GoogleCalendarError::message() const {
  switch (kind) {
    case GoogleCalendarErrorKind::NotConnected:
      return "Google Calendar is not connected";
    case GoogleCalendarErrorKind::OAuthTimeout:
      return "timed out waiting for the Google OAuth redirect";
    case GoogleCalendarErrorKind::StateMismatch:
      return "OAuth state mismatch on the loopback callback";
    case GoogleCalendarErrorKind::ConsentDismissed:
      return "the Google consent screen was dismissed without granting access";
    case GoogleCalendarErrorKind::Unauthorized:
      return "Google API returned 401 Unauthorized";
    case GoogleCalendarErrorKind::InsufficientScope:
      return "the stored Google grant is missing a scope this operation needs";
    case GoogleCalendarErrorKind::NotFound:
      return "the Google Calendar resource does not exist";
    case GoogleCalendarErrorKind::Conflict:
      return "the Google Calendar resource id is already taken";
    case GoogleCalendarErrorKind::InvalidGrant:
      return "Google refresh token is no longer valid; reconnect required";
    case GoogleCalendarErrorKind::AccountMismatch:
      return "the Google account differs from the one connected";
    case GoogleCalendarErrorKind::ScopeNotGranted:
      return "Google did not grant the requested calendar permission";
    case GoogleCalendarErrorKind::CredentialUnreadable:
      return "the stored Google credential is unreadable; reconnect required";
    case GoogleCalendarErrorKind::Transport:
    case GoogleCalendarErrorKind::Other:
    case GoogleCalendarErrorKind::Message:
      return text;
  }
  // Reached only for a kind value that matches no enumerator, such as an out-of-range byte cast to
  // the enum; such a value falls back to the stored text.
  return text;
}

}  // namespace lumivar::integrations::google_calendar
