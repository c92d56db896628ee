/*
 * Writes shoot days into the user's product calendar through the Calendar API.
 * ensure_product_calendar finds a writable calendar with the product name in the calendar list, or
 * creates one. shoot_day_event_id turns a shoot day's UUID into a fixed event id, so each write
 * can address its event directly. upsert_shoot_day_event and delete_shoot_day_event send their
 * requests through send_write, which maps any non-2xx answer with classify_google_api_error.
 * Requests that get no answer are reported with calendar ids hidden from their text.
 */
#include "integrations/google_calendar/mirror.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "error_redaction/error_redaction.h"
#include "integrations/google_calendar/api.h"
#include "integrations/google_calendar/error_body.h"
#include "integrations/google_calendar/google_request.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

// Texts that, when found in a 403 body, mean the token lacks a needed scope.
constexpr std::array<std::string_view, 3> SCOPE_MARKERS = {
    "insufficientPermissions", "insufficient_scope", "ACCESS_TOKEN_SCOPE_INSUFFICIENT"};

constexpr std::string_view UPDATE_LABEL = "shoot day event update";
constexpr std::string_view INSERT_LABEL = "shoot day event insert";
constexpr std::string_view DELETE_LABEL = "shoot day event delete";
constexpr std::string_view CREATE_LABEL = "calendar create";

// The header counts only if every byte is a tab or printable ASCII, so a header with control or
// non-ASCII bytes never yields InsufficientScope.
bool names_missing_scope(const std::optional<std::string>& www_authenticate) {
  if (!www_authenticate) return false;
  const bool printable =
      std::all_of(www_authenticate->begin(), www_authenticate->end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
      });
  return printable && www_authenticate->find("insufficient_scope") != std::string::npos;
}

// The failure of a request without an answer, with every calendar id in its text hidden.
GoogleCalendarError no_answer(const http_client::HttpError& error) {
  GoogleCalendarError failure = request_failure(error);
  // The request URL carries the percent-encoded calendar id, so the failure text is redacted
  // before it is returned.
  failure.text = error_redaction::redact_calendar_ids_in_url(failure.text);
  return failure;
}

// Sends a Calendar API write and keeps only its outcome: success for any 2xx (the body is not
// read), else the classified refusal.
std::expected<void, GoogleCalendarError> send_write(const http_client::HttpClient& client,
                                                    const GoogleCalendarSettings& endpoints,
                                                    std::string_view access_token,
                                                    std::string method, std::string url,
                                                    std::string body, std::string_view label) {
  http_client::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", bearer(access_token)}};
  // DELETE passes an empty body and so sends no Content-Type; the writes with JSON bodies do send
  // one.
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto response = send_google_request(client, endpoints, std::move(request));
  if (!response) return std::unexpected(no_answer(response.error()));
  if (response->is_success()) return {};
  return std::unexpected(classify_google_api_error(*response, label));
}

// The 16 bytes of a UUID text in one of the accepted forms.
std::optional<std::array<unsigned char, 16>> parse_uuid(std::string_view text) {
  // Accepts four forms: 32 bare hex digits, the 36-character hyphenated form, that form in braces
  // (38 characters), or that form after "urn:uuid:" (9 + 36 = 45). Each wrapped form is cut down
  // to its 36 characters before the digits are read.
  constexpr std::string_view URN_PREFIX = "urn:uuid:";
  bool hyphenated = true;
  if (text.size() == 32) {
    hyphenated = false;
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  } else if (text.size() == 45) {
    if (!text.starts_with(URN_PREFIX)) return std::nullopt;
    text.remove_prefix(URN_PREFIX.size());
  } else if (text.size() != 36) {
    return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // In the hyphenated form the hyphens must sit exactly at offsets 8, 13, 18 and 23.
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const auto value = hex_digit_value(text[i]);
    if (!value) return std::nullopt;
    // Two hex digits fill one byte, the first as the high nibble, so "a" then "b" give 0xab. Every
    // accepted form leaves exactly 32 digits, so all 16 bytes are filled.
    bytes[digits / 2] = static_cast<unsigned char>(bytes[digits / 2] << 4 | *value);
    ++digits;
  }
  return bytes;
}

