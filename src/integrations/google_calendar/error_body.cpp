#include "integrations/google_calendar/error_body.h"

#include <array>

#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

constexpr std::array<std::string_view, 6> REDACTED_KEYS = {
    "code", "summary", "id_token", "access_token", "refresh_token", "client_secret"};

// nlohmann's parser recurses once per nesting level; a body nested deeper than this is not
// something Google sends and is treated as unparseable rather than risking the stack.
constexpr size_t MAX_NESTING = 256;

bool is_redacted_key(std::string_view key) {
  for (const auto redacted : REDACTED_KEYS) {
    if (key == redacted) return true;
  }
  return false;
}

// `secret`: the value sits somewhere below a redacted key, so every string in it is hidden, also
// inside an array or object given where Google would have put a plain string.
void redact(json::Json& value, bool secret) {
  if (value.is_string()) {
    if (secret) value = "<redacted>";
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) redact(member, secret || is_redacted_key(key));
  } else if (value.is_array()) {
    for (auto& element : value) redact(element, secret);
  }
}

bool nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string redact_google_error_body(std::string_view body) {
  static constexpr std::string_view UNPARSEABLE = "<unparseable error body>";
  if (nests_deeper_than(body, MAX_NESTING)) return std::string(UNPARSEABLE);
  json::Json value = json::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::string(UNPARSEABLE);
  redact(value, /*secret=*/false);
  // Json keeps object members in a std::map, so the text is ordered by key byte order.
  return json::dump_compact(value);
}

}  // namespace lumivar::integrations::google_calendar
