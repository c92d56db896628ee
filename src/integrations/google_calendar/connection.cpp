/*
 * Connects a Google account through an OAuth sign-in in the system browser. It generates a PKCE
 * pair and a state value, waits on the blocking pool for the loopback redirect, exchanges the code
 * for tokens, then validates the token response before storing anything.
 * complete_google_connection runs every check before the save, so a refused response leaves the
 * store and the token cache untouched. connect_google_account reads the rejected grant out of the
 * token response before that response is moved into complete_google_connection. On AccountMismatch
 * or ScopeNotGranted it passes that grant through revoke_token_for_rejected_consent and
 * spawn_grant_revoke.
 */
#include "integrations/google_calendar/connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "integrations/google_calendar/loopback_redirect.h"
#include "integrations/google_calendar/pkce.h"
#include "integrations/google_calendar/revoke.h"
#include "lib/blocking_pool.h"
#include "lib/logging.h"
#include "lib/opener.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

// Google's page that lists the applications with access to an account; a user whose earlier
// grant keeps Google from sending a new refresh token removes the program there.
constexpr std::string_view GOOGLE_ACCOUNT_PERMISSIONS_PAGE =
    "https://myaccount.google.com/permissions";

// Message errors carry their own text, which becomes their whole display text.
GoogleCalendarError message_error(std::string text) {
  return GoogleCalendarError::make(Kind::Message, std::move(text));
}

// Exact whole-string comparison, so a scope that is only a prefix of a granted one does not count.
bool contains(const std::vector<std::string>& scopes, const std::string& scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

}  // namespace

bool has_mirror_scopes(const std::vector<std::string>& scopes) {
  return contains(scopes, events_scope()) && contains(scopes, app_created_scope());
}

// needs_reauthorize is exactly the absence of a stored refresh token; mirror access is recomputed
// from the stored scopes on each call.
GoogleCalendarAccount account_from_credential(const StoredCredential& credential) {
  return GoogleCalendarAccount{credential.account_id, credential.account_email,
                               !credential.refresh_token.has_value(),
                               has_mirror_scopes(credential.granted_scopes)};
}

// The ID token is decoded here independently of complete_google_connection, so a grant can be
// revoked even when that function fails on its own later checks.
std::optional<RejectedGrant> rejected_grant_from_response(const TokenResponse& response) {
  if (!response.id_token) return std::nullopt;
  auto claims = decode_id_token_claims(*response.id_token);
  if (!claims) return std::nullopt;
  // With no refresh token in the response, the access token is the one to revoke, so a decodable
  // response always yields a token.
  return RejectedGrant{std::move(claims->sub),
                       response.refresh_token.value_or(response.access_token)};
}

std::optional<std::string> revoke_token_for_rejected_consent(
    const std::optional<RejectedGrant>& grant, GoogleAccountStore& store) {
  if (!grant) return std::nullopt;
  // The result is an error for an unreadable credential, else an optional that is empty when the
  // account is not stored; both empty and refresh-tokenless accounts fall through to revoking.
  auto credential = load_google_credential(store, grant->account_id);
  if (!credential) return std::nullopt;
  if (*credential && (*credential)->refresh_token) return std::nullopt;
  return grant->token;
}

