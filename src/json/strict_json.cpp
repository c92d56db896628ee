/*
 * Parses text into nlohmann JSON while refusing duplicate keys, reads typed fields with errors
 * worded one way, and writes compact output. parse_strict runs nlohmann's SAX parser through
 * DuplicateRefusingSax. That class passes every event on to the library's DOM builder and keeps
 * one key set per open object, so a repeated key stops the parse and is then located in the text
 * for the message. The as_* readers check a single value. The required_ and optional_ field
 * readers find the key through optional_field and hand the value to an as_* reader, so failure
 * texts come from invalid_type or the few fixed formats here. to_valid_utf8 works on raw bytes,
 * apart from the JSON values.
 */
#include "json/strict_json.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "number_text/number_text.h"

namespace lumivar::json {
namespace {

// Builds the DOM like nlohmann's own parser, but refuses a key that repeats within one object.
class DuplicateRefusingSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Builds into root through the library's DOM parser, which is told not to throw.
  explicit DuplicateRefusingSax(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // Each object pushes a key set of its own, so the same key in nested or sibling objects is
  // allowed: {"a":{"a":1},"b":{"a":2}} parses.
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // insert(...).second is false when the innermost object already has this key. Returning false
    // makes sax_parse stop at once and return false.
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return dom_.key(k);
  }
  // Popping keeps keys_ in step with the nesting depth, so back() in key() is always the innermost
  // open object.
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    // Keeps the library's full message text; returning false ends the parse.
    error_ = ex.what();
    error_position_ = position;
    return false;
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<std::string> duplicate_;
  std::string error_;
  std::size_t error_position_ = 0;
};

// Line and column (1-based) of the byte just after the first occurrence of `"key"` followed by
// a colon, searched from the start; good enough to point a user at a duplicate key.
std::pair<size_t, size_t> locate_second_key(std::string_view text, const std::string& key) {
  // dump() gives the key in quotes with JSON escapes, which is the form the text is searched for.
  const std::string quoted = Json(key).dump();
  size_t first = text.find(quoted);
  // Takes the second occurrence, searched from the end of the first. If there is none it falls
  // back to the first, and if the quoted text never appears it uses offset 0. The search is plain
  // text, so a string value equal to the key also counts.
  size_t at = first == std::string_view::npos ? first : text.find(quoted, first + quoted.size());
  if (at == std::string_view::npos) at = first == std::string_view::npos ? 0 : first;
  size_t line = 1, column = 1;
  // Counts bytes up to the end of the quoted text, restarting the column after each newline.
  // Columns are therefore counted in bytes, not characters.
  for (size_t i = 0; i < at + quoted.size() && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column - 1};
}

std::string quote_key(std::string_view key) { return fmt::format("`{}`", key); }

}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text) {
  Json root;
  DuplicateRefusingSax sax(root);
  // strict=true makes sax_parse require the end of input after the value, so trailing text after
  // it is an error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) {
    // Checked before error(): a duplicate stops the parse without parse_error being called, which
    // leaves error() empty.
    if (sax.duplicate()) {
      const auto [line, column] = locate_second_key(text, *sax.duplicate());
      return std::unexpected(JsonError{fmt::format("duplicate field {} at line {} column {}",
                                                   quote_key(*sax.duplicate()), line, column)});
    }
    std::string message = sax.error();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix: the text after it is the reason.
    if (auto close = message.find("] "); message.starts_with("[json.exception") && close != std::string::npos) {
      message = message.substr(close + 2);
    }
    return std::unexpected(JsonError{std::move(message)});
  }
  return root;
}

// Strings go through dump(), so they appear quoted and escaped. Binary and discarded values fall
// through to "value".
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      // Signed and unsigned integers are both called integer, so parsed 5 (stored unsigned) and -5
      // (stored signed) read `5` and `-5`.
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", number_text::shortest(value.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

JsonError invalid_type(const Json& value, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe_value(value), expected)};
}

std::expected<std::string, JsonError> as_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, JsonError> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<int64_t, JsonError> as_i64(const Json& value) {
  // is_number_integer is true for unsigned values too. The unsigned check limits this branch to
  // signed ones.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    // nlohmann's parser stores non-negative integers as unsigned, so most values reach this test.
    // 9223372036854775808 is one above the i64 maximum and fails with "invalid value: integer
    // `9223372036854775808`, expected i64".
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected i64", u)});
  }
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<uint64_t, JsonError> as_u64(const Json& value) {
  // Parsed negative numbers are stored signed and reach the next branch. -1 gives "invalid value:
  // integer `-1`, expected u64", while 1.5 gives an invalid type error.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    return std::unexpected(
        JsonError{fmt::format("invalid value: integer `{}`, expected u64", value.get<int64_t>())});
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<double, JsonError> as_double(const Json& value) {
  // Integers convert too, so 7 gives 7.0. Above 2^53 the double may round.
  if (value.is_number()) return value.get<double>();
  return std::unexpected(invalid_type(value, "f64"));
}

