// The per-attempt secrets of an OAuth sign-in: the PKCE pair (RFC 7636, method S256) and the
// anti-forgery state value. Each is drawn from OpenSSL's cryptographically secure generator,
// lives in memory for one connection attempt, and is never stored or logged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "integrations/google_calendar/error.h"

namespace lumivar::integrations::google_calendar {

// Holds secrets: never log them. Value type; intentionally copyable.
struct PkcePair {
  std::string verifier;   // 43 base64url characters of 32 random bytes
  std::string challenge;  // 43 base64url characters: the SHA-256 digest of the verifier
};

// The S256 challenge of `verifier`: base64url of the SHA-256 digest of its bytes.
std::string pkce_challenge(std::string_view verifier);

// A fresh pair. Errors: Message "secure random source unavailable" when the generator fails.
// Thread-safe.
std::expected<PkcePair, GoogleCalendarError> generate_pkce_pair();

// A fresh state value: 43 base64url characters of 32 random bytes. Errors: as generate_pkce_pair.
// Thread-safe.
std::expected<std::string, GoogleCalendarError> generate_oauth_state();

}  // namespace lumivar::integrations::google_calendar
