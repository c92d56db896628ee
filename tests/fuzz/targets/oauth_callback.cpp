// Fuzz target of the OAuth loopback redirect: the bytes are the request line a browser sends to
// the listener ("GET /?code=...&state=... HTTP/1.1"). Reading answers the query parameters, all
// valid UTF-8, or an error with a message; the parameters, percent-encoded into a new request
// line, read back the same. The outcome hands back a code only when the state matches and there
// is no "error", and then exactly the "code" value; Google's error value is quoted only as at most
// 64 letters, digits, "_" and "-".
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "integrations/google_calendar/loopback_redirect.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "json/strict_json.h"

namespace {

namespace gc = lumivar::integrations::google_calendar;
using Query = std::map<std::string, std::string>;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

std::string request_line_of(const Query& query) {
  std::string line = "GET /?";
  for (const auto& [name, value] : query) {
    line += gc::percent_encode(name) + "=" + gc::percent_encode(value) + "&";
  }
  return line + " HTTP/1.1\r\n";
}

bool is_quotable(std::string_view text) {
  for (const char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!kept) return false;
  }
  return text.size() <= 64;
}

void check_outcome(const Query& query, std::string_view expected_state) {
  const auto outcome = gc::callback_outcome(query, expected_state);
  const auto state = query.find("state");
  const bool state_matches =
      state == query.end() ? expected_state.empty() : state->second == expected_state;
  if (outcome) {
    require(state_matches && !query.contains("error") && query.contains("code"));
    require(*outcome == query.at("code"));
    return;
  }
  require(!outcome.error().message().empty());
  if (!state_matches) {
    require(outcome.error().kind == gc::GoogleCalendarErrorKind::StateMismatch);
    return;
  }
  static constexpr std::string_view QUOTE = "Google returned OAuth error: ";
  const std::string& text = outcome.error().text;
  if (text.starts_with(QUOTE)) require(is_quotable(std::string_view(text).substr(QUOTE.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto query = gc::read_callback_query(line);
  if (!query) {
    require(query.error().kind == gc::GoogleCalendarErrorKind::Message &&
            !query.error().text.empty());
    return 0;
  }
  for (const auto& [name, value] : *query) {
    require(lumivar::json::to_valid_utf8(name) == name);
    require(lumivar::json::to_valid_utf8(value) == value);
  }
  auto again = gc::read_callback_query(request_line_of(*query));
  require(again.has_value() && *again == *query);

  const auto state = query->find("state");
  check_outcome(*query, state == query->end() ? std::string_view() : state->second);
  check_outcome(*query, "fuzz-state");
  return 0;
}
