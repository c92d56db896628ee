/*
 * Builds the lists that the publish commands return, each from a single list_by_engagement read of
 * the manifest. Row predicates classify each photo as in the publish set, published, eligible, an
 * unpublish candidate or due for republish. The list functions filter rows with these predicates,
 * resolve or open the upload file, hash and measure it, and turn the row into a record. Per-photo
 * failures are logged and skipped, so only a failure to read the rows or an invalid engagement id
 * fails a whole list. Only the eligible and cloud-id lists need the app data folder, because only
 * they may render a RAW source through gallery_source.
 */
#include "imaging/publish/photo_sets.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "imaging/publish/gallery_source.h"
#include "imaging/publish/log_target.h"
#include "lib/logging.h"

namespace lumivar::imaging::publish {
namespace {

namespace fs = std::filesystem;
using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using cache::manifest::ManifestError;
using cache::manifest::PhotoRow;
using commands::ipc_path::path_text;

// The length of the file at `path` (links followed), as its metadata reports it.
std::expected<uint64_t, std::error_code> file_length(const fs::path& path) {
  // stat follows links, so the size reported is the target's. errno is read immediately after the
  // call, before any other call can overwrite it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<uint64_t>(info.st_size);
}

// Any cloud id counts, an empty string included.
bool is_published(const PhotoRow& photo) { return photo.gallery_photo_id.has_value(); }

}  // namespace

bool is_in_publish_set(const PhotoRow& photo) {
  // editor_rejected is tri-state; "!= true" treats NULL and false alike. Any cull decision other
  // than Kept excludes the photo.
  return photo.cull_decision == CullDecision::Kept && photo.editor_rejected != true;
}

bool is_publish_eligible(const PhotoRow& photo) { return is_in_publish_set(photo) && !is_published(photo); }

bool is_unpublish_candidate(const PhotoRow& photo) { return is_published(photo) && !is_in_publish_set(photo); }

bool needs_republish(const PhotoRow& photo) {
  // The cheap checks come first, so only published rows in the publish set that have an edited
  // JPEG are hashed. Every other row returns false without a file read.
  if (!is_in_publish_set(photo) || !is_published(photo) || !photo.edited_jpeg_path) return false;
  auto digest = file_hash::sha256_file(fs::path(*photo.edited_jpeg_path));
  if (!digest) {
    log::warn(LOG_TARGET,
              fmt::format("hashing edited JPEG failed at {}: {}", *photo.edited_jpeg_path, digest.error().message()));
    log::warn(LOG_TARGET, fmt::format("edited JPEG unreadable for photo {}; skipping re-publish check", photo.id));
    return false;
  }
  // A NULL stored digest never equals a computed one, so a published edit with no recorded digest
  // always needs republish.
  return photo.published_source_sha256 != *digest;
}

std::vector<PhotoRow> select_photos_by_cloud_ids(const std::vector<PhotoRow>& rows,
                                                 const std::set<std::string>& cloud_photo_ids) {
  std::vector<PhotoRow> selected;
  for (const PhotoRow& row : rows) {
    // Rows without a cloud id are never selected, even when the requested set contains an empty
    // string.
    if (row.gallery_photo_id && cloud_photo_ids.contains(*row.gallery_photo_id)) selected.push_back(row);
  }
  return selected;
}

UnpublishPhoto to_unpublish_photo(const PhotoRow& photo) {
  // An unpublished row yields an empty cloud id here; the precondition in the header is what keeps
  // this from happening.
  return UnpublishPhoto{photo.gallery_photo_id.value_or(""), photo.id};
}

std::optional<PublishedPhotoAssignment> to_published_photo_assignment(const PhotoRow& photo) {
  if (!is_published(photo)) return std::nullopt;
  std::string filename;
  // For example, an export stem "IMG_0042" gives "IMG_0042.jpg". Without one, "cards/A/IMG_1.CR3"
  // gives "IMG_1.CR3", keeping the RAW extension unlike gallery_upload_filename. A staging path of
  // "/" is used whole.
  if (photo.export_filename) {
    filename = *photo.export_filename + ".jpg";
  } else if (auto last = last_path_component(photo.staging_path)) {
    filename = std::move(*last);
  } else {
    filename = photo.staging_path;
  }
  return PublishedPhotoAssignment{*photo.gallery_photo_id, photo.id, std::move(filename), photo.bucket_student_id};
}

std::expected<std::vector<EligiblePublishPhoto>, ManifestError> list_eligible_publish_photos(
    cache::manifest::Manifest& manifest, const fs::path& app_data_dir, std::string_view engagement_id) {
  // The folder is derived before the rows are read, so an invalid engagement id fails as
  // InvalidEngagementId without querying the manifest.
  auto source_dir = gallery_source_dir(app_data_dir, engagement_id);
  if (!source_dir) return std::unexpected(std::move(source_dir.error()));
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<EligiblePublishPhoto> out;
  for (const PhotoRow& photo : *rows) {
    if (!is_publish_eligible(photo)) continue;
    // This may render a RAW file now, so the loop can write files and take time per photo. A
    // failed render skips only this photo.
    auto source = resolve_gallery_source(photo, *source_dir);
    if (!source) {
      log::warn(LOG_TARGET, fmt::format("gallery source JPEG render failed for photo {} ({}): {}; skipping", photo.id,
                                        photo.staging_path, source.error().message()));
      continue;
    }
    // The hash comes before the size, so a missing file is reported by the hashing line.
    auto md5 = file_hash::content_md5_base64(*source);
    if (!md5) {
      log::warn(LOG_TARGET, fmt::format("hashing source JPEG failed for photo {} at {}: {}; skipping", photo.id,
                                        path_text(*source), md5.error().message()));
      continue;
    }
    auto size = file_length(*source);
    if (!size) {
      log::warn(LOG_TARGET, fmt::format("source file not accessible for photo {} at {}: {}; skipping", photo.id,
                                        path_text(*source), os_error_text(size.error())));
      continue;
    }
    // manual_student_override is true only when a student is set and the confidence is
    // ManualOverride; a ManualOverride row with no student gives false.
    out.push_back(EligiblePublishPhoto{
        .photo_id = photo.id,
        .source_path = std::move(*source),
        .size_bytes = *size,
        .student_id = photo.bucket_student_id,
        .manual_student_override =
            photo.bucket_student_id.has_value() && photo.bucket_confidence == BucketConfidence::ManualOverride,
        .filename = gallery_upload_filename(photo),
        .content_md5 = std::move(*md5),
    });
  }
  log::info(LOG_TARGET,
            fmt::format("get_eligible_publish_photos: {} eligible photos for engagement {}", out.size(), engagement_id));
  return out;
}

std::expected<std::vector<RepublishPhoto>, ManifestError> list_republish_photos(cache::manifest::Manifest& manifest,
                                                                                std::string_view engagement_id) {
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RepublishPhoto> out;
  for (const PhotoRow& photo : *rows) {
    // needs_republish returns true only when edited_jpeg_path and gallery_photo_id are both set,
    // so the dereferences below are reached only for such rows.
    if (!needs_republish(photo)) continue;
    const fs::path edited(*photo.edited_jpeg_path);
    // The edited JPEG is read directly rather than through resolve_gallery_source, so no rendering
    // happens here. The file is read a second time after the SHA-256 check, this time for the MD5.
    auto md5 = file_hash::content_md5_base64(edited);
    if (!md5) {
      log::warn(LOG_TARGET,
                fmt::format("hashing edited JPEG failed for photo {}: {}; skipping", photo.id, md5.error().message()));
      continue;
    }
    auto size = file_length(edited);
    if (!size) {
      log::warn(LOG_TARGET, fmt::format("edited JPEG not accessible for photo {}: {}; skipping", photo.id,
                                        os_error_text(size.error())));
      continue;
    }
    // The upload name still comes from staging_path, not from the edited file's name.
    out.push_back(RepublishPhoto{*photo.gallery_photo_id, photo.id, *size, gallery_upload_filename(photo),
                                 std::move(*md5)});
  }
  log::info(LOG_TARGET, fmt::format("get_republish_photos: {} of {} photos need re-publish for engagement {}",
                                    out.size(), rows->size(), engagement_id));
  return out;
}

std::expected<std::vector<UnpublishPhoto>, ManifestError> list_unpublish_photos(cache::manifest::Manifest& manifest,
                                                                                std::string_view engagement_id) {
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<UnpublishPhoto> out;
  for (const PhotoRow& photo : *rows) {
    // No file is read; only the row's decision and cloud id matter.
    if (is_unpublish_candidate(photo)) out.push_back(to_unpublish_photo(photo));
  }
  log::info(LOG_TARGET, fmt::format("get_unpublish_photos: {} of {} photos left the publish set for engagement {}",
                                    out.size(), rows->size(), engagement_id));
  return out;
}

std::expected<std::vector<CloudPhotoSource>, ManifestError> list_photos_by_cloud_ids(
    cache::manifest::Manifest& manifest, const fs::path& app_data_dir, std::string_view engagement_id,
    const std::vector<std::string>& cloud_photo_ids) {
  auto source_dir = gallery_source_dir(app_data_dir, engagement_id);
  if (!source_dir) return std::unexpected(std::move(source_dir.error()));
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Duplicates collapse before matching: ["c1", "c1", "c2"] gives a requested count of 2 in the
  // log line.
  const std::set<std::string> requested(cloud_photo_ids.begin(), cloud_photo_ids.end());

  std::vector<CloudPhotoSource> out;
  // Output follows the manifest's row order, not the order of the request. Selection does not
  // check the publish set, so a photo that has left it is still resolved.
  for (const PhotoRow& photo : select_photos_by_cloud_ids(*rows, requested)) {
    auto source = resolve_gallery_source(photo, *source_dir);
    if (!source) {
      log::warn(LOG_TARGET, fmt::format("gallery source JPEG render failed for retry photo {} ({}): {}; skipping",
                                        photo.id, photo.staging_path, source.error().message()));
      continue;
    }
    // Unlike the eligible list, no MD5 is computed for these sources.
    auto size = file_length(*source);
    if (!size) {
      log::warn(LOG_TARGET, fmt::format("source file not accessible for retry photo {} at {}: {}; skipping", photo.id,
                                        path_text(*source), os_error_text(size.error())));
      continue;
    }
    out.push_back(CloudPhotoSource{*photo.gallery_photo_id, photo.id, std::move(*source), *size,
                                   gallery_upload_filename(photo)});
  }
  log::info(LOG_TARGET, fmt::format("get_photos_by_cloud_ids: {} of {} cloud ids resolved for engagement {}",
                                    out.size(), requested.size(), engagement_id));
  return out;
}

std::expected<std::vector<PublishedPhotoAssignment>, ManifestError> list_published_photo_assignments(
    cache::manifest::Manifest& manifest, std::string_view engagement_id) {
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<PublishedPhotoAssignment> out;
  for (const PhotoRow& photo : *rows) {
    // Unpublished rows give nothing and are dropped, so only published photos appear.
    if (auto assignment = to_published_photo_assignment(photo)) out.push_back(std::move(*assignment));
  }
  return out;
}

}  // namespace lumivar::imaging::publish
