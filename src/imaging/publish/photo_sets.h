// The publish photo sets of an engagement: which photos the online gallery should receive for the
// first time, which it should receive again because their edited JPEG changed, which it should
// lose, where the upload sources of given cloud photos are, and which cloud photo shows which
// student. Everything is read from the engagement's manifest, in its capture-time order; nothing
// is written to it. Only the gallery source folder and RAW renderings in it may be created
// (gallery_source.h).
//
// A photo is in the publish set when it is kept and not rejected in the editor (a NULL
// editor_rejected counts as not rejected), and published when it carries a cloud photo id.
//
// A photo whose file cannot be resolved, hashed or measured is left out with a Warn line; no
// per-photo failure fails a list. Log target "imaging::gallery_publish". Functions keep no
// state; thread-safe (each caller brings its own Manifest).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/error.h"
#include "cache/manifest/manifest.h"
#include "cache/manifest/photo_record.h"
#include "imaging/publish/publish_records.h"

namespace lumivar::imaging::publish {

// Kept and not editor-rejected.
bool is_in_publish_set(const cache::manifest::PhotoRow& photo);
// In the publish set and not published.
bool is_publish_eligible(const cache::manifest::PhotoRow& photo);
// Published and not in the publish set.
bool is_unpublish_candidate(const cache::manifest::PhotoRow& photo);
// In the publish set, published, with an edited JPEG whose SHA-256 differs from the stored
// published_source_sha256 (NULL differs; compared byte for byte). An edited JPEG that cannot be
// hashed gives false and two Warn lines.
bool needs_republish(const cache::manifest::PhotoRow& photo);
// The published rows whose cloud photo id is in `cloud_photo_ids`, in row order.
std::vector<cache::manifest::PhotoRow> select_photos_by_cloud_ids(const std::vector<cache::manifest::PhotoRow>& rows,
                                                                  const std::set<std::string>& cloud_photo_ids);
// Requires: the photo is published.
UnpublishPhoto to_unpublish_photo(const cache::manifest::PhotoRow& photo);
// Nothing for an unpublished photo. The file name is the export stem + ".jpg", else the last
// component of staging_path, else the whole staging_path.
std::optional<PublishedPhotoAssignment> to_published_photo_assignment(const cache::manifest::PhotoRow& photo);

// The lists, each from the engagement's rows on an open manifest. Errors: the manifest's, from
// reading the rows (InvalidEngagementId for an id that cannot name a gallery source folder).
std::expected<std::vector<EligiblePublishPhoto>, cache::manifest::ManifestError> list_eligible_publish_photos(
    cache::manifest::Manifest& manifest, const std::filesystem::path& app_data_dir, std::string_view engagement_id);
std::expected<std::vector<RepublishPhoto>, cache::manifest::ManifestError> list_republish_photos(
    cache::manifest::Manifest& manifest, std::string_view engagement_id);
std::expected<std::vector<UnpublishPhoto>, cache::manifest::ManifestError> list_unpublish_photos(
    cache::manifest::Manifest& manifest, std::string_view engagement_id);
// Duplicate requested ids collapse; ids that match no photo are left out silently.
std::expected<std::vector<CloudPhotoSource>, cache::manifest::ManifestError> list_photos_by_cloud_ids(
    cache::manifest::Manifest& manifest, const std::filesystem::path& app_data_dir, std::string_view engagement_id,
    const std::vector<std::string>& cloud_photo_ids);
// Logs nothing and reads no file.
std::expected<std::vector<PublishedPhotoAssignment>, cache::manifest::ManifestError>
list_published_photo_assignments(cache::manifest::Manifest& manifest, std::string_view engagement_id);

}  // namespace lumivar::imaging::publish
