/*
 * Turns the gallery publish records into ordered JSON objects and decodes argument lists of
 * records back out of JSON. Each to_json writes every key in field order, with absent optional
 * strings written as null. The three decoders share two helpers. decode_list walks a JSON array
 * and stops at the first element that fails. decode_record reads one element either as an array of
 * fields in order or as an object keyed by name, guided by a constant FieldSpec table for each
 * record type, and returns a FieldValues array indexed like that table for the building lambda to
 * unpack.
 */
#include "imaging/publish/publish_json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"

namespace lumivar::imaging::publish {
namespace {

using commands::ipc_path::path_text;
using json::Json;
using json::JsonError;
using json::OrderedJson;

// Keeps the key present in the output: an empty optional becomes JSON null instead of being
// omitted.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Gives the lowercase wire text of each stage; the trailing return only runs for a value outside
// the three enumerators, which is then reported as "failed".
std::string_view kind_text(PublishProgressKind kind) {
  switch (kind) {
    case PublishProgressKind::Uploading:
      return "uploading";
    case PublishProgressKind::Uploaded:
      return "uploaded";
    case PublishProgressKind::Failed:
      return "failed";
  }
  return "failed";
}

// One field of an argument record: its key and whether null (or absence, in the object form)
// stands for "none".
struct FieldSpec {
  std::string_view key;
  bool nullable = false;
};

// The fields of one record in declaration order; none for a null nullable field.
template <size_t N>
using FieldValues = std::array<std::optional<std::string>, N>;

// Null is accepted only for a nullable field, and it yields an empty optional; any other
// non-string value, including null for a required field, fails with the reader's type error naming
// "a string".
std::expected<std::optional<std::string>, JsonError> read_field(const Json& value, const FieldSpec& field) {
  if (field.nullable && value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

// Decodes one argument record in object or array form.
template <size_t N>
std::expected<FieldValues<N>, JsonError> decode_record(const Json& value, std::string_view record_name,
                                                       const std::array<FieldSpec, N>& fields) {
  // Every slot starts empty, so in the object form a nullable key that is absent stays empty.
  FieldValues<N> values;
  if (value.is_array()) {
    // A short array fails before any element is read; a one-element array for
    // GALLERY_PHOTO_ID_FIELDS, for example, gives "invalid length 1, expected struct
    // GalleryPhotoIdEntry with 2 elements".
    if (value.size() < N) {
      return std::unexpected(
          JsonError{fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record_name, N)});
    }
    for (size_t i = 0; i < N; ++i) {
      auto field = read_field(value[i], fields[i]);
      if (!field) return std::unexpected(field.error());
      values[i] = std::move(*field);
    }
    // An overlong array is reported only after its first N elements have decoded, so a bad element
    // among them takes precedence; three strings for a two-field record fail with "invalid length
    // 3, expected fewer elements in array".
    if (value.size() > N) {
      return std::unexpected(
          JsonError{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
    }
    return values;
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, fmt::format("struct {}", record_name)));
  // Keys are found by name, so their order and any extra keys make no difference; a present key of
  // the wrong type fails here, nullable or not.
  for (size_t i = 0; i < N; ++i) {
    const auto it = value.find(fields[i].key);
    if (it == value.end()) continue;
    auto field = read_field(*it, fields[i]);
    if (!field) return std::unexpected(field.error());
    values[i] = std::move(*field);
  }
  // The required-key check runs after decoding, so a type error in a field that is present is
  // reported before a missing required key.
  for (const FieldSpec& field : fields) {
    if (!field.nullable && !value.contains(field.key))
      return std::unexpected(JsonError{fmt::format("missing field `{}`", field.key)});
  }
  return values;
}

// Builds each Record with `build`, which returns an expected, so that one element's error becomes
// the error of the whole list.
template <class Record, class Build>
std::expected<std::vector<Record>, JsonError> decode_list(const Json& value, Build&& build) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<Record> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto record = build(element);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Each table lists its keys in array-form order; only studentId is nullable, so the builders below
// may dereference every other slot after a successful decode.
constexpr std::array<FieldSpec, 2> GALLERY_PHOTO_ID_FIELDS = {{{"photoId"}, {"cloudPhotoId"}}};
constexpr std::array<FieldSpec, 2> CLOUD_STUDENT_FIELDS = {{{"cloudPhotoId"}, {"studentId", true}}};
constexpr std::array<FieldSpec, 3> UPLOAD_ENTRY_FIELDS = {{{"photoId"}, {"presignedUrl"}, {"contentMd5"}}};

}  // namespace

OrderedJson to_json(const EligiblePublishPhoto& r) {
  OrderedJson out = OrderedJson::object();
  out["photoId"] = r.photo_id;
  out["sourcePath"] = path_text(r.source_path);
  out["sizeBytes"] = r.size_bytes;
  out["studentId"] = optional_text(r.student_id);
  out["manualStudentOverride"] = r.manual_student_override;
  out["filename"] = r.filename;
  out["contentMd5"] = r.content_md5;
  return out;
}

OrderedJson to_json(const RepublishPhoto& r) {
  OrderedJson out = OrderedJson::object();
  out["cloudPhotoId"] = r.cloud_photo_id;
  out["photoId"] = r.photo_id;
  out["sizeBytes"] = r.size_bytes;
  out["filename"] = r.filename;
  out["contentMd5"] = r.content_md5;
  return out;
}

OrderedJson to_json(const UnpublishPhoto& r) {
  OrderedJson out = OrderedJson::object();
  out["cloudPhotoId"] = r.cloud_photo_id;
  out["photoId"] = r.photo_id;
  return out;
}

OrderedJson to_json(const CloudPhotoSource& r) {
  OrderedJson out = OrderedJson::object();
  out["cloudPhotoId"] = r.cloud_photo_id;
  out["photoId"] = r.photo_id;
  out["sourcePath"] = path_text(r.source_path);
  out["sizeBytes"] = r.size_bytes;
  out["filename"] = r.filename;
  return out;
}

OrderedJson to_json(const PublishedPhotoAssignment& r) {
  OrderedJson out = OrderedJson::object();
  out["cloudPhotoId"] = r.cloud_photo_id;
  out["photoId"] = r.photo_id;
  out["filename"] = r.filename;
  out["studentId"] = optional_text(r.student_id);
  return out;
}

OrderedJson to_json(const PublishResumeAttempt& r) {
  OrderedJson out = OrderedJson::object();
  out["attempts"] = r.attempts;
  out["exhausted"] = r.exhausted;
  return out;
}

OrderedJson to_json(const InterruptedPublish& r) {
  OrderedJson out = OrderedJson::object();
  out["engagementId"] = r.engagement_id;
  out["recoveryAttempts"] = r.recovery_attempts;
  return out;
}

// kind goes out as its text, and errorCode is null unless it was set.
OrderedJson to_json(const GalleryPublishProgress& r) {
  OrderedJson out = OrderedJson::object();
  out["photoId"] = r.photo_id;
  out["current"] = r.current;
  out["total"] = r.total;
  out["kind"] = kind_text(r.kind);
  out["errorCode"] = optional_text(r.error_code);
  return out;
}

OrderedJson to_json(const PublishSummary& r) {
  OrderedJson out = OrderedJson::object();
  out["succeeded"] = r.succeeded;
  // The failed count is taken from failed_ids, so the two keys always agree.
  out["failed"] = static_cast<uint64_t>(r.failed_ids.size());
  out["failedIds"] = r.failed_ids;
  return out;
}

std::expected<std::vector<GalleryPhotoIdEntry>, JsonError> decode_gallery_photo_id_entries(const Json& value) {
  return decode_list<GalleryPhotoIdEntry>(
      value, [](const Json& element) -> std::expected<GalleryPhotoIdEntry, JsonError> {
        auto fields = decode_record(element, "GalleryPhotoIdEntry", GALLERY_PHOTO_ID_FIELDS);
        if (!fields) return std::unexpected(fields.error());
        // Both fields are required, so both optionals are engaged once decode_record has
        // succeeded.
        return GalleryPhotoIdEntry{std::move(*(*fields)[0]), std::move(*(*fields)[1])};
      });
}

std::expected<std::vector<cache::manifest::CloudStudentAssignment>, JsonError> decode_cloud_student_assignments(
    const Json& value) {
  return decode_list<cache::manifest::CloudStudentAssignment>(
      value, [](const Json& element) -> std::expected<cache::manifest::CloudStudentAssignment, JsonError> {
        auto fields = decode_record(element, "CloudStudentAssignment", CLOUD_STUDENT_FIELDS);
        if (!fields) return std::unexpected(fields.error());
        // The studentId slot is moved as an optional, so null or absent stays "no student".
        return cache::manifest::CloudStudentAssignment{std::move(*(*fields)[0]), std::move((*fields)[1])};
      });
}

std::expected<std::vector<PublishUploadEntry>, JsonError> decode_publish_upload_entries(const Json& value) {
  return decode_list<PublishUploadEntry>(
      value, [](const Json& element) -> std::expected<PublishUploadEntry, JsonError> {
        auto fields = decode_record(element, "PublishUploadEntry", UPLOAD_ENTRY_FIELDS);
        if (!fields) return std::unexpected(fields.error());
        return PublishUploadEntry{std::move(*(*fields)[0]), std::move(*(*fields)[1]), std::move(*(*fields)[2])};
      });
}

}  // namespace lumivar::imaging::publish
