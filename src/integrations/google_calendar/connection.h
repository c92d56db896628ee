// Account connection: connects a Google account (or reconnects one) through the OAuth sign-in in
// the system browser, exchanges the authorization code for tokens, checks what Google granted,
// stores the account's credential and caches its first access token. A connection that Google
// completed but the program refuses (another account signed in than the hinted one, or a needed
// permission missing) has its fresh grant revoked again, unless the account that signed in
// already has a stored refresh token. The verifier, the state value, the code, the ID token and
// the client secret are forgotten when the attempt ends; none of them is logged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/oauth.h"
#include "integrations/google_calendar/state.h"
#include "integrations/google_calendar/token.h"

namespace lumivar::lib {
class BlockingPool;
class Opener;
}  // namespace lumivar::lib

namespace lumivar::integrations::google_calendar {

// A connected account as the front end sees it: {"accountId","accountEmail","needsReauthorize",
// "mirrorAccess"}. Value type; copyable.
struct GoogleCalendarAccount {
  std::string account_id;
  std::string account_email;
  bool needs_reauthorize = false;  // the account has no refresh token
  bool mirror_access = false;      // the grant allows mirroring (has_mirror_scopes)
  friend bool operator==(const GoogleCalendarAccount&, const GoogleCalendarAccount&) = default;
};

// True iff `scopes` holds both the events scope and the app-created scope, each as a whole text.
bool has_mirror_scopes(const std::vector<std::string>& scopes);

// The account record of a stored credential.
GoogleCalendarAccount account_from_credential(const StoredCredential& credential);

// What would be revoked if a connection is refused: the account that signed in and one token of
// the fresh grant (its refresh token, else its access token). Holds a secret.
// Value type; intentionally copyable.
struct RejectedGrant {
  std::string account_id;
  std::string token;
};

// The rejected grant of a token response; nothing when it has no ID token or its claims cannot
// be read.
std::optional<RejectedGrant> rejected_grant_from_response(const TokenResponse& response);

// The token to revoke after a refused connection: the grant's token when its account is not
// connected or has no stored refresh token; nothing when there is no grant, the account's
// credential cannot be read, or the account keeps a stored refresh token (revoking the fresh
// grant could end that one as well).
std::optional<std::string> revoke_token_for_rejected_consent(
    const std::optional<RejectedGrant>& grant, GoogleAccountStore& store);

// Checks a token response and, when it passes, saves the credential and caches the access token.
// Checks in this order: a refresh token ("Google did not return a refresh token; revoke access
// at {permissions page} and reconnect"), an ID token ("token response missing id_token"), a scope
// text ("token response missing scope"), the ID token's claims, a valid "sub" ("invalid Google
// account id"), the hint equal to "sub" (AccountMismatch), the read scope granted and, for
// mirror, the two mirror scopes (ScopeNotGranted). Then saves (the store's errors, such as the
// eleventh account) and caches. Nothing is stored before the save.
std::expected<GoogleCalendarAccount, GoogleCalendarError> complete_google_connection(
    GoogleCalendarState& state, TokenResponse response, GoogleCalendarAccess access,
    const std::optional<std::string>& login_hint);

// The arguments of a connection. Holds a secret. Value type; intentionally copyable.
struct ConnectionRequest {
  OAuthClient client;
  GoogleCalendarAccess access = GoogleCalendarAccess::Read;
  std::optional<std::string> login_hint;  // the account id that must sign in
};

// One connection attempt: checks the hint, binds the loopback listener, opens the consent page
// with `opener`, waits on `pool` for the redirect (at most the state's redirect timeout), exchanges
// the code and completes the connection. On AccountMismatch or ScopeNotGranted the fresh grant is
// revoked as revoke_token_for_rejected_consent decides, detached on `pool`. Logs "Google Calendar
// account connected" on success. Errors: those of the steps (see loopback_redirect.h, oauth.h and
// complete_google_connection), Message with the opener's text when the browser cannot be opened.
// Blocks.
std::expected<GoogleCalendarAccount, GoogleCalendarError> connect_google_account(
    GoogleCalendarState& state, lib::BlockingPool& pool, lib::Opener& opener,
    const ConnectionRequest& request);

}  // namespace lumivar::integrations::google_calendar
