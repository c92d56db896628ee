// Row decoding shared by the manifest's operation files.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/error.h"
#include "cache/manifest/photo_record.h"
#include "cache/manifest/sqlite_internal.h"

namespace lumivar::cache::manifest::detail {

// "SELECT <PHOTO_COLUMNS> FROM photos <clause>".
std::string photo_select(std::string_view clause);

// Decodes the statement's current row by column name (ASCII case-insensitive, first match).
// Errors: Sqlite for a missing column, a wrong storage class, invalid UTF-8 or an unknown
// enumeration text (carrying the InvalidStoredValue message).
std::expected<PhotoRow, ManifestError> decode_photo_row(const Statement& statement);

// Reads column `column` as text and converts it with `parse`, reporting an unknown text as a
// conversion failure of that column.
template <class E, class Parse>
std::expected<E, ManifestError> read_enum(const RowReader& reader, int column, Parse parse) {
  auto text = reader.text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse(*text);
  if (!value) return std::unexpected(reader.conversion_failure(column, value.error().message()));
  return *value;
}

// "Some(\"x\")" or "None": the debug form of an optional text in log lines.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace lumivar::cache::manifest::detail
