/*
 * Writes batches of cloud ids to the manifest one entry at a time, logging per-entry failures so
 * that one bad entry never stops the rest. Student assignments go to the manifest in a single
 * call, and its error is passed back to the caller.
 */
#include "imaging/publish/gallery_ids.h"

#include <fmt/format.h>

#include "imaging/publish/log_target.h"
#include "lib/logging.h"

namespace lumivar::imaging::publish {

void set_gallery_photo_ids(cache::manifest::Manifest& manifest, const std::vector<GalleryPhotoIdEntry>& entries) {
  for (const GalleryPhotoIdEntry& entry : entries) {
    // No failure count is kept, so the caller never learns which entries failed; only the Warn
    // lines record them.
    if (auto stamped = manifest.set_gallery_photo_id(entry.photo_id, entry.cloud_photo_id); !stamped) {
      log::warn(LOG_TARGET, fmt::format("failed to stamp gallery_photo_id for photo {}: {}", entry.photo_id,
                                        stamped.error().message()));
    }
  }
}

uint64_t clear_gallery_photo_ids(cache::manifest::Manifest& manifest, std::string_view engagement_id,
                                 const std::vector<GalleryPhotoIdEntry>& entries) {
  uint64_t cleared = 0;
  for (const GalleryPhotoIdEntry& entry : entries) {
    auto changed = manifest.clear_gallery_photo_id(entry.photo_id, entry.cloud_photo_id);
    if (!changed) {
      log::warn(LOG_TARGET, fmt::format("failed to clear gallery_photo_id for photo {}: {}", entry.photo_id,
                                        changed.error().message()));
      continue;
    }
    // The manifest reports whether a row changed, and an unchanged photo (one no longer carrying
    // that cloud id) is not counted. For example, with three entries, one mismatched and one
    // failing, this returns 1 and the summary line reads "cleared 1 of 3".
    if (*changed) ++cleared;
  }
  log::info(LOG_TARGET, fmt::format("clear_gallery_photo_ids: cleared {} of {} for engagement {}", cleared,
                                    entries.size(), engagement_id));
  return cleared;
}

std::expected<uint64_t, cache::manifest::ManifestError> apply_cloud_student_assignments(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    const std::vector<cache::manifest::CloudStudentAssignment>& entries) {
  auto changed = manifest.adopt_cloud_student_assignments(engagement_id, entries);
  // Returning here skips the Info line, so it is logged only after a successful adoption.
  if (!changed) return std::unexpected(std::move(changed.error()));
  log::info(LOG_TARGET, fmt::format("apply_cloud_student_assignments: changed {} of {} for engagement {}", *changed,
                                    entries.size(), engagement_id));
  return *changed;
}

}  // namespace lumivar::imaging::publish
