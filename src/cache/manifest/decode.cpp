/*
 * Builds the photos SELECT from PHOTO_COLUMNS and decodes a result row into PhotoRow. Each
 * expected column is located by name rather than by position, so a query with extra or reordered
 * columns still decodes. Each column is then converted with the reader that matches its type.
 * photo_select and decode_photo_row both walk PHOTO_COLUMNS in the same order. debug_optional
 * formats optional text for log lines.
 */
#include "cache/manifest/decode_internal.h"

#include <array>

#include <fmt/format.h>

namespace lumivar::cache::manifest::detail {
namespace {

// Folds only ASCII A–Z, so other bytes must match exactly. Strings of different length are never
// equal. Example: "Cull_Score" equals "cull_score".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Joins the names with ", " and appends the clause after "FROM photos ". An empty clause leaves a
// trailing space.
std::string photo_select(std::string_view clause) {
  std::string columns;
  for (std::string_view name : PHOTO_COLUMNS) {
    if (!columns.empty()) columns += ", ";
    columns += name;
  }
  return fmt::format("SELECT {} FROM photos {}", columns, clause);
}

std::expected<PhotoRow, ManifestError> decode_photo_row(const Statement& statement) {
  // Maps each PHOTO_COLUMNS position to the statement's column index, with -1 meaning not found.
  // Because the search stops at the first match, a duplicated name resolves to its earliest
  // column.
  std::array<int, PHOTO_COLUMNS.size()> index{};
  const int count = statement.column_count();
  for (size_t i = 0; i < PHOTO_COLUMNS.size(); ++i) {
    index[i] = -1;
    for (int c = 0; c < count; ++c) {
      if (equals_ignoring_ascii_case(statement.column_name(c), PHOTO_COLUMNS[i])) {
        index[i] = c;
        break;
      }
    }
  }

  const RowReader r(statement);
  const auto text = [&](int c) { return r.text(c); };
  const auto optional_text = [&](int c) { return r.optional_text(c); };
  const auto optional_int = [&](int c) { return r.optional_int64(c); };
  const auto decision = [&](int c) { return read_enum<CullDecision>(r, c, from_str<CullDecision>); };
  const auto status = [&](int c) { return read_enum<PhotoStatus>(r, c, from_str<PhotoStatus>); };
  const auto mode = [&](int c) { return read_enum<IngestMode>(r, c, from_str<IngestMode>); };
  const auto confidence = [&](int c) -> std::expected<std::optional<BucketConfidence>, ManifestError> {
    // Only bucket_confidence tolerates NULL here. The other enumeration columns must hold a valid
    // text.
    if (statement.storage_class(c) == StorageClass::Null) return std::nullopt;
    return read_enum<BucketConfidence>(r, c, from_str<BucketConfidence>);
  };

  // Columns are located and converted in PHOTO_COLUMNS order; after the first failure the rest
  // are skipped and that failure is returned.
  std::optional<ManifestError> error;
  size_t next = 0;
  // Each call consumes the next PHOTO_COLUMNS position, so the order of the field calls below must
  // match PHOTO_COLUMNS exactly. If the two orders differ, values are read under the wrong names.
  const auto field = [&](const auto& read, auto& out) {
    // The position advances before the error check, so later calls stay aligned even after a
    // failure.
    const size_t at = next++;
    if (error) return;
    if (index[at] < 0) {
      error = ManifestError::sqlite(fmt::format("Invalid column name: {}", PHOTO_COLUMNS[at]));
      return;
    }
    auto value = read(index[at]);
    if (!value) {
      error = std::move(value.error());
      return;
    }
    out = std::move(*value);
  };

  // Fields left unread after an error keep their defaults, but the row is then discarded.
  PhotoRow row;
  field(text, row.id);
  field(text, row.engagement_id);
  field(text, row.staging_path);
  field(text, row.thumbnail_path);
  field(text, row.preview_path);
  field(text, row.capture_time);
  field(optional_text, row.camera_serial);
  field(text, row.exif_json);
  field(optional_text, row.camera_offset_id);
  field(optional_int, row.burst_index);
  field(optional_text, row.cluster_id);
  field([&](int c) { return r.optional_real(c); }, row.cull_score);
  field(decision, row.cull_decision);
  field(status, row.status);
  field(optional_text, row.edited_jpeg_path);
  field(optional_text, row.uploaded_at);
  field(text, row.created_at);
  field(text, row.updated_at);
  field(optional_text, row.bucket_student_id);
  field(confidence, row.bucket_confidence);
  field(optional_int, row.xmp_rating);
  field(optional_text, row.face_signals_json);
  field(mode, row.ingest_mode);
  field(optional_text, row.export_filename);
  field([&](int c) { return r.optional_flag(c); }, row.editor_rejected);
  field(optional_text, row.edited_thumbnail_path);
  field(optional_text, row.edited_preview_path);
  field(optional_text, row.gallery_photo_id);
  field([&](int c) { return r.flag(c); }, row.manually_decided);
  field(optional_text, row.published_source_sha256);
  if (error) return std::unexpected(std::move(*error));
  return row;
}

// Backslash-escapes only double quotes and backslashes. Example: a"b becomes Some("a\"b"), and an
// empty value becomes Some("").
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string escaped;
  for (char ch : *value) {
    if (ch == '"' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  return fmt::format("Some(\"{}\")", escaped);
}

}  // namespace lumivar::cache::manifest::detail
