/*
 * Builds the OAuth requests of a calendar connection and reads their answers. The scope texts and
 * the consent address are assembled from default_api_base() and percent_encode.
 * exchange_authorization_code and request_token_refresh both send a form through token_request and
 * send_google_request, and hand a 2xx body to parse_token_response. decode_id_token_claims reads
 * sub and email from an id_token such a response may carry. No state is shared between calls.
 */
#include "integrations/google_calendar/oauth.h"

#include <fmt/format.h>

#include "integrations/google_calendar/base64url.h"
#include "integrations/google_calendar/error_body.h"
#include "integrations/google_calendar/google_request.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

// Wraps `text` as a Message error; every failure worded in this file goes through it.
GoogleCalendarError message_error(std::string text) {
  return GoogleCalendarError::make(Kind::Message, std::move(text));
}

// Both token calls share this request: a POST to the token base plus "/token" with a form-encoded
// body and no Authorization header, so the client credentials travel only in the form fields.
http_client::HttpRequest token_request(const GoogleCalendarSettings& endpoints, std::string body) {
  http_client::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.token_endpoint_base + "/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  return request;
}

}  // namespace

// Each scope is the API base plus a fixed path, so all three follow whatever default_api_base()
// returns.
std::string read_scope() { return default_api_base() + "/auth/calendar.readonly"; }
std::string events_scope() { return default_api_base() + "/auth/calendar.events"; }
std::string app_created_scope() { return default_api_base() + "/auth/calendar.app.created"; }

// Read gives "openid email {read}"; Mirror appends the events and app-created scopes, each after
// one blank, keeping a single blank-separated list.
std::string requested_scopes(GoogleCalendarAccess access) {
  std::string scopes = "openid email " + read_scope();
  if (access == GoogleCalendarAccess::Mirror) {
    scopes += ' ' + events_scope() + ' ' + app_created_scope();
  }
  return scopes;
}

// Skips each run of whitespace, then takes the following run of other bytes as one scope; the
// start check drops the empty token a trailing run would leave. Example: " a\t\tb \n" gives ["a",
// "b"]; empty or all-blank text gives an empty list.
std::vector<std::string> split_scopes(std::string_view scope_text) {
  std::vector<std::string> scopes;
  size_t i = 0;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < scope_text.size()) {
    while (i < scope_text.size() && is_space(scope_text[i])) ++i;
    const size_t start = i;
    while (i < scope_text.size() && !is_space(scope_text[i])) ++i;
    if (i > start) scopes.emplace_back(scope_text.substr(start, i - start));
  }
  return scopes;
}

std::string build_authorization_url(std::string_view authorization_base, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state, GoogleCalendarAccess access,
                                    const std::optional<std::string>& login_hint) {
  // Only the base goes in raw; every caller value is percent-encoded, so the blanks of the scope
  // text become %20, matching the literal %20 in prompt.
  std::string url = fmt::format(
      "{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope={}"
      "&access_type=offline&prompt=select_account%20consent&code_challenge={}"
      "&code_challenge_method=S256&state={}",
      authorization_base, percent_encode(client_id), percent_encode(redirect_uri),
      percent_encode(requested_scopes(access)), percent_encode(code_challenge),
      percent_encode(state));
  if (access == GoogleCalendarAccess::Mirror) url += "&include_granted_scopes=true";
  // An engaged but empty hint still appends "&login_hint=" with no value.
  if (login_hint) url += "&login_hint=" + percent_encode(*login_hint);
  return url;
}

// Members are read in a fixed order (access_token, expires_in, refresh_token, scope, id_token),
// and the first failure's JSON-reader message is the one returned.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json::Json& object = *parsed;
  if (!object.is_object())
    return std::unexpected(json::invalid_type(object, "struct TokenResponse").message);
  TokenResponse response;
  auto access_token = json::required_string(object, "access_token");
  if (!access_token) return std::unexpected(access_token.error().message);
  auto expires_in = json::required_u64(object, "expires_in");
  if (!expires_in) return std::unexpected(expires_in.error().message);
  auto refresh_token = json::optional_string(object, "refresh_token");
  if (!refresh_token) return std::unexpected(refresh_token.error().message);
  auto scope = json::optional_string(object, "scope");
  if (!scope) return std::unexpected(scope.error().message);
  auto id_token = json::optional_string(object, "id_token");
  if (!id_token) return std::unexpected(id_token.error().message);
  response.access_token = std::move(*access_token);
  response.expires_in = *expires_in;
  response.refresh_token = std::move(*refresh_token);
  response.scope = std::move(*scope);
  response.id_token = std::move(*id_token);
  return response;
}

