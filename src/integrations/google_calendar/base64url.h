// Base64url (RFC 4648, section 5) without padding, as OAuth uses it for PKCE values, the state
// value and the parts of an ID token. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumivar::integrations::google_calendar {

// The base64url text of `bytes`, without "=".
std::string base64url_encode(std::string_view bytes);

// The bytes of a base64url text without "=". Errors: a text with a character outside the
// alphabet ("invalid base64url character at offset {}", "=" included) or of a length that no
// byte string encodes to ("invalid base64url length {}").
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace lumivar::integrations::google_calendar
