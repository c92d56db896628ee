/*
 * Draws 32 bytes from OpenSSL's RAND_bytes and base64url-encodes them. The result serves directly
 * as the OAuth state, or as a PKCE verifier whose challenge is the base64url SHA-256 digest of its
 * text. Each call draws fresh bytes; nothing is kept between calls.
 */
#include "integrations/google_calendar/pkce.h"

#include <array>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "integrations/google_calendar/base64url.h"

namespace lumivar::integrations::google_calendar {
namespace {

// 32 bytes give 43 base64url characters, the shortest verifier RFC 7636 allows.
constexpr size_t SECRET_BYTES = 32;

std::expected<std::string, GoogleCalendarError> random_base64url() {
  std::array<unsigned char, SECRET_BYTES> bytes{};
  // RAND_bytes signals success only with 1; any other result is returned as an error, with no
  // fallback source.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(GoogleCalendarError::make(GoogleCalendarErrorKind::Message,
                                                     "secure random source unavailable"));
  }
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The digest is taken over the verifier's characters as sent, not over the random bytes behind
  // them.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<PkcePair, GoogleCalendarError> generate_pkce_pair() {
  auto verifier = random_base64url();
  if (!verifier) return std::unexpected(verifier.error());
  PkcePair pair;
  // The challenge is computed before the verifier is moved out of `verifier`.
  pair.challenge = pkce_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

std::expected<std::string, GoogleCalendarError> generate_oauth_state() {
  return random_base64url();
}

}  // namespace lumivar::integrations::google_calendar
