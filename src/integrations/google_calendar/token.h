// Access tokens: every Calendar API request carries the access token of its account. Tokens live
// only in the token cache of GoogleCalendarState, one per account, and are obtained from the
// account's stored refresh token with the refresh-token grant. The authorised call is the one
// procedure by which every calendar command runs its API work: a cached or refreshed token, and
// after an HTTP 401 one renewed attempt with a freshly refreshed token. Nothing here logs; the
// OAuth client id and secret are used only in the refresh request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/state.h"
#include "lib/command_error.h"

namespace lumivar::integrations::google_calendar {

// A cached token is reused only while strictly more than this is left of its lifetime.
inline constexpr std::chrono::seconds MIN_TOKEN_LIFETIME_LEFT{300};
// Longest lifetime cached; a longer "expires_in" is cut down to it, so that no expiry overflows
// the clock.
inline constexpr std::chrono::seconds MAX_CACHED_LIFETIME{std::chrono::hours(24 * 365)};

// The result of a refresh. Holds secrets. Value type; intentionally copyable.
struct RefreshedAccessToken {
  std::string access_token;   // the new access token
  std::string refresh_token;  // the stored refresh token it was obtained with
};

// The OAuth client the front end passed with the command. Holds a secret: never log it.
// Value type; intentionally copyable.
struct OAuthClient {
  std::string client_id;
  std::string client_secret;
};

// True iff a token expiring at `expires_at` may still be used at `now`.
bool has_enough_lifetime(std::chrono::steady_clock::time_point expires_at,
                         std::chrono::steady_clock::time_point now);

// Stores {access_token, now + lifetime} for the account, replacing any entry.
void cache_access_token(GoogleCalendarState& state, const std::string& account_id,
                        std::string access_token, uint64_t lifetime_seconds);

// Removes the account's cache entry, if any.
void forget_cached_token(GoogleCalendarState& state, const std::string& account_id);

// Clears the stored refresh token if it is still `refresh_token` (ignoring the outcome), then
// forgets the cached token.
void forget_rejected_token(GoogleCalendarState& state, const std::string& account_id,
                           std::string_view refresh_token);

// The account's cached token when it has more than MIN_TOKEN_LIFETIME_LEFT to live, else the
// token of refresh_access_token. Errors: those of refresh_access_token.
std::expected<std::string, lib::CommandError> get_access_token(GoogleCalendarState& state,
                                                               const std::string& account_id,
                                                               const OAuthClient& client);

// A new access token from the account's stored refresh token, cached on success. Errors (as
// command errors): NotConnected (not connected, or disconnected or reconnected while the request
// ran: nothing is cached), InvalidGrant (no stored refresh token: the cached token is forgotten
// and nothing sent; or the endpoint refused the grant: the stored refresh token is cleared if it
// is still the one sent, and the cached token forgotten), the store's errors, Transport, Message.
// Blocks.
std::expected<RefreshedAccessToken, lib::CommandError> refresh_access_token(
    GoogleCalendarState& state, const std::string& account_id, const OAuthClient& client);

// The command error of a token that the API rejected right after it was refreshed:
// calendar_reauthorize_required "Google rejected a freshly refreshed token; reconnect required".
lib::CommandError rejected_fresh_token_error();

// Runs `call` with the account's access token. On Unauthorized: forgets the cached token,
// refreshes and runs `call` again from its beginning with the new token; a second Unauthorized
// clears the refresh token used (if still stored), forgets the cached token and fails with
// rejected_fresh_token_error(). Any other failure of `call` becomes its command error. `call`
// must be repeatable. Blocks.
template <class T>
std::expected<T, lib::CommandError> authorized_call(
    GoogleCalendarState& state, const std::string& account_id, const OAuthClient& client,
    const std::function<std::expected<T, GoogleCalendarError>(const std::string& access_token)>&
        call) {
  auto token = get_access_token(state, account_id, client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto first = call(*token);
  if (first) return std::move(*first);
  if (first.error().kind != GoogleCalendarErrorKind::Unauthorized) {
    return std::unexpected(lib::command_error_from_calendar_error(first.error()));
  }
  forget_cached_token(state, account_id);
  auto refreshed = refresh_access_token(state, account_id, client);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  auto second = call(refreshed->access_token);
  if (second) return std::move(*second);
  if (second.error().kind != GoogleCalendarErrorKind::Unauthorized) {
    return std::unexpected(lib::command_error_from_calendar_error(second.error()));
  }
  forget_rejected_token(state, account_id, refreshed->refresh_token);
  return std::unexpected(rejected_fresh_token_error());
}

}  // namespace lumivar::integrations::google_calendar
