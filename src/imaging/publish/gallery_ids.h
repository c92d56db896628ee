// Cloud ids on the manifest: the cloud photo id the platform gave each uploaded photo (which makes
// the photo published), its removal when a photo leaves the gallery, and the adoption of the
// platform's student assignments for published photos. The engagement's cloud gallery id is a
// plain manifest value (Manifest::set_engagement_gallery_id).
//
// Log target "imaging::gallery_publish". Functions keep no state; thread-safe (each caller brings
// its own Manifest).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "cache/manifest/buckets.h"
#include "cache/manifest/error.h"
#include "cache/manifest/manifest.h"
#include "imaging/publish/publish_records.h"

namespace lumivar::imaging::publish {

// Stamps each entry's cloud photo id on its photo, one statement per entry, replacing any earlier
// id; status and upload stamps stay. A failing entry (unknown photo, database error) is logged at
// Warn and skipped. Never fails.
void set_gallery_photo_ids(cache::manifest::Manifest& manifest, const std::vector<GalleryPhotoIdEntry>& entries);

// Removes the cloud photo id and the publish stamps of each entry's photo while it still carries
// that id (an "uploaded" status steps back); other entries change nothing. Failing entries are
// logged at Warn and skipped; one Info summary line. Returns the photos cleared. Never fails.
uint64_t clear_gallery_photo_ids(cache::manifest::Manifest& manifest, std::string_view engagement_id,
                                 const std::vector<GalleryPhotoIdEntry>& entries);

// Adopts the platform's students for the engagement's photos with each cloud photo id, in one
// transaction; returns the photos changed and logs one Info line. Errors: Sqlite (nothing
// changed, nothing logged).
std::expected<uint64_t, cache::manifest::ManifestError> apply_cloud_student_assignments(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    const std::vector<cache::manifest::CloudStudentAssignment>& entries);

}  // namespace lumivar::imaging::publish
