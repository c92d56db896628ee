/*
 * Manages per-account access tokens. A cached token is reused while it has enough lifetime left;
 * otherwise the stored refresh token is sent to the token endpoint and the new token is cached. A
 * refresh reads the credential before and after the network request and caches only if the same
 * refresh token is still stored. A rejected grant clears that refresh token and the cache entry;
 * authorized_call builds its single retry from these functions.
 */
#include "integrations/google_calendar/token.h"

#include <algorithm>

#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/oauth.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

// Turns a bare error kind with no detail into a command error.
lib::CommandError calendar_error(Kind kind) {
  return lib::command_error_from_calendar_error(GoogleCalendarError::make(kind));
}

}  // namespace

bool has_enough_lifetime(std::chrono::steady_clock::time_point expires_at,
                         std::chrono::steady_clock::time_point now) {
  // The first test avoids subtracting an expiry that has already passed. With 301 s left the token
  // is usable; with exactly 300 s it is not.
  return expires_at > now && expires_at - now > MIN_TOKEN_LIFETIME_LEFT;
}

void cache_access_token(GoogleCalendarState& state, const std::string& account_id,
                        std::string access_token, uint64_t lifetime_seconds) {
  // Caps the lifetime: "expires_in" 3600 gives one hour, and anything above 365 days is cut down
  // to 365 days.
  const auto lifetime = std::chrono::seconds(
      std::min<uint64_t>(lifetime_seconds, static_cast<uint64_t>(MAX_CACHED_LIFETIME.count())));
  state.token_cache().insert(
      account_id,
      CachedAccessToken{std::move(access_token), std::chrono::steady_clock::now() + lifetime});
}

void forget_cached_token(GoogleCalendarState& state, const std::string& account_id) {
  state.token_cache().erase(account_id);
}

void forget_rejected_token(GoogleCalendarState& state, const std::string& account_id,
                           std::string_view refresh_token) {
  (void)clear_rejected_refresh_token(state.account_store(), account_id, refresh_token);
  forget_cached_token(state, account_id);
}

std::expected<std::string, lib::CommandError> get_access_token(GoogleCalendarState& state,
                                                               const std::string& account_id,
                                                               const OAuthClient& client) {
  // An entry that exists but is close to expiry is not returned; it falls through to a refresh.
  if (auto cached = state.token_cache().find(account_id);
      cached && has_enough_lifetime(cached->expires_at, std::chrono::steady_clock::now())) {
    return std::move(cached->access_token);
  }
  auto refreshed = refresh_access_token(state, account_id, client);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return std::move(refreshed->access_token);
}

std::expected<RefreshedAccessToken, lib::CommandError> refresh_access_token(
    GoogleCalendarState& state, const std::string& account_id, const OAuthClient& client) {
  // Store errors pass through as command errors; a missing credential means the account is not
  // connected.
  auto credential = load_google_credential(state.account_store(), account_id);
  if (!credential)
    return std::unexpected(lib::command_error_from_calendar_error(credential.error()));
  if (!*credential) return std::unexpected(calendar_error(Kind::NotConnected));
  // Without a refresh token nothing is sent, and any cached token is dropped so it is not served
  // again.
  if (!(*credential)->refresh_token) {
    forget_cached_token(state, account_id);
    return std::unexpected(calendar_error(Kind::InvalidGrant));
  }
  // Copied because it is compared after the request and returned with the new access token.
  const std::string refresh_token = *(*credential)->refresh_token;

  auto answer = request_token_refresh(state.http_client(), state.endpoints(), client.client_id,
                                      client.client_secret, refresh_token);
  if (!answer) {
    // Only a grant rejection clears the stored token; transport and other failures leave the store
    // untouched.
    if (answer.error().grant_rejected) forget_rejected_token(state, account_id, refresh_token);
    return std::unexpected(lib::command_error_from_calendar_error(answer.error().error));
  }

  // The account may have been disconnected or reconnected while the request ran: a token of a
  // grant the store no longer holds must not be cached.
  auto again = load_google_credential(state.account_store(), account_id);
  if (!again) return std::unexpected(lib::command_error_from_calendar_error(again.error()));
  // A cleared or replaced refresh token also compares unequal, so a reconnect that happened during
  // the request yields NotConnected and nothing is cached.
  if (!*again || (*again)->refresh_token != refresh_token) {
    return std::unexpected(calendar_error(Kind::NotConnected));
  }
  // Cached before returning, so the next get_access_token call finds it.
  cache_access_token(state, account_id, answer->access_token, answer->expires_in);
  return RefreshedAccessToken{std::move(answer->access_token), refresh_token};
}

// A fixed error that tells the front end the account must be reconnected.
lib::CommandError rejected_fresh_token_error() {
  return lib::command_error_from_static(
      lib::CommandErrorCode::CalendarReauthorizeRequired,
      "Google rejected a freshly refreshed token; reconnect required");
}

}  // namespace lumivar::integrations::google_calendar
