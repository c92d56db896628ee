/*
 * Drives record reading from a table of RecordMember entries. decode_record walks the table
 * against a JSON object by key or against an array by position. Each entry's read function, made
 * here by read_into through store_with, converts one value and writes it straight into the
 * caller's field. Those functions hold references to the fields, so the fields must outlive the
 * table. A failure midway leaves the members read before it already written.
 */
#include <fmt/format.h>

#include "integrations/google_calendar/record_decoding_internal.h"

namespace lumivar::integrations::google_calendar::detail {
namespace {

json::JsonError invalid_length(size_t length, std::string_view expected) {
  return json::JsonError{fmt::format("invalid length {}, expected {}", length, expected)};
}

// A reader that stores what `convert` makes of the value into `out`.
template <class Convert, class Out>
std::function<std::expected<void, json::JsonError>(const json::Json&)> store_with(Convert convert,
                                                                                  Out& out) {
  // `out` is captured by reference and written only after a successful conversion, so a refused
  // value leaves it unchanged.
  return [convert, &out](const json::Json& value) -> std::expected<void, json::JsonError> {
    auto converted = convert(value);
    if (!converted) return std::unexpected(converted.error());
    out = std::move(*converted);
    return {};
  };
}

}  // namespace

std::expected<void, json::JsonError> decode_record(const json::Json& value,
                                                   std::string_view record_name,
                                                   std::span<const RecordMember> members) {
  if (value.is_object()) {
    // Iteration runs over the table, not the object, so members of other names are never looked at
    // and the first failing member ends the read.
    for (const auto& member : members) {
      const auto it = value.find(member.key);
      if (it == value.end()) {
        if (member.presence == Presence::Required) {
          return std::unexpected(json::JsonError{fmt::format("missing field `{}`", member.key)});
        }
        continue;
      }
      // Only Optional members skip null; every other member hands null to its reader.
      if (it->is_null() && member.presence == Presence::Optional) continue;
      if (auto read = member.read(*it); !read) return read;
    }
    return {};
  }
  if (value.is_array()) {
    // The length must equal the member count: 2 elements for 3 members is "invalid length 2,
    // expected struct {name} with 3 elements".
    if (value.size() < members.size()) {
      return std::unexpected(invalid_length(
          value.size(), fmt::format("struct {} with {} elements", record_name, members.size())));
    }
    if (value.size() > members.size()) {
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    for (size_t i = 0; i < members.size(); ++i) {
      // Positions map to members in table order; a null is skipped only where that member is
      // Optional.
      if (value[i].is_null() && members[i].presence == Presence::Optional) continue;
      if (auto read = members[i].read(value[i]); !read) return read;
    }
    return {};
  }
  return std::unexpected(json::invalid_type(value, fmt::format("struct {}", record_name)));
}

std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(std::string& out) {
  return store_with(json::as_string, out);
}

std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(
    std::optional<std::string>& out) {
  // as_string's string is assigned into the optional, so a present string always engages it.
  return store_with(json::as_string, out);
}

std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(bool& out) {
  return store_with(json::as_bool, out);
}

std::function<std::expected<void, json::JsonError>(const json::Json&)> read_into(
    std::optional<bool>& out) {
  return store_with(json::as_bool, out);
}

}  // namespace lumivar::integrations::google_calendar::detail
