// The OAuth 2.0 side of the calendar integration (authorization code flow for installed apps,
// with PKCE and a loopback redirect): the scopes the program asks for, the authorization address
// opened in the browser, the answer of Google's token endpoint, the two requests sent to that
// endpoint (the code exchange of a connection and the refresh-token grant), and the two claims
// read from the ID token. The loopback listener that catches the redirect is in
// loopback_redirect.h. Nothing here logs; no secret is ever put into an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/http_client.h"
#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/state.h"

namespace lumivar::integrations::google_calendar {

// The permission a connection asks for: "read" (calendars and events) or "mirror" (also write
// the program's shoot-day events).
enum class GoogleCalendarAccess : uint8_t { Read, Mirror };

// The scope identifiers the program uses: https URIs on the Google API host of this build
// (".../auth/calendar.readonly", ".../auth/calendar.events", ".../auth/calendar.app.created").
std::string read_scope();
std::string events_scope();
std::string app_created_scope();

// The scope text requested: "openid email " and the read scope; for Mirror also the events
// scope and the app-created scope, separated by blanks.
std::string requested_scopes(GoogleCalendarAccess access);

// The granted scope text split at every run of whitespace.
std::vector<std::string> split_scopes(std::string_view scope_text);

// The address of Google's consent page:
// "{base}/o/oauth2/v2/auth?client_id=&redirect_uri=&response_type=code&scope=&access_type=offline
// &prompt=select_account%20consent&code_challenge=&code_challenge_method=S256&state=", then
// "&include_granted_scopes=true" for Mirror and "&login_hint=" when a hint is given; every value
// but the base is percent-encoded.
std::string build_authorization_url(std::string_view authorization_base, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state, GoogleCalendarAccess access,
                                    const std::optional<std::string>& login_hint);

// The answer of a successful token request. Holds secrets: never log it.
// Value type; intentionally copyable.
struct TokenResponse {
  std::string access_token;
  uint64_t expires_in = 0;                   // lifetime of access_token, seconds
  std::optional<std::string> refresh_token;  // null counts as absent
  std::optional<std::string> scope;          // granted scopes separated by whitespace
  std::optional<std::string> id_token;       // OpenID Connect ID token
};

// Reads one TokenResponse: a JSON object whose members come in any order, unknown members
// ignored. Errors (the JSON reader's text): not one JSON object, a duplicate member, a missing
// "access_token" or "expires_in", a member of the wrong type ("expires_in" must be a
// non-negative whole number).
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// The two claims the program reads from an ID token.
// Value type; intentionally copyable.
struct IdTokenClaims {
  std::string sub;    // the Google account id
  std::string email;  // the account's e-mail address
};

// The claims of the token's payload (the part between the first and second "."; trailing "="
// removed; base64url; a JSON object with string members "sub" and "email"). Header and signature
// are not examined: the token only ever comes from the token endpoint over TLS. Errors, all
// Message: "malformed id_token", "id_token decode failed: {}", "id_token parse failed: {}",
// "id_token missing sub claim", "id_token missing email claim".
std::expected<IdTokenClaims, GoogleCalendarError> decode_id_token_claims(std::string_view id_token);

// The code exchange: POST "{token base}/token" with the form fields client_id, client_secret,
// code, redirect_uri, grant_type=authorization_code, code_verifier. Errors: Transport (no
// response), Message with describe_http_error's text (a 2xx body that is not a TokenResponse),
// Message "token exchange failed ({status}): {redacted body}" (any other status). Blocks.
std::expected<TokenResponse, GoogleCalendarError> exchange_authorization_code(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view client_id, std::string_view client_secret, std::string_view code,
    std::string_view redirect_uri, std::string_view code_verifier);

// Why a refresh request failed. Value type; intentionally copyable.
struct RefreshRequestFailure {
  // The endpoint refused the refresh token ("invalid_grant" in its answer); `error` is then
  // InvalidGrant.
  bool grant_rejected = false;
  GoogleCalendarError error;
};

// The refresh-token grant: POST "{token base}/token" with the form fields client_id,
// client_secret, refresh_token, grant_type=refresh_token, and no authorisation header. Errors:
// Transport (no response); Message with describe_http_error's text (a 2xx body that is not a
// TokenResponse); grant_rejected with InvalidGrant (a refusal whose body holds "invalid_grant",
// case-sensitive); Message "token refresh failed ({status}): {redacted body}" (any other status).
// Blocks.
std::expected<TokenResponse, RefreshRequestFailure> request_token_refresh(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view client_id, std::string_view client_secret, std::string_view refresh_token);

}  // namespace lumivar::integrations::google_calendar
