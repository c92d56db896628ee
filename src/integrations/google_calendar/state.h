// GoogleCalendarState: everything the Google Calendar integration keeps between two commands —
// where Google's endpoints are, how long a sign-in waits for the browser's redirect, the HTTP
// client every calendar request goes through, the account store (the secure store of the
// connected accounts and its lock) and the in-memory access-token cache. The windowed program
// builds exactly one at start-up and registers it as managed state; every calendar command
// receives it. The OAuth client id and secret are not part of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http_client/http_client.h"
#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/secret_store.h"
#include "integrations/google_calendar/token_cache.h"

namespace lumivar::integrations::google_calendar {

// The Google endpoint bases the program is built with: https origins without a trailing slash
// (build settings LUMIVAR_GOOGLE_AUTHORIZATION_BASE, LUMIVAR_GOOGLE_TOKEN_BASE,
// LUMIVAR_GOOGLE_API_BASE).
std::string default_authorization_endpoint_base();
std::string default_token_endpoint_base();
std::string default_api_base();

// The log target of every calendar log line.
inline constexpr std::string_view LOG_TARGET = "integrations::google_calendar";

// How long the loopback listener waits for the browser to come back from Google's sign-in.
inline constexpr std::chrono::seconds DEFAULT_OAUTH_REDIRECT_TIMEOUT{60};

// Where the integration talks to Google. Every base is an origin without a trailing slash; users
// append a path that begins with "/". Tests point them at fake servers on 127.0.0.1.
// Options struct; intentionally copyable.
struct GoogleCalendarSettings {
  // OAuth 2.0 authorization server ("/o/oauth2/v2/auth" is appended).
  std::string authorization_endpoint_base = default_authorization_endpoint_base();
  // OAuth 2.0 token service ("/token" is appended).
  std::string token_endpoint_base = default_token_endpoint_base();
  // Google API host ("/calendar/v3/..." paths are appended).
  std::string api_base = default_api_base();
  // Grant revocation ("/revoke" is appended). Default: the token service's origin.
  std::string revoke_endpoint_base = default_token_endpoint_base();
  // Default 60 s.
  std::chrono::seconds oauth_redirect_timeout = DEFAULT_OAUTH_REDIRECT_TIMEOUT;
  // Lets requests go to plain-http fakes on this machine: a URL that is not https is sent only
  // when http_client::admit_loopback_test_url admits it. Default false: https only. Only tests
  // and the test driver set it.
  bool loopback_http_for_testing = false;
};

// Built once on the start-up path and then shared by all calendar commands, which may run at the
// same time. Only the account store and the token cache change after construction, each under
// its own lock; everything else is const. Thread-safe.
class GoogleCalendarState {
 public:
  // The program's state: the default settings, the process-wide default HTTP client and the
  // Secret Service store whose service name is `service_name` (the application identifier).
  // Never fails; the keyring is first reached by the first account operation.
  explicit GoogleCalendarState(std::string_view service_name);
  // The same with the given secure store and settings. REQUIRES: `secret_store` is not null.
  GoogleCalendarState(std::shared_ptr<SecretStore> secret_store, GoogleCalendarSettings settings);
  GoogleCalendarState(const GoogleCalendarState&) = delete;
  GoogleCalendarState& operator=(const GoogleCalendarState&) = delete;

  const std::string& authorization_endpoint_base() const {
    return settings_.authorization_endpoint_base;
  }
  const std::string& token_endpoint_base() const { return settings_.token_endpoint_base; }
  const std::string& api_base() const { return settings_.api_base; }
  const std::string& revoke_endpoint_base() const { return settings_.revoke_endpoint_base; }
  std::chrono::seconds oauth_redirect_timeout() const { return settings_.oauth_redirect_timeout; }
  // All of the above; requests copy it when they must outlive a command.
  const GoogleCalendarSettings& endpoints() const { return settings_; }

  // A handle on the program's default HTTP client (copies share its connections).
  const http_client::HttpClient& http_client() const { return http_client_; }

  GoogleAccountStore& account_store() { return account_store_; }
  TokenCache& token_cache() { return token_cache_; }

 private:
  // const after construction
  const http_client::HttpClient http_client_;
  const GoogleCalendarSettings settings_;
  // provide their own synchronisation
  GoogleAccountStore account_store_;
  TokenCache token_cache_;
};

}  // namespace lumivar::integrations::google_calendar
