#include "cache/manifest/decode_internal.h"

#include <array>

#include <fmt/format.h>

namespace lumivar::cache::manifest::detail {
namespace {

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

// Assigns the decoded value of one column to `field`, or returns its error from the enclosing
// function.
#define LUMIVAR_READ_INTO(field, expr)                             \
  do {                                                             \
    auto lumivar_value = (expr);                                   \
    if (!lumivar_value) return std::unexpected(lumivar_value.error()); \
    field = std::move(*lumivar_value);                             \
  } while (false)

}  // namespace

std::string photo_select(std::string_view clause) {
  std::string columns;
  for (std::string_view name : PHOTO_COLUMNS) {
    if (!columns.empty()) columns += ", ";
    columns += name;
  }
  return fmt::format("SELECT {} FROM photos {}", columns, clause);
}

std::expected<PhotoRow, ManifestError> decode_photo_row(const Statement& statement) {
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
  PhotoRow row;
  size_t i = 0;
  // Each column is located and converted in PHOTO_COLUMNS order; the first failure ends it.
  auto col = [&]() -> std::expected<int, ManifestError> {
    const size_t at = i++;
    if (index[at] < 0) return std::unexpected(ManifestError::sqlite(fmt::format("Invalid column name: {}", PHOTO_COLUMNS[at])));
    return index[at];
  };
  int c = 0;
#define LUMIVAR_COLUMN()                               \
  do {                                                 \
    auto lumivar_at = col();                           \
    if (!lumivar_at) return std::unexpected(lumivar_at.error()); \
    c = *lumivar_at;                                   \
  } while (false)

  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.id, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.engagement_id, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.staging_path, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.thumbnail_path, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.preview_path, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.capture_time, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.camera_serial, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.exif_json, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.camera_offset_id, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.burst_index, r.optional_int64(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.cluster_id, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.cull_score, r.optional_real(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.cull_decision, read_enum<CullDecision>(r, c, from_str<CullDecision>));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.status, read_enum<PhotoStatus>(r, c, from_str<PhotoStatus>));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.edited_jpeg_path, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.uploaded_at, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.created_at, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.updated_at, r.text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.bucket_student_id, r.optional_text(c));
  LUMIVAR_COLUMN();
  if (statement.storage_class(c) == StorageClass::Null) {
    row.bucket_confidence.reset();
  } else {
    LUMIVAR_READ_INTO(row.bucket_confidence, read_enum<BucketConfidence>(r, c, from_str<BucketConfidence>));
  }
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.xmp_rating, r.optional_int64(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.face_signals_json, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.ingest_mode, read_enum<IngestMode>(r, c, from_str<IngestMode>));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.export_filename, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.editor_rejected, r.optional_flag(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.edited_thumbnail_path, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.edited_preview_path, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.gallery_photo_id, r.optional_text(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.manually_decided, r.flag(c));
  LUMIVAR_COLUMN(); LUMIVAR_READ_INTO(row.published_source_sha256, r.optional_text(c));
#undef LUMIVAR_COLUMN
  return row;
}

#undef LUMIVAR_READ_INTO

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
