// Fuzz target of the token endpoint's answer and the ID token: the bytes are read as a token
// response body, as an ID token, as base64url text, and (base64url-encoded as the payload segment
// of a token) as an ID token's claims. Every error carries a message. The fields of a token
// response are those of its JSON object; base64url encoding reads back to the same bytes, and a
// text that decodes encodes to a text of the same length that decodes the same; the claims read
// from a token are its payload's "sub" and "email" strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/google_calendar/base64url.h"
#include "integrations/google_calendar/oauth.h"
#include "json/strict_json.h"

namespace {

namespace gc = lumivar::integrations::google_calendar;
namespace json = lumivar::json;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

std::optional<std::string> string_member(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void check_token_response(std::string_view body) {
  auto response = gc::parse_token_response(body);
  if (!response) {
    require(!response.error().empty());
    return;
  }
  auto object = json::parse_strict(body);
  require(object.has_value() && object->is_object());
  require(string_member(*object, "access_token") == response->access_token);
  require(object->at("expires_in").get<uint64_t>() == response->expires_in);
  require(string_member(*object, "refresh_token") == response->refresh_token);
  require(string_member(*object, "scope") == response->scope);
  require(string_member(*object, "id_token") == response->id_token);
  if (response->id_token) (void)gc::decode_id_token_claims(*response->id_token);
}

void check_claims(std::string_view token, std::optional<std::string_view> payload) {
  auto claims = gc::decode_id_token_claims(token);
  if (!claims) {
    require(claims.error().kind == gc::GoogleCalendarErrorKind::Message &&
            !claims.error().text.empty());
    return;
  }
  if (!payload) return;
  auto object = json::parse_strict(*payload);
  require(object.has_value() && object->is_object());
  require(string_member(*object, "sub") == claims->sub);
  require(string_member(*object, "email") == claims->email);
}

void check_base64url(std::string_view text) {
  const std::string encoded = gc::base64url_encode(text);
  auto back = gc::base64url_decode(encoded);
  require(back.has_value() && *back == text);

  auto decoded = gc::base64url_decode(text);
  if (!decoded) {
    require(!decoded.error().empty());
    return;
  }
  const std::string again = gc::base64url_encode(*decoded);
  require(again.size() == text.size());
  auto redecoded = gc::base64url_decode(again);
  require(redecoded.has_value() && *redecoded == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_token_response(text);
  check_claims(text, std::nullopt);
  check_base64url(text);
  const std::string token = "eyJhbGciOiJSUzI1NiJ9." + gc::base64url_encode(text) + ".c2ln";
  check_claims(token, text);
  return 0;
}
