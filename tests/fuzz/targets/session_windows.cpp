// Fuzz target of the platform's mobile-session windows answer: the bytes are the response body.
// Decoding answers the windows or an error with a message; windows that decode, written back as
// a response in object form and in array form, decode to the same windows. The bytes as an
// engagement id give a request URL only for a valid id, one that ends in the windows path.
#include "imaging/ingest/session_windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.h"

namespace ingest = lumivar::imaging::ingest;
namespace json = lumivar::json;

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

json::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson();
}

json::OrderedJson as_object(const ingest::MobileSessionWindow& w) {
  json::OrderedJson out;
  out["studentId"] = w.student_id;
  out["windowStart"] = w.window_start;
  out["windowEnd"] = w.window_end;
  out["windowStartedAt"] = text_or_null(w.window_started_at);
  out["windowEndedAt"] = text_or_null(w.window_ended_at);
  out["cameraSerial"] = text_or_null(w.camera_serial);
  out["cameraOffsetSeconds"] = w.camera_offset_seconds;
  out["cameraOffsetId"] = text_or_null(w.camera_offset_id);
  return out;
}

json::OrderedJson as_array(const ingest::MobileSessionWindow& w) {
  return json::OrderedJson::array({w.student_id, w.window_start, w.window_end,
                                   text_or_null(w.window_started_at),
                                   text_or_null(w.window_ended_at), text_or_null(w.camera_serial),
                                   w.camera_offset_seconds, text_or_null(w.camera_offset_id)});
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto url = ingest::mobile_session_windows_url_for_base("https://api.example.com/", body)) {
    require(!body.empty() && body.size() <= 128 && std::ranges::all_of(body, is_id_char));
    require(*url == "https://api.example.com/api/photographer/engagements/" + std::string(body) +
                        "/mobile-session-windows");
  }

  auto decoded = ingest::decode_mobile_session_windows_response(body);
  if (!decoded) {
    require(!decoded.error().empty());
    return 0;
  }
  json::OrderedJson objects = json::OrderedJson::array();
  json::OrderedJson arrays = json::OrderedJson::array();
  for (const auto& window : decoded->data) {
    objects.push_back(as_object(window));
    arrays.push_back(as_array(window));
  }
  json::OrderedJson object_form;
  object_form["data"] = objects;
  for (const auto& written : {object_form, json::OrderedJson::array({arrays})}) {
    auto again = ingest::decode_mobile_session_windows_response(json::dump_compact(written));
    require(again && again->data == decoded->data);
  }
  return 0;
}
