// The JSON forms of the gallery publish records: the results and event payloads (camelCase keys
// in the order of the record's fields; every key always present, absent values as null) and the
// decoders of the argument entries.
//
// An argument entry is accepted as a JSON object (its keys by name, other keys ignored) or as a
// JSON array of exactly its fields in order; anything else fails with the JSON reader's wording,
// naming the record ("expected struct PublishUploadEntry"). A list is a JSON array decoded in
// order; its first bad element fails it.
//
// Include only where commands are decoded or answered. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <vector>

#include "cache/manifest/buckets.h"
#include "imaging/publish/publish_records.h"
#include "json/strict_json.h"

namespace lumivar::imaging::publish {

json::OrderedJson to_json(const EligiblePublishPhoto& record);
json::OrderedJson to_json(const RepublishPhoto& record);
json::OrderedJson to_json(const UnpublishPhoto& record);
json::OrderedJson to_json(const CloudPhotoSource& record);
json::OrderedJson to_json(const PublishedPhotoAssignment& record);
json::OrderedJson to_json(const PublishResumeAttempt& record);
json::OrderedJson to_json(const InterruptedPublish& record);
json::OrderedJson to_json(const GalleryPublishProgress& record);
json::OrderedJson to_json(const PublishSummary& record);

// A JSON array of the records, in order.
template <class Record>
json::OrderedJson to_json_array(const std::vector<Record>& records) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const Record& record : records) out.push_back(to_json(record));
  return out;
}

// "photoId", "cloudPhotoId": both strings; array form of two strings.
std::expected<std::vector<GalleryPhotoIdEntry>, json::JsonError> decode_gallery_photo_id_entries(
    const json::Json& value);
// "cloudPhotoId": string; "studentId": string or null (absent is null); array form of two
// elements, the second present even when null.
std::expected<std::vector<cache::manifest::CloudStudentAssignment>, json::JsonError>
decode_cloud_student_assignments(const json::Json& value);
// "photoId", "presignedUrl", "contentMd5": all strings; array form of three strings.
std::expected<std::vector<PublishUploadEntry>, json::JsonError> decode_publish_upload_entries(
    const json::Json& value);

}  // namespace lumivar::imaging::publish
