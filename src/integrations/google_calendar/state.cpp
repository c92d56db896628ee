/*
 * Supplies the default Google endpoint bases from build settings and the two GoogleCalendarState
 * constructors. The service-name constructor delegates to the general one with a new Secret
 * Service store and default settings.
 */
#include "integrations/google_calendar/state.h"

#include "build_settings.h"
#include "integrations/google_calendar/secret_service_store.h"

namespace lumivar::integrations::google_calendar {

std::string default_authorization_endpoint_base() { return LUMIVAR_GOOGLE_AUTHORIZATION_BASE; }
std::string default_token_endpoint_base() { return LUMIVAR_GOOGLE_TOKEN_BASE; }
std::string default_api_base() { return LUMIVAR_GOOGLE_API_BASE; }

// Building the store does not contact the keyring, so this constructor cannot fail on keyring
// access.
GoogleCalendarState::GoogleCalendarState(std::string_view service_name)
    : GoogleCalendarState(std::make_shared<SecretServiceStore>(std::string(service_name)),
                          GoogleCalendarSettings{}) {}

// Members are initialised in declaration order: the HTTP client, the settings, then the account
// store, which takes ownership of the secret store. The token cache starts empty.
GoogleCalendarState::GoogleCalendarState(std::shared_ptr<SecretStore> secret_store,
                                         GoogleCalendarSettings settings)
    : http_client_(http_client::default_client()),
      settings_(std::move(settings)),
      account_store_(std::move(secret_store)) {}

}  // namespace lumivar::integrations::google_calendar