// An absent key gives a null pointer, not an error. A key present with JSON null gives a pointer
// to that null value.
std::expected<const Json*, JsonError> optional_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::expected<const Json*, JsonError> required_field(const Json& object, std::string_view key) {
  auto field = optional_field(object, key);
  if (!field) return field;
  // A present null passes this check, so required_string on {"id":null} fails with "invalid type:
  // null, expected a string".
  if (*field == nullptr) return std::unexpected(JsonError{fmt::format("missing field {}", quote_key(key))});
  return field;
}

namespace {

template <typename T, typename Convert>
std::expected<T, JsonError> required_as(const Json& object, std::string_view key, Convert convert) {
  // Passes an error from required_field through unchanged and leaves the value's type check to
  // convert.
  auto field = required_field(object, key);
  if (!field) return std::unexpected(field.error());
  return convert(**field);
}

template <typename T, typename Convert>
std::expected<std::optional<T>, JsonError> optional_as(const Json& object, std::string_view key,
                                                       Convert convert) {
  auto field = optional_field(object, key);
  if (!field) return std::unexpected(field.error());
  // An absent key and an explicit null both give an empty optional. Only a present non-null value
  // reaches convert, and its error is passed on.
  if (*field == nullptr || (*field)->is_null()) return std::optional<T>{};
  auto value = convert(**field);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>{std::move(*value)};
}

}  // namespace

std::expected<std::string, JsonError> required_string(const Json& o, std::string_view k) {
  return required_as<std::string>(o, k, as_string);
}
std::expected<std::optional<std::string>, JsonError> optional_string(const Json& o, std::string_view k) {
  return optional_as<std::string>(o, k, as_string);
}
std::expected<bool, JsonError> required_bool(const Json& o, std::string_view k) {
  return required_as<bool>(o, k, as_bool);
}
std::expected<int64_t, JsonError> required_i64(const Json& o, std::string_view k) {
  return required_as<int64_t>(o, k, as_i64);
}
std::expected<uint64_t, JsonError> required_u64(const Json& o, std::string_view k) {
  return required_as<uint64_t>(o, k, as_u64);
}
std::expected<double, JsonError> required_double(const Json& o, std::string_view k) {
  return required_as<double>(o, k, as_double);
}
std::expected<std::optional<double>, JsonError> optional_double(const Json& o, std::string_view k) {
  return optional_as<double>(o, k, as_double);
}
std::expected<std::optional<int64_t>, JsonError> optional_i64(const Json& o, std::string_view k) {
  return optional_as<int64_t>(o, k, as_i64);
}

std::expected<void, JsonError> reject_unknown_fields(const Json& object,
                                                     std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  // Keys come in the object's own order, which is sorted for the std::map-backed Json. With
  // allowed {id, name}, the object {"z":1,"x":2} fails with "unknown field `x`, expected one of
  // `id`, `name`". An empty object always passes.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) {
      // The list is built only on failure, in the order of allowed.
      std::string list;
      for (auto a : allowed) {
        if (!list.empty()) list += ", ";
        list += quote_key(a);
      }
      return std::unexpected(JsonError{fmt::format("unknown field {}, expected one of {}", quote_key(key), list)});
    }
  }
  return {};
}

std::string dump_compact(const OrderedJson& value) {
  // Indent -1 writes one line with no added spaces. ensure_ascii false keeps non-ASCII text as
  // UTF-8 bytes, and the replace handler writes U+FFFD for invalid bytes instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  // The same settings apply to the unordered type, whose object keys come out sorted.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_valid_utf8(std::string_view text) {
  // Each maximal invalid prefix of a sequence becomes one U+FFFD, as in the WHATWG decoder.
  std::string out;
  // Only a size hint: every replaced byte run grows to three bytes.
  out.reserve(text.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < n) {
    const unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    // j ends at the first byte that is not a continuation, or at the end of the text. It counts
    // the lead byte plus the continuations folded into cp.
    for (; j < len && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
    // An overlong form encodes a value that fits a shorter sequence. C0 80 decodes to cp 0 with
    // len 2, so both bytes become one U+FFFD.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    // Values above 0x10FFFF (from leads F5–F7) and surrogates are refused too. ED A0 80 decodes to
    // 0xD800 and becomes one U+FFFD.
    if (j < len || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
      // A truncated sequence E2 82 41 stops with j at 2. One U+FFFD replaces E2 82, and 41 is read
      // next as an ASCII A.
      i += j;  // skip the maximal invalid prefix
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace lumivar::json
