// Strict JSON input and ordered JSON output.
//
// Everything that comes in (command arguments, HTTP bodies, state files) is parsed with
// parse_strict: a duplicate key in any object, trailing text after the value and malformed text
// are errors with a clear message. Typed field readers then give "missing field" and
// "invalid type" errors worded the same way everywhere. Everything that goes out is built as
// OrderedJson, because the key order of our records is part of their contract.
//
// Include this header only where JSON is decoded or produced; keep it out of widely included
// headers. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivar::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A decoding failure; `message` is complete and ready to show, such as
// "duplicate field `id` at line 1 column 17", "missing field `id`" or
// "invalid type: integer `5`, expected a string".
struct JsonError {
  std::string message;
};

// Parses one JSON value that spans the whole text (leading and trailing whitespace allowed).
// Errors: malformed text, a duplicate key in any object, trailing characters.
std::expected<Json, JsonError> parse_strict(std::string_view text);

// Describes a value for an "invalid type" message: "integer `5`", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_value(const Json& value);

// "invalid type: <description of value>, expected <expected>".
JsonError invalid_type(const Json& value, std::string_view expected);

// Typed readers of one value. Integers refuse fractions and out-of-range values; `as_double`
// accepts any number.
std::expected<std::string, JsonError> as_string(const Json& value);
std::expected<bool, JsonError> as_bool(const Json& value);
std::expected<int64_t, JsonError> as_i64(const Json& value);
std::expected<uint64_t, JsonError> as_u64(const Json& value);
std::expected<double, JsonError> as_double(const Json& value);

// Field readers of an object. `required_*` fail with "missing field `key`" when the key is absent;
// `optional_*` give nothing for an absent key or a null value. Both fail with "invalid type" when
// the value has the wrong type, and when `object` is not an object.
std::expected<const Json*, JsonError> required_field(const Json& object, std::string_view key);
std::expected<const Json*, JsonError> optional_field(const Json& object, std::string_view key);
std::expected<std::string, JsonError> required_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, JsonError> optional_string(const Json& object,
                                                                     std::string_view key);
std::expected<bool, JsonError> required_bool(const Json& object, std::string_view key);
std::expected<int64_t, JsonError> required_i64(const Json& object, std::string_view key);
std::expected<uint64_t, JsonError> required_u64(const Json& object, std::string_view key);
std::expected<double, JsonError> required_double(const Json& object, std::string_view key);
std::expected<std::optional<double>, JsonError> optional_double(const Json& object,
                                                                std::string_view key);
std::expected<std::optional<int64_t>, JsonError> optional_i64(const Json& object,
                                                              std::string_view key);

// Fails with "unknown field `k`, expected one of `a`, `b`" for the first key of `object` that is
// not in `allowed`.
std::expected<void, JsonError> reject_unknown_fields(const Json& object,
                                                     std::initializer_list<std::string_view> allowed);

// Compact text of an output value. Invalid UTF-8 in strings is written as U+FFFD, never an error.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

// Replaces every invalid UTF-8 sequence of `text` with U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace lumivar::json
