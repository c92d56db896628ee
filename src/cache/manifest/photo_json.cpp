/*
 * Builds the object the front end receives for a photo row and reads a cull decision back from
 * JSON. photo_row_to_json writes every key on every call, passes each text through
 * json::to_valid_utf8 and turns empty optionals into null, so the object has the same shape for
 * every row; enumerations go out as their as_str texts. cull_decision_from_json reuses
 * from_str<CullDecision> for the exact match, but replaces its ManifestError with a JSON error
 * that lists the four accepted texts.
 */
#include "cache/manifest/photo_json.h"

#include <cmath>

#include <fmt/format.h>

namespace lumivar::cache::manifest {
namespace {

// Every text value goes through here, so bytes that are not valid UTF-8 never reach the JSON
// output as they are.
json::OrderedJson text(const std::string& value) { return json::to_valid_utf8(value); }

// An absent text becomes JSON null, not an empty string, so the key is still present.
json::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : json::OrderedJson(nullptr);
}

// Used for numbers and booleans (burst_index, editor_rejected, xmp_rating), which need no UTF-8
// repair.
template <class T>
json::OrderedJson optional_value(const std::optional<T>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

}  // namespace

json::OrderedJson photo_row_to_json(const PhotoRow& row) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = text(row.id);
  out["engagementId"] = text(row.engagement_id);
  out["stagingPath"] = text(row.staging_path);
  out["thumbnailPath"] = text(row.thumbnail_path);
  out["previewPath"] = text(row.preview_path);
  out["captureTime"] = text(row.capture_time);
  out["cameraSerial"] = optional_text(row.camera_serial);
  out["exifJson"] = text(row.exif_json);
  out["cameraOffsetId"] = optional_text(row.camera_offset_id);
  out["burstIndex"] = optional_value(row.burst_index);
  out["clusterId"] = optional_text(row.cluster_id);
  // NaN and infinity have no JSON number form, so such a score goes out as null, the same as an
  // absent one.
  out["cullScore"] = row.cull_score && std::isfinite(*row.cull_score) ? json::OrderedJson(*row.cull_score)
                                                                       : json::OrderedJson(nullptr);
  out["cullDecision"] = std::string(as_str(row.cull_decision));
  out["status"] = std::string(as_str(row.status));
  out["editedJpegPath"] = optional_text(row.edited_jpeg_path);
  out["exportFilename"] = optional_text(row.export_filename);
  out["editorRejected"] = optional_value(row.editor_rejected);
  out["editedThumbnailPath"] = optional_text(row.edited_thumbnail_path);
  out["editedPreviewPath"] = optional_text(row.edited_preview_path);
  out["uploadedAt"] = optional_text(row.uploaded_at);
  out["galleryPhotoId"] = optional_text(row.gallery_photo_id);
  out["publishedSourceSha256"] = optional_text(row.published_source_sha256);
  out["createdAt"] = text(row.created_at);
  out["updatedAt"] = text(row.updated_at);
  out["bucketStudentId"] = optional_text(row.bucket_student_id);
  // An absent confidence is null; a present one is its stored text, e.g. "manual_override".
  out["bucketConfidence"] =
      row.bucket_confidence ? json::OrderedJson(std::string(as_str(*row.bucket_confidence))) : json::OrderedJson(nullptr);
  out["xmpRating"] = optional_value(row.xmp_rating);
  out["faceSignalsJson"] = optional_text(row.face_signals_json);
  out["ingestMode"] = std::string(as_str(row.ingest_mode));
  out["manuallyDecided"] = row.manually_decided;
  return out;
}

std::expected<CullDecision, json::JsonError> cull_decision_from_json(const json::Json& value) {
  // A non-string is rejected before any lookup; the message comes from json::invalid_type.
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "variant identifier"));
  const auto& text_value = value.get_ref<const std::string&>();
  // Only whether from_str matched matters here; its ManifestError, which names a column, is
  // dropped.
  auto decision = from_str<CullDecision>(text_value);
  if (!decision) {
    // The echoed text is UTF-8 repaired so that the error message itself is valid text.
    return std::unexpected(json::JsonError{fmt::format(
        "unknown variant `{}`, expected one of `pending`, `kept`, `rejected`, `undecided`", json::to_valid_utf8(text_value))});
  }
  return *decision;
}

}  // namespace lumivar::cache::manifest