json::OrderedJson date_time_json(const EventDateTime& when) {
  json::OrderedJson out = json::OrderedJson::object();
  if (when.date) out["date"] = *when.date;
  if (when.date_time) out["dateTime"] = *when.date_time;
  return out;
}

// An all-day event carries its text as a date and any other event as a dateTime; date_time_json
// writes only the member that is set.
EventDateTime event_date_time(const std::string& text, bool all_day) {
  EventDateTime when;
  (all_day ? when.date : when.date_time) = text;
  return when;
}

}  // namespace

GoogleCalendarError classify_google_api_error(const http_client::HttpResponse& response,
                                              std::string_view label) {
  // The WWW-Authenticate header is checked before the status, so a response with any status whose
  // header names insufficient_scope becomes InsufficientScope. The body markers count only on a
  // 403.
  const std::string body = body_text(response);
  if (names_missing_scope(response.header("WWW-Authenticate"))) {
    return GoogleCalendarError::make(Kind::InsufficientScope);
  }
  if (response.status == 403) {
    for (const auto marker : SCOPE_MARKERS) {
      if (response.body.find(marker) != std::string::npos) {
        return GoogleCalendarError::make(Kind::InsufficientScope);
      }
    }
  }
  switch (response.status) {
    case 401:
      return GoogleCalendarError::make(Kind::Unauthorized);
    // 410 is treated like 404, so deletes and upserts treat a removed event as absent.
    case 404:
    case 410:
      return GoogleCalendarError::make(Kind::NotFound);
    case 409:
      return GoogleCalendarError::make(Kind::Conflict);
    default:
      // Any other status becomes a Message holding the label, the status text and the error body
      // after redact_google_error_body.
      return GoogleCalendarError::make(
          Kind::Message, fmt::format("{} failed ({}): {}", label, status_text(response.status),
                                     redact_google_error_body(body)));
  }
}

const CalendarListItem* find_product_calendar(const std::vector<CalendarListItem>& items) {
  for (const auto& item : items) {
    // The first writable calendar with exactly the product name wins. A calendar with that name
    // that is not writable is passed over, which makes ensure_product_calendar create another.
    if (item.summary == PRODUCT_CALENDAR_NAME && is_writable_calendar(item)) return &item;
  }
  return nullptr;
}

std::expected<GoogleCalendarSummary, GoogleCalendarError> ensure_product_calendar(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token) {
  auto items = fetch_calendar_list(client, endpoints, access_token);
  if (!items) return std::unexpected(items.error());
  if (const CalendarListItem* found = find_product_calendar(*items))
    return to_calendar_summary(*found);

  http_client::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.api_base + "/calendar/v3/calendars";
  request.headers = {{"Authorization", bearer(access_token)}, {"Content-Type", "application/json"}};
  request.body = json::dump_compact(json::OrderedJson{{"summary", PRODUCT_CALENDAR_NAME}});
  auto response = send_google_request(client, endpoints, std::move(request));
  if (!response) return std::unexpected(no_answer(response.error()));
  if (!response->is_success())
    return std::unexpected(classify_google_api_error(*response, CREATE_LABEL));
  auto created = decode_created_calendar(response->body);
  if (!created) return std::unexpected(decode_failure());
  GoogleCalendarSummary summary;
  summary.id = std::move(created->id);
  // If the answer to the creation has no summary, the product name that was requested is used.
  summary.summary = created->summary.value_or(std::string(PRODUCT_CALENDAR_NAME));
  return summary;
}

std::expected<std::string, GoogleCalendarError> shoot_day_event_id(std::string_view shoot_day_id) {
  // Each group of 5 bits picks one of these 32 characters. The 16 bytes hold 128 bits: 25 full
  // groups use 125 bits and the last 3 make a 26th character, so every id has 26 characters. The
  // same UUID gives the same id in any accepted form, which lets repeated writes reach the same
  // event.
  static constexpr char ALPHABET[] = "0123456789abcdefghijklmnopqrstuv";
  const auto bytes = parse_uuid(shoot_day_id);
  if (!bytes) {
    return std::unexpected(GoogleCalendarError::make(Kind::Message, "shoot day id is not a UUID"));
  }
  std::string id;
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char byte : *bytes) {
    // At most 12 meaningful bits are held here (up to 4 left over plus 8 new); the & 0x1F mask
    // discards the older bits above them.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      id += ALPHABET[(buffer >> bits) & 0x1F];
    }
  }
  // The last 3 bits, followed by two zero bits.
  if (bits > 0) id += ALPHABET[(buffer << (5 - bits)) & 0x1F];
  return id;
}

