// Fuzz target of strict JSON and the command argument decoding: the bytes are the argument text
// of an invoke as the front end sends it. Whatever parses must print and parse back to the same
// value; every typed reader of CommandArgs and of the JSON module answers a value or an error
// with a message, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/strict_json.h"
#include "lib/dispatch.h"

namespace {

using namespace lumivar;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <class Result>
void require_message(const Result& result) {
  if (!result) require(!result.error().message.empty());
}

template <class Result>
void require_rejection_text(const Result& result) {
  if (!result) require(!result.error().text.empty());
}

void read_value(const json::Json& value) {
  require(!json::describe_value(value).empty());
  require_message(json::as_string(value));
  require_message(json::as_bool(value));
  require_message(json::as_i64(value));
  require_message(json::as_u64(value));
  require_message(json::as_double(value));
  for (std::string_view key : {"a", "engagementId", ""}) {
    require_message(json::required_string(value, key));
    require_message(json::optional_string(value, key));
    require_message(json::required_bool(value, key));
    require_message(json::required_i64(value, key));
    require_message(json::required_u64(value, key));
    require_message(json::required_double(value, key));
    require_message(json::optional_double(value, key));
    require_message(json::optional_i64(value, key));
  }
  require_message(json::reject_unknown_fields(value, {"a", "engagementId"}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = json::parse_strict(text)) {
    const std::string printed = json::dump_compact(*parsed);
    auto again = json::parse_strict(printed);
    require(again.has_value() && *again == *parsed && json::dump_compact(*again) == printed);
    read_value(*parsed);
    if (parsed->is_object() || parsed->is_array()) {
      for (const auto& item : *parsed) read_value(item);
    }
  } else {
    require(!parsed.error().message.empty());
  }
  require(json::to_valid_utf8(json::to_valid_utf8(text)) == json::to_valid_utf8(text));

  const lib::CommandArgs args("fuzz_command", lib::InvokePayload::json_text(text));
  for (std::string_view key : {"a", "engagementId", "photoIds", ""}) {
    require_rejection_text(args.string(key));
    require_rejection_text(args.optional_string(key));
    require_rejection_text(args.boolean(key));
    require_rejection_text(args.optional_boolean(key));
    require_rejection_text(args.i64(key));
    require_rejection_text(args.u64(key));
    require_rejection_text(args.optional_u64(key));
    require_rejection_text(args.f64(key));
    require_rejection_text(args.string_list(key));
    require_rejection_text(args.decode<int64_t>(key, [](const json::Json& v) { return json::as_i64(v); }));
    require_rejection_text(
        args.decode_optional<std::string>(key, [](const json::Json& v) { return json::as_string(v); }));
  }
  return 0;
}
