// The rules every request of the calendar integration to Google follows: where it may go, how a
// form body is written, how a failure without a response becomes a calendar error, and how an
// HTTP status and a refused body are written into a message. Requests carry client secrets,
// authorization codes and bearer tokens, so they go only over https; plain http is sent only to a
// loopback fake that http_client::admit_loopback_test_url admits, and only when the settings were
// built for tests.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http_client/http_client.h"
#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/state.h"

namespace lumivar::integrations::google_calendar {

// Sends `request` through `client` when its URL may carry credentials: an https URL as it is, or
// (with settings.loopback_http_for_testing) the URL that admit_loopback_test_url returns. Errors:
// those of HttpClient::send, and a Builder error carrying the URL for a URL that may not be used.
// Blocks; thread-safe.
std::expected<http_client::HttpResponse, http_client::HttpError> send_google_request(
    const http_client::HttpClient& client, const GoogleCalendarSettings& settings,
    http_client::HttpRequest request);

// An application/x-www-form-urlencoded body of the fields in the order given, names and values
// passed through percent_encode.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// The calendar error of a request that failed in the client: Message when the response had begun
// to arrive (its body could not be read), else Transport; the text is describe_http_error's.
GoogleCalendarError request_failure(const http_client::HttpError& error);

// The calendar error of a 2xx body that could not be decoded: Message "decode error".
GoogleCalendarError decode_failure();

// "404 Not Found", or "499 <unknown status code>" for a status without a standard phrase.
std::string status_text(int status);

// The response body as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string body_text(const http_client::HttpResponse& response);

// The header value "Bearer {token}".
std::string bearer(std::string_view access_token);

}  // namespace lumivar::integrations::google_calendar
