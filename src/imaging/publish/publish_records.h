// The records of gallery publish that cross the command boundary: the items of the photo-set
// lists, the argument entries of the gallery-id and upload commands, the publish-state answers,
// the progress event payload and the upload summary. Their JSON forms (camelCase keys in the
// order of the fields) live in "imaging/publish/publish_json.h".
//
// Value types; intentionally copyable. Immutable; safe to share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumivar::imaging::publish {

// A photo to upload for the first time.
struct EligiblePublishPhoto {
  std::string photo_id;
  std::filesystem::path source_path;
  uint64_t size_bytes = 0;
  std::optional<std::string> student_id;
  bool manual_student_override = false;
  std::string filename;
  std::string content_md5;
};

// A published photo whose edited JPEG changed since it was uploaded.
struct RepublishPhoto {
  std::string cloud_photo_id;
  std::string photo_id;
  uint64_t size_bytes = 0;
  std::string filename;
  std::string content_md5;
};

// A published photo that left the publish set.
struct UnpublishPhoto {
  std::string cloud_photo_id;
  std::string photo_id;
};

// The upload source of a published photo, for retrying its upload.
struct CloudPhotoSource {
  std::string cloud_photo_id;
  std::string photo_id;
  std::filesystem::path source_path;
  uint64_t size_bytes = 0;
  std::string filename;
};

// Which cloud photo shows which student.
struct PublishedPhotoAssignment {
  std::string cloud_photo_id;
  std::string photo_id;
  std::string filename;
  std::optional<std::string> student_id;
};

// A local photo and the cloud photo id the platform gave it.
struct GalleryPhotoIdEntry {
  std::string photo_id;
  std::string cloud_photo_id;
};

// The answer of a recorded automatic resume.
struct PublishResumeAttempt {
  int64_t attempts = 0;
  bool exhausted = false;
};

// An engagement whose publish was marked and never cleared.
struct InterruptedPublish {
  std::string engagement_id;
  int64_t recovery_attempts = 0;
};

// One photo of an upload batch and its presigned destination.
struct PublishUploadEntry {
  std::string photo_id;
  std::string presigned_url;
  std::string content_md5;
};

// The stages of one entry in "gallery-publish-progress".
enum class PublishProgressKind : uint8_t { Uploading = 0, Uploaded = 1, Failed = 2 };

// The payload of "gallery-publish-progress".
struct GalleryPublishProgress {
  std::string photo_id;
  uint64_t current = 0;  // 1-based position in the batch
  uint64_t total = 0;
  PublishProgressKind kind = PublishProgressKind::Uploading;
  std::optional<std::string> error_code;  // the snake_case command error code, for Failed only
};

// The answer of an upload batch.
struct PublishSummary {
  uint64_t succeeded = 0;
  std::vector<std::string> failed_ids;  // in the order the entries failed
};

}  // namespace lumivar::imaging::publish
