// Fuzz target of the Google Calendar API answers: the bytes are read as a calendar-list page, an
// events page and a created calendar, and as an error body to redact. Decoding answers records or
// an error with a message; the front-end records keep their fallbacks (the writable calendars are
// the "writer"/"owner" entries in order, an override is never empty, a shown event is its item's
// conversion with the start's dateTime winning and allDay only for a date). Redaction answers the
// fixed unparseable text or a JSON object of the same shape as the body in which every string
// under a secret key, at any depth below it, is "<redacted>" and everything else is unchanged; no
// token-like string that sat under such a key shows up anywhere in it, unless the body also
// carried it elsewhere; redacting again changes nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/google_calendar/api_records.h"
#include "integrations/google_calendar/error_body.h"
#include "json/strict_json.h"

namespace {

namespace gc = lumivar::integrations::google_calendar;
namespace json = lumivar::json;

constexpr std::string_view UNPARSEABLE = "<unparseable error body>";
constexpr std::string_view REDACTED = "<redacted>";
constexpr std::array<std::string_view, 6> SECRET_KEYS = {
    "code", "summary", "id_token", "access_token", "refresh_token", "client_secret"};

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_calendar_list(std::string_view body) {
  auto list = gc::decode_calendar_list_response(body);
  if (!list) {
    require(!list.error().empty());
    return;
  }
  const auto writable = gc::filter_writable_calendars(list->items);
  size_t next = 0;
  for (const auto& item : list->items) {
    const gc::GoogleCalendarSummary summary = gc::to_calendar_summary(item);
    require(summary.id == item.id && summary.primary == item.primary.value_or(false));
    require(!summary.summary_override || !summary.summary_override->empty());
    if (item.access_role == "writer" || item.access_role == "owner") {
      require(next < writable.size() && writable[next] == summary);
      ++next;
    }
  }
  require(next == writable.size());
}

void check_events(std::string_view body) {
  auto page = gc::decode_events_response(body);
  if (!page) {
    require(!page.error().empty());
    return;
  }
  const auto shown = gc::filter_calendar_events(page->items, "acct", "cal");
  size_t next = 0;
  for (const auto& item : page->items) {
    const auto event = gc::to_calendar_event(item, "acct", "cal");
    if (!event) continue;
    require(event->id == item.id && event->account_id == "acct" && event->calendar_id == "cal");
    require(event->all_day == !item.start->date_time.has_value());
    require(event->start == item.start->date_time.value_or(item.start->date.value_or("")));
    require(event->end == item.end->date_time.value_or(item.end->date.value_or("")));
    if (next < shown.size() && shown[next] == *event) ++next;
  }
  require(next == shown.size());
}

void check_created(std::string_view body) {
  auto created = gc::decode_created_calendar(body);
  if (!created) require(!created.error().empty());
}

bool is_secret_key(std::string_view key) {
  return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end();
}

// A string that could be a token and can only occur inside a string or a key of compact JSON.
bool looks_like_token(std::string_view text) {
  if (text.size() < 8) return false;
  bool letter = false;
  for (const char c : text) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alpha && !(c >= '0' && c <= '9') &&
        std::string_view("._~/+-").find(c) == std::string_view::npos)
      return false;
    letter = letter || (alpha && c != 'e' && c != 'E');
  }
  return letter;
}

// Walks the body and its redaction side by side; collects the strings under secret keys and the
// texts that stay visible.
void compare(const json::Json& body, const json::Json& redacted, bool secret,
             std::vector<std::string>& secrets, std::vector<std::string>& visible) {
  require(body.type() == redacted.type() || (secret && body.is_string()));
  if (body.is_object()) {
    require(body.size() == redacted.size());
    for (const auto& [key, member] : body.items()) {
      visible.push_back(key);
      require(redacted.contains(key));
      compare(member, redacted.at(key), secret || is_secret_key(key), secrets, visible);
    }
  } else if (body.is_array()) {
    require(body.size() == redacted.size());
    for (size_t i = 0; i < body.size(); ++i)
      compare(body[i], redacted[i], secret, secrets, visible);
  } else if (body.is_string() && secret) {
    require(redacted.is_string() && redacted.get<std::string>() == REDACTED);
    secrets.push_back(body.get<std::string>());
  } else {
    require(body == redacted);
    if (body.is_string()) visible.push_back(body.get<std::string>());
  }
}

void check_redaction(std::string_view body) {
  const std::string out = gc::redact_google_error_body(body);
  if (out == UNPARSEABLE) return;
  auto redacted = json::parse_strict(out);
  require(redacted.has_value() && redacted->is_object());
  require(gc::redact_google_error_body(out) == out);

  const json::Json original = json::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  require(original.is_object());
  std::vector<std::string> secrets;
  std::vector<std::string> visible = {std::string(REDACTED)};
  compare(original, *redacted, false, secrets, visible);
  for (const auto& secret : secrets) {
    if (!looks_like_token(secret) || out.find(secret) == std::string::npos) continue;
    const bool shown_elsewhere = std::any_of(visible.begin(), visible.end(), [&](const auto& text) {
      return text.find(secret) != std::string::npos;
    });
    require(shown_elsewhere);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_calendar_list(body);
  check_events(body);
  check_created(body);
  check_redaction(body);
  return 0;
}