std::expected<GoogleCalendarAccount, GoogleCalendarError> complete_google_connection(
    GoogleCalendarState& state, TokenResponse response, GoogleCalendarAccess access,
    const std::optional<std::string>& login_hint) {
  // This is the first check, so a response without a refresh token is refused even when everything
  // else in it is valid.
  if (!response.refresh_token) {
    return std::unexpected(message_error(
        fmt::format("Google did not return a refresh token; revoke access at {} and reconnect",
                    GOOGLE_ACCOUNT_PERMISSIONS_PAGE)));
  }
  if (!response.id_token) return std::unexpected(message_error("token response missing id_token"));
  if (!response.scope) return std::unexpected(message_error("token response missing scope"));
  // Claim-decoding errors are passed through unchanged.
  auto claims = decode_id_token_claims(*response.id_token);
  if (!claims) return std::unexpected(claims.error());
  if (auto valid = validate_google_account_id(claims->sub); !valid)
    return std::unexpected(valid.error());
  // The hint is an account id, so it is compared with "sub", not with the email.
  if (login_hint && *login_hint != claims->sub) {
    return std::unexpected(GoogleCalendarError::make(Kind::AccountMismatch));
  }
  std::vector<std::string> granted = split_scopes(*response.scope);
  // The read scope is always required; for example, a Mirror request granted only the read and
  // events scopes fails because the app-created scope is absent.
  if (!contains(granted, read_scope()) ||
      (access == GoogleCalendarAccess::Mirror && !has_mirror_scopes(granted))) {
    return std::unexpected(GoogleCalendarError::make(Kind::ScopeNotGranted));
  }

  // The refresh token and scopes are moved out of the response here; only access_token and
  // expires_in are read from it afterwards.
  const StoredCredential credential{claims->sub, claims->email, std::move(response.refresh_token),
                                    std::move(granted)};
  if (auto saved = save_google_credential(state.account_store(), credential); !saved) {
    return std::unexpected(saved.error());
  }
  // Caching happens only after a successful save, so a failed save never leaves a cached token for
  // an unstored account.
  cache_access_token(state, credential.account_id, std::move(response.access_token),
                     response.expires_in);
  // needs_reauthorize is false because the refresh token was checked at the top.
  return GoogleCalendarAccount{credential.account_id, credential.account_email, false,
                               has_mirror_scopes(credential.granted_scopes)};
}

std::expected<GoogleCalendarAccount, GoogleCalendarError> connect_google_account(
    GoogleCalendarState& state, lib::BlockingPool& pool, lib::Opener& opener,
    const ConnectionRequest& request) {
  // The hint is validated before any listener is bound or browser opened.
  if (request.login_hint) {
    if (auto valid = validate_google_account_id(*request.login_hint); !valid) {
      return std::unexpected(valid.error());
    }
  }
  auto pkce = generate_pkce_pair();
  if (!pkce) return std::unexpected(pkce.error());
  auto oauth_state = generate_oauth_state();
  if (!oauth_state) return std::unexpected(oauth_state.error());
  auto listener = LoopbackListener::bind();
  if (!listener) return std::unexpected(listener.error());
  // The same redirect string is sent again in the code exchange, where it must match the one in
  // the consent URL.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener->port());

  const std::string consent_url = build_authorization_url(
      state.authorization_endpoint_base(), request.client.client_id, redirect_uri, pkce->challenge,
      *oauth_state, request.access, request.login_hint);
  if (auto opened = opener.open_url(consent_url); !opened) {
    return std::unexpected(message_error(opened.error()));
  }

  // Filled inside the pool task; the outer expected is run_to_completion's own failure, the inner
  // one is the redirect wait's.
  std::optional<std::expected<std::string, GoogleCalendarError>> code;
  auto ran = lib::run_to_completion(pool, [&] {
    code.emplace(wait_for_oauth_redirect(std::move(*listener), *oauth_state,
                                         state.oauth_redirect_timeout()));
  });
  if (!ran) return std::unexpected(message_error(ran.error()));
  if (!*code) return std::unexpected(code->error());

  // **code is the authorization code: one dereference for the optional, one for the expected.
  auto tokens = exchange_authorization_code(state.http_client(), state.endpoints(),
                                            request.client.client_id, request.client.client_secret,
                                            **code, redirect_uri, pkce->verifier);
  if (!tokens) return std::unexpected(tokens.error());

  // Taken before the move below, because complete_google_connection consumes the response.
  const std::optional<RejectedGrant> rejected = rejected_grant_from_response(*tokens);
  auto account =
      complete_google_connection(state, std::move(*tokens), request.access, request.login_hint);
  if (account) {
    log::info(LOG_TARGET, "Google Calendar account connected");
    return account;
  }
  const Kind kind = account.error().kind;
  // Only these two refusals revoke; other failures, such as a missing refresh token or a failed
  // save, leave Google's grant in place.
  if (kind == Kind::AccountMismatch || kind == Kind::ScopeNotGranted) {
    if (auto token = revoke_token_for_rejected_consent(rejected, state.account_store())) {
      // The revoke is detached on the pool; the original error is returned without waiting for it.
      spawn_grant_revoke(state, pool, std::move(*token), RevokeReason::RejectedConsent);
    }
  }
  return account;
}

}  // namespace lumivar::integrations::google_calendar
