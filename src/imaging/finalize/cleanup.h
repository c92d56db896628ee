// Rejected-photo cleanup: frees disk space by removing the photos that will not be delivered,
// reversibly. `delete_rejected_photos` takes the photos culling rejected, and
// `delete_editor_rejected_photos` those the external editor flagged. Removing a photo deletes its
// manifest row and moves its files to the desktop trash (trash.h); no file is deleted outright.
//
// What may be moved, and what never is:
// - a published photo (gallery photo id or upload time set): nothing, row and files stay;
// - derived files (thumbnail, preview, edited copies, gallery source): moved best effort, but
//   only when they lie under the app data folder;
// - a file of the photo that another photo row still names, in any of its columns (thumbnails and
//   previews are shared by content hash; a row left inconsistent may name another photo's
//   original or a published photo's file): nothing, and for the original the photo fails
//   ("trashFailed") and keeps its row. The rows of this engagement and of every other
//   engagement's manifest under the app data folder are read once per run, the others read-only.
//   When one of them cannot be read, no thumbnail or preview of the run is moved;
// - a link: the link itself, never its target; a file's folder is judged by its real path. A
//   folder or any other entry that is not a file is never moved;
// - with `delete_editor_rejected_photos`, a photo whose id is not a content digest (its gallery
//   source would be named by it): nothing, the photo fails ("trashFailed") and keeps its row;
// - the original of a photo ingested by copy: moved, but only when it lies under a
//   staging folder (the default one or one the photographer picked); otherwise the photo fails
//   ("trashFailed") and keeps its row;
// - the original of a photo ingested in place ("reference"): only under the policy
//   "alsoTrashOriginals", after a preflight that refuses the whole run when an original's folder
//   is unreachable or its volume's trash cannot give files back (removable, FAT family);
// - with LUMIVAR_FIXTURES_GUARD set, a photo whose original is to go and lies in a test-fixture
//   folder: nothing.
// Per photo, the row deletion is committed only after the original is in the trash and rolled
// back when that move fails. The seeded test-set engagement (CORPUS_ENGAGEMENT_ID) is cleaned in
// the manifest only.
//
// Log target "imaging::cleanup". Stateless apart from a test seam; each run uses the caller's
// manifest on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "imaging/finalize/error.h"
#include "imaging/finalize/mounted_disks.h"
#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::cache::manifest {
class Manifest;
}
namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::finalize {

inline constexpr std::string_view CLEANUP_LOG_TARGET = "imaging::cleanup";
inline constexpr std::string_view FIXTURES_GUARD_ENV = "LUMIVAR_FIXTURES_GUARD";

enum class OriginalsPolicy : uint8_t { KeepOriginals = 0, AlsoTrashOriginals = 1 };

// The policy named exactly "keepOriginals" or "alsoTrashOriginals"; nothing for any other text.
std::optional<OriginalsPolicy> parse_originals_policy(std::string_view text);

enum class PhotoCleanupOutcomeKind : uint8_t {
  Deleted = 0,
  KeptOriginal = 1,
  SourceUnreachable = 2,
  ProtectedFixture = 3,
  PublishedGallery = 4,
  TrashFailed = 5,
};

// What happened to one photo. `bytes_recovered` belongs to Deleted and KeptOriginal, `path` (the
// staging path) to the others, `reason` to TrashFailed. Value type; intentionally copyable.
struct PhotoCleanupOutcome {
  PhotoCleanupOutcomeKind kind = PhotoCleanupOutcomeKind::Deleted;
  uint64_t bytes_recovered = 0;
  std::string path;
  std::string reason;

  // {"kind":"deleted","bytes_recovered":N}, {"kind":"trashFailed","path":..,"reason":..}, ...
  json::OrderedJson to_json() const;
  friend bool operator==(const PhotoCleanupOutcome&, const PhotoCleanupOutcome&) = default;
};

// The answer of a cleanup run. Value type; intentionally copyable.
struct CleanupReport {
  uint64_t total_rejected = 0;
  uint64_t manifest_rows_deleted = 0;
  uint64_t bytes_recovered = 0;  // saturating
  uint64_t deleted_count = 0;
  uint64_t kept_original_count = 0;
  uint64_t source_unreachable_count = 0;
  uint64_t protected_fixture_count = 0;
  uint64_t published_skipped_count = 0;
  uint64_t trash_failed_count = 0;
  std::vector<std::pair<std::string, PhotoCleanupOutcome>> per_photo;  // processing order
  bool seed_dry_run = false;

  // {"totalRejected", "manifestRowsDeleted", "bytesRecovered", "deletedCount",
  //  "keptOriginalCount", "sourceUnreachableCount", "protectedFixtureCount",
  //  "publishedSkippedCount", "trashFailedCount", "perPhoto": [[id, outcome], ...], "seedDryRun"}.
  json::OrderedJson to_json() const;
};

// The folders files may be moved out of, canonical. Value type; intentionally copyable.
struct CleanupRoots {
  std::filesystem::path app_data;                    // derived files
  std::vector<std::filesystem::path> staging_roots;  // originals of photos ingested by copy
};

// The roots of the context: its app data folder and its staging folders (the default one and
// those picked since, from the trusted-roots file); folders that do not resolve are left out.
// Errors: the app data folder cannot be resolved (file_system).
std::expected<CleanupRoots, lib::CommandError> cleanup_roots(const lib::CommandContext& context);

// Cleans the engagement of its rejected photos (cull_decision "rejected").
// Errors: SourceUnmounted or TrashNotRecoverable from the preflight (nothing touched); Manifest
// when the photos cannot be listed or a deletion fails (the photos before it stay handled).
std::expected<CleanupReport, CleanupPreflightError> cleanup_rejected(cache::manifest::Manifest& manifest,
                                                                     std::string_view engagement_id,
                                                                     OriginalsPolicy policy, const CleanupRoots& roots);

// As cleanup_rejected for the editor-rejected photos; each photo's gallery source
// `gallery_source_dir`/"{id}.jpg" goes as well. A photo whose id is not a content digest is left
// alone and recorded "trashFailed" with the id's error text as reason.
std::expected<CleanupReport, CleanupPreflightError> cleanup_editor_rejected(
    cache::manifest::Manifest& manifest, std::string_view engagement_id, OriginalsPolicy policy,
    const CleanupRoots& roots, const std::filesystem::path& gallery_source_dir);

// The preflight of "alsoTrashOriginals" over the unpublished reference-mode rows: SourceUnmounted
// with the staging paths whose folder cannot be examined (or that have no folder), else
// TrashNotRecoverable with those whose volume's trash is not recoverable, in row order.
std::expected<void, CleanupPreflightError> preflight_trash_originals(
    const std::vector<cache::manifest::PhotoRow>& rows);

// Whether a file at `path` moved to the trash can be given back, judged on `disks`: the disk
// whose mount point is the longest component-wise prefix of the canonical path (the path as
// given when it does not resolve; the first listed on a tie) must be neither removable nor of
// the FAT family ("fat", "vfat", "exfat", "fat12", "fat16", "fat32", "msdos", any letter case).
// A path on no listed disk counts as recoverable.
bool has_recoverable_trash_on(const std::filesystem::path& path, const std::vector<MountedDisk>& disks);

// Replaces the system's disk list in every later preflight of this process; nothing restores
// the system's. Not for product code.
void set_mounted_disks_for_testing(std::optional<std::vector<MountedDisk>> disks);

}  // namespace lumivar::imaging::finalize
