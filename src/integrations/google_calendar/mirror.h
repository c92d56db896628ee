// The calendar integration's writes to Google Calendar: the program's own calendar ("Lumivar"),
// found or created, and the shoot-day mirror, which keeps one event per shoot day in a calendar
// of the photographer's choice. The event id is computed from the shoot day's UUID, so no table
// of shoot days and events exists anywhere: mirroring the same shoot day again addresses the same
// event, and removing it needs nothing but the shoot day id. Also the classification of a refused
// answer that these writes share. Each operation takes the access token from its caller (the
// authorised call, with its one retry after Unauthorized); nothing here retries or logs.
// Blocking; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/http_client.h"
#include "integrations/google_calendar/api_records.h"
#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/state.h"

namespace lumivar::integrations::google_calendar {

// The error of an answer whose status is outside 200 to 299, for the operation `label` ("calendar
// create", "shoot day event update", ...). In this order: InsufficientScope when the first
// WWW-Authenticate value is printable (bytes 32 to 126 and tab) and holds "insufficient_scope",
// or when a 403 body holds "insufficientPermissions", "insufficient_scope" or
// "ACCESS_TOKEN_SCOPE_INSUFFICIENT"; then Unauthorized (401), NotFound (404, 410), Conflict
// (409); else Message "{label} failed ({status}): {redacted body}".
GoogleCalendarError classify_google_api_error(const http_client::HttpResponse& response,
                                              std::string_view label);

// The name of the program's own calendar, compared byte for byte and sent on creation.
inline constexpr std::string_view PRODUCT_CALENDAR_NAME = "Lumivar";

// The first entry whose summary is exactly PRODUCT_CALENDAR_NAME (its summaryOverride plays no
// part) and whose access role is "writer" or "owner"; null when none. The pointer is into
// `items`.
const CalendarListItem* find_product_calendar(const std::vector<CalendarListItem>& items);

// The product calendar: the one find_product_calendar picks from the account's calendar list,
// else a new one made by POST "{api base}/calendar/v3/calendars" {"summary":"Lumivar"} (its
// summary: the answer's when present, even empty, else "Lumivar"; primary false, no colour, no
// override). Errors: those of fetch_calendar_list; Transport (no answer to the creation);
// classify_google_api_error with "calendar create"; Message "decode error" (an answer without an
// id, or not JSON).
std::expected<GoogleCalendarSummary, GoogleCalendarError> ensure_product_calendar(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token);

// One shoot day to mirror. Value type; copyable.
struct GoogleCalendarShootDayEvent {
  std::string shoot_day_id;  // the shoot day's UUID
  std::string title;         // becomes the event's summary
  std::string start;         // sent unchanged as "date" (all day) or "dateTime"
  std::string end;
  bool all_day = false;
};

// The body of an event update or insert: {"id","summary","start","end","status":"confirmed"},
// each of start and end holding only "date" or only "dateTime". Value type; copyable.
struct ShootDayEventBody {
  std::string id;
  std::string summary;
  EventDateTime start;
  EventDateTime end;
  std::string status = "confirmed";
};

// The event id of a shoot day: its 16 UUID bytes (in text order) in lower-case base32hex without
// padding, 26 characters of "0123456789abcdefghijklmnopqrstuv". The UUID may be 32 hex digits,
// the hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and that form; hex digits
// of either case; version and variant bits are not examined. Errors: Message "shoot day id is not
// a UUID" for any other text.
std::expected<std::string, GoogleCalendarError> shoot_day_event_id(std::string_view shoot_day_id);

// The body for `event_id` and `event`: texts copied unchanged, under "date" when all day, else
// under "dateTime".
ShootDayEventBody build_shoot_day_event(std::string event_id,
                                        const GoogleCalendarShootDayEvent& event);

// The compact JSON text of `body`.
std::string shoot_day_event_body_json(const ShootDayEventBody& body);

// "{api base}/calendar/v3/calendars/{calendar id}/events/{event id}", both ids percent-encoded.
std::string shoot_day_event_url(std::string_view api_base, std::string_view calendar_id,
                                std::string_view event_id);

// PUT of `body` to its event address (label "shoot day event update"). Errors: Transport with
// calendar ids hidden; classify_google_api_error.
std::expected<void, GoogleCalendarError> update_shoot_day_event(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view calendar_id, const ShootDayEventBody& body);

// Creates or overwrites the shoot day's event and returns its event id: update; on NotFound an
// insert (POST to "{api base}/calendar/v3/calendars/{calendar id}/events", label "shoot day event
// insert"); on its Conflict a second update. At most three requests; every other outcome ends the
// upsert with that error (NotFound after the insert: the calendar is missing). Errors also:
// shoot_day_event_id's, before any request.
std::expected<std::string, GoogleCalendarError> upsert_shoot_day_event(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view calendar_id,
    const GoogleCalendarShootDayEvent& event);

// Deletes the shoot day's event (DELETE, no body, label "shoot day event delete"); an event that
// is already gone (404, 410) counts as deleted. Errors: shoot_day_event_id's, before any request;
// Transport with calendar ids hidden; classify_google_api_error's other outcomes.
std::expected<void, GoogleCalendarError> delete_shoot_day_event(
    const http_client::HttpClient& client, const GoogleCalendarSettings& endpoints,
    std::string_view access_token, std::string_view calendar_id, std::string_view shoot_day_id);

}  // namespace lumivar::integrations::google_calendar
