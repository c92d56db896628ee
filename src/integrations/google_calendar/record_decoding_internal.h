// Reading of the small JSON records of the calendar integration (Calendar API answers, command
// arguments): a record comes as a JSON object whose members are read by name in any order,
// members of other names ignored, or as a JSON array of its members in declaration order. Only
// files of this folder include this header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar::detail {

// What an absent or null member means.
enum class Presence : uint8_t {
  Required,   // absent: "missing field `{}`"; null: read (and refused unless the reader takes null)
  Optional,   // absent or null: left unset
  Defaulted,  // absent: left at its default; null: read (so refused by every reader here)
};

// One member of a record and the reader that stores its value.
struct RecordMember {
  std::string_view key;
  Presence presence = Presence::Required;
  std::function<std::expected<void, json::JsonError>(const json::Json&)> read;
};

// Reads `value` as the record `record_name` (used in messages as "struct {record_name}") with
// `members` in declaration order. Errors: a non-object non-array value (invalid type, expected
// "struct {record_name}"), an array of another length ("invalid length {n}, expected struct {}
// with {m} elements" when short, "... expected fewer elements in array" when long), a missing
// required member, and the readers' errors.
std::expected<void, json::JsonError> decode_record(const json::Json& value,
                                                   std::string_view record_name,
                                                   std::span<const RecordMember> members);

// Readers that store into `out`.
std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(std::string& out);
std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(
    std::optional<std::string>& out);
std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(bool& out);
std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(
    std::optional<bool>& out);

// A list whose elements are read by `read_element`.
template <class T, class ReadElement>
std::function<std::expected<void, json::JsonError>(const json::Json&)> read_list_into(
    std::vector<T>& out, ReadElement read_element) {
  return [&out, read_element](const json::Json& value) -> std::expected<void, json::JsonError> {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    out.clear();
    for (const auto& element : value) {
      auto item = read_element(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return {};
  };
}

// A nested record read by `read_record`.
template <class T, class ReadRecord>
std::function<std::expected<void, json::JsonError>(const json::Json&)> read_record_into(
    std::optional<T>& out, ReadRecord read_record) {
  return [&out, read_record](const json::Json& value) -> std::expected<void, json::JsonError> {
    auto record = read_record(value);
    if (!record) return std::unexpected(record.error());
    out = std::move(*record);
    return {};
  };
}

}  // namespace lumivar::integrations::google_calendar::detail
