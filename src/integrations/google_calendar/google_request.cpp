/*
 * Puts Google requests through one gate: send_google_request refuses every URL that is not https
 * unless test settings allow a loopback address, which then replaces the URL. The other helpers
 * turn client failures and responses into calendar errors and message text.
 */
#include "integrations/google_calendar/google_request.h"

#include <fmt/format.h>

#include "http_client/error.h"
#include "http_client/loopback.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  if (url.size() < SCHEME.size()) return false;
  for (size_t i = 0; i < SCHEME.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != SCHEME[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<http_client::HttpResponse, http_client::HttpError> send_google_request(
    const http_client::HttpClient& client, const GoogleCalendarSettings& settings,
    http_client::HttpRequest request) {
  // Outside tests every non-https URL is refused with a Builder error and nothing is sent.
  if (!is_https(request.url)) {
    auto admitted = settings.loopback_http_for_testing
                        ? http_client::admit_loopback_test_url(request.url)
                        : std::nullopt;
    if (!admitted) {
      http_client::HttpError refused;
      refused.category = http_client::HttpErrorCategory::Builder;
      refused.url = request.url;
      refused.detail = "only https URLs may carry Google credentials";
      return std::unexpected(std::move(refused));
    }
    // The request goes to the address the admission returns, not to the URL as given.
    request.url = std::move(*admitted);
  }
  return client.send(request);
}

// A separator goes only between fields; an empty list yields an empty body.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += percent_encode(name);
    body += '=';
    body += percent_encode(value);
  }
  return body;
}

GoogleCalendarError request_failure(const http_client::HttpError& error) {
  // A Body failure means the response had started, so it becomes a Message rather than a Transport
  // error.
  const auto kind = error.category == http_client::HttpErrorCategory::Body
                        ? GoogleCalendarErrorKind::Message
                        : GoogleCalendarErrorKind::Transport;
  return GoogleCalendarError::make(kind, http_client::describe_http_error(error));
}

// An HttpError with only its category set, so the text is the client's standard wording for a
// decode failure.
GoogleCalendarError decode_failure() {
  http_client::HttpError error;
  error.category = http_client::HttpErrorCategory::Decode;
  return GoogleCalendarError::make(GoogleCalendarErrorKind::Message,
                                   http_client::describe_http_error(error));
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, http_client::status_reason_phrase(status));
}

std::string body_text(const http_client::HttpResponse& response) {
  return json::to_valid_utf8(response.body);
}

std::string bearer(std::string_view access_token) { return fmt::format("Bearer {}", access_token); }

}  // namespace lumivar::integrations::google_calendar