ShootDayEventBody build_shoot_day_event(std::string event_id,
                                        const GoogleCalendarShootDayEvent& event) {
  ShootDayEventBody body;
  body.id = std::move(event_id);
  body.summary = event.title;
  body.start = event_date_time(event.start, event.all_day);
  body.end = event_date_time(event.end, event.all_day);
  return body;
}

std::string shoot_day_event_body_json(const ShootDayEventBody& body) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = body.id;
  out["summary"] = body.summary;
  out["start"] = date_time_json(body.start);
  out["end"] = date_time_json(body.end);
  // OrderedJson keeps insertion order, so the JSON always lists id, summary, start, end and status
  // in that order.
  out["status"] = body.status;
  return json::dump_compact(out);
}

std::string shoot_day_event_url(std::string_view api_base, std::string_view calendar_id,
                                std::string_view event_id) {
  // Both ids are percent-encoded so that characters in them cannot change the structure of the
  // URL's path.
  return fmt::format("{}/calendar/v3/calendars/{}/events/{}", api_base, percent_encode(calendar_id),
                     percent_encode(event_id));
}

std::expected<void, GoogleCalendarError> update_shoot_day_event(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view calendar_id, const ShootDayEventBody& body) {
  return send_write(client, endpoints, access_token, "PUT",
                    shoot_day_event_url(endpoints.api_base, calendar_id, body.id),
                    shoot_day_event_body_json(body), UPDATE_LABEL);
}

std::expected<std::string, GoogleCalendarError> upsert_shoot_day_event(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view calendar_id,
    const GoogleCalendarShootDayEvent& event) {
  auto event_id = shoot_day_event_id(event.shoot_day_id);
  if (!event_id) return std::unexpected(event_id.error());
  const ShootDayEventBody body = build_shoot_day_event(*event_id, event);

  // The update by fixed id comes first, and when the event exists it is the only request. NotFound
  // (404 or 410) falls through to an insert with the same id; any other failure is returned.
  auto updated = update_shoot_day_event(client, endpoints, access_token, calendar_id, body);
  if (updated) return std::move(*event_id);
  if (updated.error().kind != Kind::NotFound) return std::unexpected(updated.error());

  auto inserted = send_write(client, endpoints, access_token, "POST",
                             fmt::format("{}/calendar/v3/calendars/{}/events", endpoints.api_base,
                                         percent_encode(calendar_id)),
                             shoot_day_event_body_json(body), INSERT_LABEL);
  if (inserted) return std::move(*event_id);
  // Only Conflict leads to the second update, and that update's result, even NotFound, is final.
  if (inserted.error().kind != Kind::Conflict) return std::unexpected(inserted.error());

  // Another writer created the event between our update and insert: overwrite it.
  auto again = update_shoot_day_event(client, endpoints, access_token, calendar_id, body);
  if (!again) return std::unexpected(again.error());
  return std::move(*event_id);
}

std::expected<void, GoogleCalendarError> delete_shoot_day_event(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view calendar_id, std::string_view shoot_day_id) {
  auto event_id = shoot_day_event_id(shoot_day_id);
  if (!event_id) return std::unexpected(event_id.error());
  auto deleted =
      send_write(client, endpoints, access_token, "DELETE",
                 shoot_day_event_url(endpoints.api_base, calendar_id, *event_id), "", DELETE_LABEL);
  // An event that is already gone counts as deleted, so deleting the same shoot day twice
  // succeeds.
  if (!deleted && deleted.error().kind == Kind::NotFound) return {};
  return deleted;
}

}  // namespace lumivar::integrations::google_calendar