std::expected<IdTokenClaims, GoogleCalendarError> decode_id_token_claims(
    std::string_view id_token) {
  // Only the first dot is required: "h.p.s" and "h.p" both give payload "p", because on a two-part
  // token the second find returns npos and substr keeps the rest.
  const size_t first_dot = id_token.find('.');
  if (first_dot == std::string_view::npos)
    return std::unexpected(message_error("malformed id_token"));
  std::string_view payload = id_token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

  auto bytes = base64url_decode(payload);
  if (!bytes)
    return std::unexpected(message_error(fmt::format("id_token decode failed: {}", bytes.error())));
  auto claims = json::parse_strict(*bytes);
  if (!claims) {
    return std::unexpected(
        message_error(fmt::format("id_token parse failed: {}", claims.error().message)));
  }
  // Yields nothing for a payload that is not an object or a member that is absent or not a string,
  // so a JSON array or a numeric sub is reported as a missing claim, not as a type error.
  const auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    if (!claims->is_object()) return std::nullopt;
    const auto it = claims->find(key);
    if (it == claims->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // sub is checked first, so a payload lacking both claims reports only the missing sub.
  auto sub = string_member("sub");
  if (!sub) return std::unexpected(message_error("id_token missing sub claim"));
  auto email = string_member("email");
  if (!email) return std::unexpected(message_error("id_token missing email claim"));
  return IdTokenClaims{std::move(*sub), std::move(*email)};
}

std::expected<TokenResponse, GoogleCalendarError> exchange_authorization_code(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view client_id, std::string_view client_secret, std::string_view code,
    std::string_view redirect_uri, std::string_view code_verifier) {
  auto response =
      send_google_request(client, endpoints,
                          token_request(endpoints, form_body({
                                                       {"client_id", client_id},
                                                       {"client_secret", client_secret},
                                                       {"code", code},
                                                       {"redirect_uri", redirect_uri},
                                                       {"grant_type", "authorization_code"},
                                                       {"code_verifier", code_verifier},
                                                   })));
  // No answer at all: request_failure turns the transport error into the returned error.
  if (!response) return std::unexpected(request_failure(response.error()));
  // A non-2xx answer is never parsed; its status and its body, passed through
  // redact_google_error_body, go into a Message.
  if (!response->is_success()) {
    return std::unexpected(
        message_error(fmt::format("token exchange failed ({}): {}", status_text(response->status),
                                  redact_google_error_body(body_text(*response)))));
  }
  auto tokens = parse_token_response(response->body);
  // The parser's own message is discarded in favour of decode_failure().
  if (!tokens) return std::unexpected(decode_failure());
  return std::move(*tokens);
}

std::expected<TokenResponse, RefreshRequestFailure> request_token_refresh(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view client_id, std::string_view client_secret, std::string_view refresh_token) {
  auto response = send_google_request(client, endpoints,
                                      token_request(endpoints, form_body({
                                                                   {"client_id", client_id},
                                                                   {"client_secret", client_secret},
                                                                   {"refresh_token", refresh_token},
                                                                   {"grant_type", "refresh_token"},
                                                               })));
  // grant_rejected is false for every failure except the invalid_grant refusal below.
  if (!response)
    return std::unexpected(RefreshRequestFailure{false, request_failure(response.error())});
  if (!response->is_success()) {
    // The body text is read once and used both for the grant test and, redacted, for the message.
    const std::string body = body_text(*response);
    // A plain case-sensitive substring test that applies at any non-2xx status, so a 400 and a 500
    // whose bodies contain "invalid_grant" both become InvalidGrant.
    if (body.find("invalid_grant") != std::string::npos) {
      return std::unexpected(
          RefreshRequestFailure{true, GoogleCalendarError::make(Kind::InvalidGrant)});
    }
    return std::unexpected(RefreshRequestFailure{
        false,
        message_error(fmt::format("token refresh failed ({}): {}", status_text(response->status),
                                  redact_google_error_body(body)))});
  }
  auto tokens = parse_token_response(response->body);
  // As in the exchange, an unreadable 2xx body becomes decode_failure(), with grant_rejected
  // false.
  if (!tokens) return std::unexpected(RefreshRequestFailure{false, decode_failure()});
  return std::move(*tokens);
}

}  // namespace lumivar::integrations::google_calendar
