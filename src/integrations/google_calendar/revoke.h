// Grant revoke: withdraws at Google a grant the program no longer keeps (after a disconnect, or
// after a connection the program refused) with one request to Google's token revocation
// endpoint. It runs detached on the blocking pool with a 5-second deadline; its outcome is only
// logged, nothing retries and no stored state changes. The request carries the token alone: no
// client id, no client secret, no authorisation header.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/http_client.h"
#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/state.h"

namespace lumivar::lib {
class BlockingPool;
}

namespace lumivar::integrations::google_calendar {

// Why a grant is revoked; it only labels the log lines.
enum class RevokeReason : uint8_t {
  Disconnect,       // "disconnect"
  RejectedConsent,  // "rejected consent"
};

std::string_view revoke_reason_text(RevokeReason reason);

// How long a revoke may take before it is abandoned.
inline constexpr std::chrono::milliseconds GRANT_REVOKE_DEADLINE{5000};

// POST "{revoke base}/revoke" with the one form field token. Success: any 2xx (the body is not
// read). Errors: Transport (no response within the client's limits or `timeout`, when given);
// Message "token revoke failed ({status}): {redacted body}". Blocks.
std::expected<void, GoogleCalendarError> revoke_google_token(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view token, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Revokes `token` within `deadline` and logs the outcome: info "Google grant revoked ({reason})",
// or warning "Google grant revoke failed ({reason}): {error text, or "timed out"}". Blocks.
void revoke_grant_and_log(const http_client::HttpClient& client,
                          const GoogleCalendarSettings& endpoints, std::string_view token,
                          RevokeReason reason, std::chrono::milliseconds deadline);

// Starts revoke_grant_and_log with GRANT_REVOKE_DEADLINE as a detached job of `pool` and returns
// at once. The job owns copies of the endpoints, the client handle and the token. Any thread.
void spawn_grant_revoke(const GoogleCalendarState& state, lib::BlockingPool& pool,
                        std::string token, RevokeReason reason);

}  // namespace lumivar::integrations::google_calendar
