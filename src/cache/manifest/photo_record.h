// The photo record of an engagement manifest: PhotoRow (one row of `photos` as read, 30 fields),
// NewPhoto (what ingest and the console tools insert), the column list of every photo SELECT and
// the four enumerations stored as fixed lowercase texts.
//
// A stored enumeration text is compared exactly (no case folding, no trimming); any other text
// is ManifestError::InvalidStoredValue naming the column and the value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/error.h"

namespace lumivar::cache::manifest {

// Stored as text in photos.status; the enumerator values are the declaration order.
enum class PhotoStatus : uint8_t { Ingested = 0, ExportedForEditor = 1, Edited = 2, Uploaded = 3 };

// Stored as text in photos.cull_decision.
enum class CullDecision : uint8_t { Pending = 0, Kept = 1, Rejected = 2, Undecided = 3 };

// Stored as text in photos.bucket_confidence (nullable).
enum class BucketConfidence : uint8_t { High = 0, Unassigned = 1, ManualOverride = 2 };

// Stored as text in photos.ingest_mode.
enum class IngestMode : uint8_t { Copy = 0, Reference = 1 };

// "ingested", "exported_for_editor", "edited", "uploaded".
std::string_view as_str(PhotoStatus value);
// "pending", "kept", "rejected", "undecided".
std::string_view as_str(CullDecision value);
// "high", "unassigned", "manual_override".
std::string_view as_str(BucketConfidence value);
// "copy", "reference".
std::string_view as_str(IngestMode value);

// Parses a stored text, exactly. Errors: InvalidStoredValue with the column ("status",
// "cull_decision", "bucket_confidence", "ingest_mode") and the text.
template <class E>
std::expected<E, ManifestError> from_str(std::string_view text);
template <>
std::expected<PhotoStatus, ManifestError> from_str<PhotoStatus>(std::string_view text);
template <>
std::expected<CullDecision, ManifestError> from_str<CullDecision>(std::string_view text);
template <>
std::expected<BucketConfidence, ManifestError> from_str<BucketConfidence>(std::string_view text);
template <>
std::expected<IngestMode, ManifestError> from_str<IngestMode>(std::string_view text);

// One photo of an engagement. Field order is the key order of the photo's JSON form.
// Value type; intentionally copyable.
struct PhotoRow {
  std::string id;
  std::string engagement_id;
  std::string staging_path;
  std::string thumbnail_path;
  std::string preview_path;
  std::string capture_time;
  std::optional<std::string> camera_serial;
  std::string exif_json;  // stored and returned unparsed
  std::optional<std::string> camera_offset_id;
  std::optional<int64_t> burst_index;
  std::optional<std::string> cluster_id;
  std::optional<double> cull_score;
  CullDecision cull_decision = CullDecision::Pending;
  PhotoStatus status = PhotoStatus::Ingested;
  std::optional<std::string> edited_jpeg_path;
  std::optional<std::string> export_filename;
  std::optional<bool> editor_rejected;
  std::optional<std::string> edited_thumbnail_path;
  std::optional<std::string> edited_preview_path;
  std::optional<std::string> uploaded_at;
  std::optional<std::string> gallery_photo_id;
  std::optional<std::string> published_source_sha256;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> bucket_student_id;
  std::optional<BucketConfidence> bucket_confidence;
  std::optional<int64_t> xmp_rating;
  std::optional<std::string> face_signals_json;  // stored and returned unparsed
  IngestMode ingest_mode = IngestMode::Copy;
  bool manually_decided = false;

  friend bool operator==(const PhotoRow&, const PhotoRow&) = default;
};

// The files one photo row names as stored, as read by Manifest::list_photo_file_paths: the row's
// id and engagement and its path columns. Value type; intentionally copyable.
struct PhotoFilePaths {
  std::string id;
  std::string engagement_id;
  std::string staging_path;
  std::string thumbnail_path;
  std::string preview_path;
  std::optional<std::string> edited_jpeg_path;
  std::optional<std::string> edited_thumbnail_path;
  std::optional<std::string> edited_preview_path;
};

// The path columns of `row`.
PhotoFilePaths file_paths_of(const PhotoRow& row);

// True iff `photo_id` is a content digest: exactly 64 characters, each 0-9 or a-f (the lowercase
// hexadecimal SHA-256 that ingest gives a photo and that names its previews and thumbnails).
bool is_valid_photo_id(std::string_view photo_id);

// The name of a file named after a photo: the id followed by `extension` (such as ".jpg"). Every
// path built from a photo id or content hash goes through here, so that a stored id can never
// lead out of its folder. Errors: InvalidStoredValue with the column "id" and the id, when the
// id is not a content digest.
std::expected<std::string, ManifestError> photo_file_name(std::string_view photo_id,
                                                          std::string_view extension);

// The insert record. Every other column takes its default or NULL; created_at and updated_at
// are stamped by the insert. Value type; intentionally copyable.
struct NewPhoto {
  std::string id;
  std::string engagement_id;
  std::string staging_path;
  std::string thumbnail_path;
  std::string preview_path;
  std::string capture_time;
  std::optional<std::string> camera_serial;
  std::string exif_json;
  std::optional<std::string> camera_offset_id;
  IngestMode ingest_mode = IngestMode::Copy;
};

// The columns of every photo SELECT, in select order.
inline constexpr std::array<std::string_view, 30> PHOTO_COLUMNS = {
    "id",
    "engagement_id",
    "staging_path",
    "thumbnail_path",
    "preview_path",
    "capture_time",
    "camera_serial",
    "exif_json",
    "camera_offset_id",
    "burst_index",
    "cluster_id",
    "cull_score",
    "cull_decision",
    "status",
    "edited_jpeg_path",
    "uploaded_at",
    "created_at",
    "updated_at",
    "bucket_student_id",
    "bucket_confidence",
    "xmp_rating",
    "face_signals_json",
    "ingest_mode",
    "export_filename",
    "editor_rejected",
    "edited_thumbnail_path",
    "edited_preview_path",
    "gallery_photo_id",
    "manually_decided",
    "published_source_sha256",
};

}  // namespace lumivar::cache::manifest
