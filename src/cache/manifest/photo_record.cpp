/*
 * Converts the four stored enumerations to and from their fixed texts and checks photo ids before
 * they become file names. Each as_str gives an enumerator's text. Each from_str specialisation
 * hands parse_exact a list of the enumerators, and parse_exact matches the input against their
 * as_str texts, so each text is written only once, in as_str. photo_file_name accepts an id only
 * after is_valid_photo_id, and file_paths_of copies the path columns out of a full row.
 */
#include "cache/manifest/photo_record.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lumivar::cache::manifest {
namespace {

// Hexadecimal characters of a SHA-256 digest.
constexpr size_t PHOTO_ID_CHARS = 64;

// Linear search over the listed enumerators, comparing each as_str text byte for byte; e.g. "Kept"
// or "kept " matches nothing and gives InvalidStoredValue with the column and the raw text.
template <class E, size_t N>
std::expected<E, ManifestError> parse_exact(std::string_view text, std::string_view column,
                                            const std::array<E, N>& values) {
  for (E value : values) {
    if (as_str(value) == text) return value;
  }
  return std::unexpected(ManifestError::invalid_stored_value(std::string(column), std::string(text)));
}

}  // namespace

// Positional aggregate initialisation: the order here must follow the declaration order of
// PhotoFilePaths' fields, or values land in the wrong members.
PhotoFilePaths file_paths_of(const PhotoRow& row) {
  return PhotoFilePaths{
      row.id,           row.engagement_id,    row.staging_path,          row.thumbnail_path,
      row.preview_path, row.edited_jpeg_path, row.edited_thumbnail_path, row.edited_preview_path};
}

// The length is checked first, so a 63- or 65-character string fails without a scan; uppercase 'A'
// to 'F' is rejected, so a digest must be all lowercase.
bool is_valid_photo_id(std::string_view photo_id) {
  const auto is_lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return photo_id.size() == PHOTO_ID_CHARS &&
         std::all_of(photo_id.begin(), photo_id.end(), is_lower_hex);
}

// E.g. a 64-character lowercase hex id with ".jpg" gives that id followed by ".jpg"; an id holding
// '/', '.' or any other non-hex character fails the check and comes back as an error instead of a
// name.
std::expected<std::string, ManifestError> photo_file_name(std::string_view photo_id,
                                                          std::string_view extension) {
  if (!is_valid_photo_id(photo_id))
    return std::unexpected(ManifestError::invalid_stored_value("id", std::string(photo_id)));
  // The extension is appended unchecked; only the id part is validated.
  std::string name(photo_id);
  name += extension;
  return name;
}

std::string_view as_str(PhotoStatus value) {
  switch (value) {
    case PhotoStatus::Ingested:
      return "ingested";
    case PhotoStatus::ExportedForEditor:
      return "exported_for_editor";
    case PhotoStatus::Edited:
      return "edited";
    case PhotoStatus::Uploaded:
      return "uploaded";
  }
  // Reached only for a value outside the declared enumerators, such as one made by a cast; it
  // falls back to the default status text.
  return "ingested";
}

std::string_view as_str(CullDecision value) {
  switch (value) {
    case CullDecision::Pending:
      return "pending";
    case CullDecision::Kept:
      return "kept";
    case CullDecision::Rejected:
      return "rejected";
    case CullDecision::Undecided:
      return "undecided";
  }
  // Same fallback for a value outside the enumerators: the text of the default decision.
  return "pending";
}

std::string_view as_str(BucketConfidence value) {
  switch (value) {
    case BucketConfidence::High:
      return "high";
    case BucketConfidence::Unassigned:
      return "unassigned";
    case BucketConfidence::ManualOverride:
      return "manual_override";
  }
  return "unassigned";
}

std::string_view as_str(IngestMode value) {
  switch (value) {
    case IngestMode::Copy:
      return "copy";
    case IngestMode::Reference:
      return "reference";
  }
  return "copy";
}

// Each list must name every enumerator; one left out could still be written through as_str but
// never read back.
template <>
std::expected<PhotoStatus, ManifestError> from_str<PhotoStatus>(std::string_view text) {
  return parse_exact(text, "status",
                     std::array{PhotoStatus::Ingested, PhotoStatus::ExportedForEditor, PhotoStatus::Edited,
                                PhotoStatus::Uploaded});
}

template <>
std::expected<CullDecision, ManifestError> from_str<CullDecision>(std::string_view text) {
  return parse_exact(text, "cull_decision",
                     std::array{CullDecision::Pending, CullDecision::Kept, CullDecision::Rejected,
                                CullDecision::Undecided});
}

template <>
std::expected<BucketConfidence, ManifestError> from_str<BucketConfidence>(std::string_view text) {
  return parse_exact(text, "bucket_confidence",
                     std::array{BucketConfidence::High, BucketConfidence::Unassigned, BucketConfidence::ManualOverride});
}

template <>
std::expected<IngestMode, ManifestError> from_str<IngestMode>(std::string_view text) {
  // Two values only: any stored text other than "copy" or "reference" is an error.
  return parse_exact(text, "ingest_mode", std::array{IngestMode::Copy, IngestMode::Reference});
}

}  // namespace lumivar::cache::manifest
