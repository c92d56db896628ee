#include "imaging/finalize/cleanup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/configured_roots/configured_roots.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/finalize/corpus_engagement.h"
#include "imaging/finalize/trash.h"
#include "lib/command_context.h"
#include "lib/logging.h"

namespace lumivar::imaging::finalize {
namespace {

namespace fs = std::filesystem;
using cache::manifest::IngestMode;
using cache::manifest::Manifest;
using cache::manifest::PhotoRow;
using cache::manifest::RejectedBy;
using cache::manifest::TransactionalDeleteOutcome;

// Why a file is left where it is although it was to go.
constexpr std::string_view OUTSIDE_ALLOWED_FOLDERS = "not in a folder the cleanup may move files from; left in place";

constexpr std::array<std::string_view, 4> FIXTURE_FRAGMENTS = {"/fixtures-local/", "/fixtures/", "\\fixtures-local\\",
                                                               "\\fixtures\\"};
constexpr std::array<std::string_view, 7> FAT_FAMILY = {"fat", "vfat", "exfat", "fat12", "fat16", "fat32", "msdos"};

std::mutex disks_override_mutex;
std::optional<std::vector<MountedDisk>> disks_override;  // guarded by disks_override_mutex

std::vector<MountedDisk> mounted_disks() {
  {
    const std::scoped_lock lock(disks_override_mutex);
    if (disks_override) return *disks_override;
  }
  return list_mounted_disks();
}

void add_saturating(uint64_t& total, uint64_t bytes) {
  total = bytes > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + bytes;
}

bool is_published(const PhotoRow& row) { return row.gallery_photo_id || row.uploaded_at; }

// Whether the metadata of `path` can be read (following links).
bool has_metadata(const fs::path& path) {
  std::error_code error;
  static_cast<void>(fs::status(path, error));
  return !error;
}

// A referenced original is reachable while its folder can be examined: a folder that is gone is
// most often a card or drive that is not mounted.
bool is_reachable(const fs::path& original) {
  const fs::path folder = original.parent_path();
  return !folder.empty() && has_metadata(folder);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The real path of `path` when it lies under one of `roots` (every place when `roots` is null);
// nothing otherwise.
std::optional<fs::path> allowed_real_path(const fs::path& path, const std::vector<fs::path>* roots) {
  auto real = commands::ipc_path::canonicalize_path(path);
  if (!real) return std::nullopt;
  if (roots == nullptr) return real;
  for (const fs::path& root : *roots) {
    if (commands::ipc_path::is_path_under(*real, root)) return real;
  }
  return std::nullopt;
}

// Moves one file to the trash; its size (0 when unknown), read before the move.
std::expected<uint64_t, std::string> trash_file(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (auto moved = move_to_trash(path); !moved) return std::unexpected(std::move(moved.error()));
  return error ? 0 : static_cast<uint64_t>(size);
}

// Thumbnails and previews are named by content hash in app-wide folders, so one file may back
// several photo rows: others of this manifest, or rows of another engagement's manifest under the
// app data folder. Built once per run, before any row goes; tells whether a thumbnail or preview
// of the run is still used by a row other than the one being cleaned.
class SharedDerivedFiles {
 public:
  SharedDerivedFiles(Manifest& manifest, std::string_view engagement_id,
                     const std::vector<PhotoRow>& selected, const fs::path& app_data) {
    for (const PhotoRow& row : selected) {
      if (is_published(row)) continue;  // its files never go
      for (const std::string* path : {&row.thumbnail_path, &row.preview_path}) add_candidate(*path);
    }
    if (candidates_.empty()) return;
    auto own = manifest.list_thumbnail_preview_paths();
    if (!own) {
      keep_all(engagement_id, own.error().message());
      return;
    }
    for (const auto& [thumbnail, preview] : *own) {
      for (Candidate* candidate : named_by_row(thumbnail, preview)) ++candidate->own_rows;
    }
    scan_other_engagements(engagement_id, app_data);
  }

  // Whether `path`, a thumbnail or preview of a photo being cleaned, must stay: a row other than
  // the photo's still names it, or the other manifests could not all be read.
  bool must_stay(const std::string& path) const {
    if (keep_all_) return true;
    const auto found = candidates_.find(path);
    if (found == candidates_.end()) return true;
    return found->second.in_other_engagement || found->second.own_rows > 1;
  }

  // The photo's row is gone from the manifest: it no longer holds its files.
  void release(const PhotoRow& row) {
    for (Candidate* candidate : named_by_row(row.thumbnail_path, row.preview_path)) {
      if (candidate->own_rows > 0) --candidate->own_rows;
    }
  }

 private:
  struct Candidate {
    std::optional<fs::path> real;  // none when the path does not resolve
    uint64_t own_rows = 0;  // rows of the cleaned manifest naming it, the photo's own included
    bool in_other_engagement = false;
  };

  void add_candidate(const std::string& path) {
    if (path.empty() || candidates_.contains(path)) return;
    candidates_.emplace(path, Candidate{commands::ipc_path::canonicalize_path(path), 0, false});
    by_file_name_.emplace(fs::path(path).filename().string(), path);
  }

  // The candidates `stored` names: the same text, or the same file name and the same real path.
  // Only names shared with a candidate are resolved, which keeps the scan of large manifests cheap.
  template <class F>
  void for_each_named(const std::string& stored, F&& on_match) {
    if (stored.empty()) return;
    const auto [first, last] = by_file_name_.equal_range(fs::path(stored).filename().string());
    std::optional<std::optional<fs::path>> real;
    for (auto it = first; it != last; ++it) {
      Candidate& candidate = candidates_.at(it->second);
      bool same = it->second == stored;
      if (!same && candidate.real) {
        if (!real) real = commands::ipc_path::canonicalize_path(stored);
        same = *real && **real == *candidate.real;
      }
      if (same) on_match(candidate);
    }
  }

  // The candidates one row names, each once.
  std::vector<Candidate*> named_by_row(const std::string& thumbnail, const std::string& preview) {
    std::vector<Candidate*> named;
    const auto add = [&](Candidate& candidate) {
      if (std::find(named.begin(), named.end(), &candidate) == named.end())
        named.push_back(&candidate);
    };
    for_each_named(thumbnail, add);
    for_each_named(preview, add);
    return named;
  }

  // Reads every other engagement's manifest once, read-only, so that none of them is created,
  // migrated or moved aside by a cleanup that is not theirs.
  void scan_other_engagements(std::string_view engagement_id, const fs::path& app_data) {
    for (const std::string& id :
         cache::manifest::list_session_engagement_ids(app_data / "sessions")) {
      if (id == engagement_id) continue;
      const fs::path path = app_data / "sessions" / id / "manifest.sqlite";
      auto other = Manifest::open_read_only(path);
      auto paths =
          other ? other->list_thumbnail_preview_paths() : std::unexpected(std::move(other.error()));
      if (!paths) {
        if (!has_metadata(path)) continue;  // the engagement went away meanwhile, rows and all
        keep_all(id, paths.error().message());
        return;
      }
      for (const auto& [thumbnail, preview] : *paths) {
        const auto mark = [](Candidate& candidate) { candidate.in_other_engagement = true; };
        for_each_named(thumbnail, mark);
        for_each_named(preview, mark);
      }
    }
  }

  // Unknown references: no thumbnail or preview of the run may go.
  void keep_all(std::string_view engagement_id, const std::string& error) {
    keep_all_ = true;
    log::warn(
        CLEANUP_LOG_TARGET,
        fmt::format("cannot read the photo paths of engagement {}: {}; keeping every thumbnail and "
                    "preview of this cleanup",
                    engagement_id, error));
  }

  bool keep_all_ = false;
  std::unordered_map<std::string, Candidate> candidates_;           // by stored path
  std::unordered_multimap<std::string, std::string> by_file_name_;  // file name -> stored path
};

// Best effort for a file that is not the photo's original: a missing file is skipped without a
// word, one outside `roots` or one the trash refuses leaves a Warn line. Never fails.
void trash_cache_file(const fs::path& path, const std::vector<fs::path>* roots, uint64_t& bytes) {
  if (!has_metadata(path)) return;
  const auto real = allowed_real_path(path, roots);
  const std::expected<uint64_t, std::string> moved =
      real ? trash_file(*real) : std::unexpected(std::string(OUTSIDE_ALLOWED_FOLDERS));
  if (!moved) {
    log::warn(CLEANUP_LOG_TARGET, fmt::format("cache trash failed for {}: {}", path.string(), moved.error()));
    return;
  }
  add_saturating(bytes, *moved);
}

// The files of one photo, run inside the transaction that deletes its row. The original goes
// first: when it cannot go, nothing else of the photo is touched and the deletion is undone.
std::expected<void, std::string> trash_photo_files(const PhotoRow& row, bool original_goes,
                                                   const std::optional<fs::path>& gallery_file,
                                                   const CleanupRoots& roots,
                                                   const SharedDerivedFiles& shared,
                                                   uint64_t& bytes) {
  // Originals ingested by copy belong to the staging folders; a referenced original may be
  // anywhere, and the policy asked for it explicitly.
  const std::vector<fs::path>* original_roots = row.ingest_mode == IngestMode::Copy ? &roots.staging_roots : nullptr;
  const std::vector<fs::path> app_data_root = {roots.app_data};
  if (original_goes) {
    const fs::path original = row.staging_path;
    if (has_metadata(original)) {
      const auto real = allowed_real_path(original, original_roots);
      if (!real) return std::unexpected(std::string(OUTSIDE_ALLOWED_FOLDERS));
      auto moved = trash_file(*real);
      if (!moved) return std::unexpected(std::move(moved.error()));
      add_saturating(bytes, *moved);
    }
    trash_cache_file(fs::path(original).replace_extension("xmp"), original_roots, bytes);
  }
  for (const std::string* path : {&row.thumbnail_path, &row.preview_path}) {
    if (!shared.must_stay(*path)) trash_cache_file(*path, &app_data_root, bytes);
  }
  if (gallery_file) trash_cache_file(*gallery_file, &app_data_root, bytes);
  for (const auto* edited : {&row.edited_jpeg_path, &row.edited_thumbnail_path, &row.edited_preview_path}) {
    if (*edited) trash_cache_file(**edited, &app_data_root, bytes);
  }
  return {};
}

void record(CleanupReport& report, const PhotoRow& row, PhotoCleanupOutcome outcome) {
  report.per_photo.emplace_back(row.id, std::move(outcome));
}

PhotoCleanupOutcome left_alone(PhotoCleanupOutcomeKind kind, const PhotoRow& row) {
  return PhotoCleanupOutcome{kind, 0, row.staging_path, {}};
}

std::expected<void, CleanupPreflightError> cleanup_one_photo(
    Manifest& manifest, std::string_view engagement_id, const PhotoRow& row, OriginalsPolicy policy,
    RejectedBy selection, const std::optional<fs::path>& gallery_file, const CleanupRoots& roots,
    SharedDerivedFiles& shared, CleanupReport& report) {
  if (is_published(row)) {
    ++report.published_skipped_count;
    log::warn(CLEANUP_LOG_TARGET,
              fmt::format("refusing to trash published photo id={} (gallery_photo_id/uploaded_at set) — preserving "
                          "row for explicit confirmation",
                          row.id));
    record(report, row, left_alone(PhotoCleanupOutcomeKind::PublishedGallery, row));
    return {};
  }
  const bool original_goes =
      row.ingest_mode != IngestMode::Reference || policy == OriginalsPolicy::AlsoTrashOriginals;
  if (original_goes && std::getenv(std::string(FIXTURES_GUARD_ENV).c_str()) != nullptr &&
      std::any_of(FIXTURE_FRAGMENTS.begin(), FIXTURE_FRAGMENTS.end(),
                  [&](std::string_view fragment) { return row.staging_path.find(fragment) != std::string::npos; })) {
    ++report.protected_fixture_count;
    log::warn(CLEANUP_LOG_TARGET, fmt::format("skipping fixture path {}", row.staging_path));
    record(report, row, left_alone(PhotoCleanupOutcomeKind::ProtectedFixture, row));
    return {};
  }
  if (row.ingest_mode == IngestMode::Reference && original_goes && !is_reachable(row.staging_path)) {
    ++report.source_unreachable_count;
    record(report, row, left_alone(PhotoCleanupOutcomeKind::SourceUnreachable, row));
    return {};
  }

  uint64_t bytes = 0;
  auto deleted = manifest.delete_photo_transactional(engagement_id, row.id, selection, [&] {
    return trash_photo_files(row, original_goes, gallery_file, roots, shared, bytes);
  });
  if (!deleted) return std::unexpected(CleanupPreflightError::from(std::move(deleted.error())));
  switch (deleted->kind) {
    case TransactionalDeleteOutcome::Kind::Committed:
      shared.release(row);
      ++report.manifest_rows_deleted;
      add_saturating(report.bytes_recovered, bytes);
      if (original_goes) {
        ++report.deleted_count;
        record(report, row, PhotoCleanupOutcome{PhotoCleanupOutcomeKind::Deleted, bytes, {}, {}});
      } else {
        ++report.kept_original_count;
        record(report, row, PhotoCleanupOutcome{PhotoCleanupOutcomeKind::KeptOriginal, bytes, {}, {}});
      }
      break;
    case TransactionalDeleteOutcome::Kind::NoLongerMatches:
      log::info(CLEANUP_LOG_TARGET,
                fmt::format("photo {} no longer matches cleanup predicate — skipped (row preserved)", row.id));
      break;
    case TransactionalDeleteOutcome::Kind::RolledBack:
      ++report.trash_failed_count;
      record(report, row,
             PhotoCleanupOutcome{PhotoCleanupOutcomeKind::TrashFailed, 0, row.staging_path, deleted->error_text});
      break;
  }
  return {};
}

std::expected<CleanupReport, CleanupPreflightError> seed_dry_run_cleanup(Manifest& manifest,
                                                                         std::string_view engagement_id,
                                                                         const std::vector<PhotoRow>& selected) {
  std::vector<std::string> ids;
  for (const PhotoRow& row : selected) ids.push_back(row.id);
  auto dropped = manifest.delete_photos_by_ids(engagement_id, ids);
  if (!dropped) return std::unexpected(CleanupPreflightError::from(std::move(dropped.error())));
  CleanupReport report;
  report.total_rejected = selected.size();
  report.kept_original_count = selected.size();
  report.manifest_rows_deleted = *dropped;
  for (const PhotoRow& row : selected) record(report, row, PhotoCleanupOutcome{PhotoCleanupOutcomeKind::KeptOriginal, 0, {}, {}});
  report.seed_dry_run = true;
  log::info(CLEANUP_LOG_TARGET,
            fmt::format("seed dry-run: engagement={} rows_dropped={} (no files touched)", engagement_id, *dropped));
  return report;
}

// The run shared by both commands; `gallery_source_dir` is given for the editor-rejected one.
std::expected<CleanupReport, CleanupPreflightError> run_cleanup(Manifest& manifest, std::string_view engagement_id,
                                                                OriginalsPolicy policy, const CleanupRoots& roots,
                                                                RejectedBy selection,
                                                                const std::optional<fs::path>& gallery_source_dir) {
  auto rows = manifest.list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(CleanupPreflightError::from(std::move(rows.error())));
  std::vector<PhotoRow> selected;
  for (PhotoRow& row : *rows) {
    const bool chosen = selection == RejectedBy::Culling ? row.cull_decision == cache::manifest::CullDecision::Rejected
                                                         : row.editor_rejected.value_or(false);
    if (chosen) selected.push_back(std::move(row));
  }
  if (engagement_id == CORPUS_ENGAGEMENT_ID) return seed_dry_run_cleanup(manifest, engagement_id, selected);

  CleanupReport report;
  report.total_rejected = selected.size();
  if (policy == OriginalsPolicy::AlsoTrashOriginals) {
    if (auto passed = preflight_trash_originals(selected); !passed) return std::unexpected(passed.error());
  }
  SharedDerivedFiles shared(manifest, engagement_id, selected, roots.app_data);
  for (const PhotoRow& row : selected) {
    std::optional<fs::path> gallery_file;
    if (gallery_source_dir) gallery_file = *gallery_source_dir / fmt::format("{}.jpg", row.id);
    if (auto done = cleanup_one_photo(manifest, engagement_id, row, policy, selection, gallery_file,
                                      roots, shared, report);
        !done) {
      return std::unexpected(done.error());
    }
  }
  log::info(CLEANUP_LOG_TARGET,
            fmt::format("{}: engagement={} {}={} deleted={} kept_originals={} published_skipped={} bytes_recovered={}",
                        selection == RejectedBy::Culling ? "cleanup complete" : "editor-rejected cleanup complete",
                        engagement_id, selection == RejectedBy::Culling ? "rejected" : "total", report.total_rejected,
                        report.deleted_count, report.kept_original_count, report.published_skipped_count,
                        report.bytes_recovered));
  return report;
}

std::string_view outcome_kind_text(PhotoCleanupOutcomeKind kind) {
  switch (kind) {
    case PhotoCleanupOutcomeKind::Deleted:
      return "deleted";
    case PhotoCleanupOutcomeKind::KeptOriginal:
      return "keptOriginal";
    case PhotoCleanupOutcomeKind::SourceUnreachable:
      return "sourceUnreachable";
    case PhotoCleanupOutcomeKind::ProtectedFixture:
      return "protectedFixture";
    case PhotoCleanupOutcomeKind::PublishedGallery:
      return "publishedGallery";
    case PhotoCleanupOutcomeKind::TrashFailed:
      return "trashFailed";
  }
  return "trashFailed";
}

}  // namespace

std::optional<OriginalsPolicy> parse_originals_policy(std::string_view text) {
  if (text == "keepOriginals") return OriginalsPolicy::KeepOriginals;
  if (text == "alsoTrashOriginals") return OriginalsPolicy::AlsoTrashOriginals;
  return std::nullopt;
}

json::OrderedJson PhotoCleanupOutcome::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = std::string(outcome_kind_text(kind));
  switch (kind) {
    case PhotoCleanupOutcomeKind::Deleted:
    case PhotoCleanupOutcomeKind::KeptOriginal:
      out["bytes_recovered"] = bytes_recovered;
      break;
    case PhotoCleanupOutcomeKind::TrashFailed:
      out["path"] = json::to_valid_utf8(path);
      out["reason"] = json::to_valid_utf8(reason);
      break;
    default:
      out["path"] = json::to_valid_utf8(path);
      break;
  }
  return out;
}

json::OrderedJson CleanupReport::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["totalRejected"] = total_rejected;
  out["manifestRowsDeleted"] = manifest_rows_deleted;
  out["bytesRecovered"] = bytes_recovered;
  out["deletedCount"] = deleted_count;
  out["keptOriginalCount"] = kept_original_count;
  out["sourceUnreachableCount"] = source_unreachable_count;
  out["protectedFixtureCount"] = protected_fixture_count;
  out["publishedSkippedCount"] = published_skipped_count;
  out["trashFailedCount"] = trash_failed_count;
  json::OrderedJson entries = json::OrderedJson::array();
  for (const auto& [id, outcome] : per_photo) entries.push_back(json::OrderedJson::array({id, outcome.to_json()}));
  out["perPhoto"] = std::move(entries);
  out["seedDryRun"] = seed_dry_run;
  return out;
}

std::expected<CleanupRoots, lib::CommandError> cleanup_roots(const lib::CommandContext& context) {
  using commands::configured_roots::ConfiguredRootKind;
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  CleanupRoots roots;
  roots.app_data = commands::ipc_path::canonicalize_path(*app_data).value_or(app_data->lexically_normal());
  const auto add_staging = [&](const fs::path& folder) {
    if (auto real = commands::ipc_path::canonicalize_path(folder)) roots.staging_roots.push_back(std::move(*real));
  };
  add_staging(commands::configured_roots::default_root_for_kind(*app_data, ConfiguredRootKind::Staging));
  for (const auto& trusted : commands::configured_roots::load_trusted_roots(*app_data)) {
    if (trusted.kind == ConfiguredRootKind::Staging) add_staging(trusted.path);
  }
  return roots;
}

std::expected<CleanupReport, CleanupPreflightError> cleanup_rejected(Manifest& manifest,
                                                                     std::string_view engagement_id,
                                                                     OriginalsPolicy policy, const CleanupRoots& roots) {
  return run_cleanup(manifest, engagement_id, policy, roots, RejectedBy::Culling, std::nullopt);
}

std::expected<CleanupReport, CleanupPreflightError> cleanup_editor_rejected(Manifest& manifest,
                                                                            std::string_view engagement_id,
                                                                            OriginalsPolicy policy,
                                                                            const CleanupRoots& roots,
                                                                            const fs::path& gallery_source_dir) {
  return run_cleanup(manifest, engagement_id, policy, roots, RejectedBy::Editor, gallery_source_dir);
}

std::expected<void, CleanupPreflightError> preflight_trash_originals(const std::vector<PhotoRow>& rows) {
  std::vector<const PhotoRow*> originals;
  for (const PhotoRow& row : rows) {
    if (row.ingest_mode == IngestMode::Reference && !is_published(row)) originals.push_back(&row);
  }
  std::vector<std::string> unreachable;
  for (const PhotoRow* row : originals) {
    if (!is_reachable(row->staging_path)) unreachable.push_back(row->staging_path);
  }
  if (!unreachable.empty()) return std::unexpected(CleanupPreflightError::source_unmounted(std::move(unreachable)));
  const std::vector<MountedDisk> disks = mounted_disks();
  std::vector<std::string> without_trash;
  for (const PhotoRow* row : originals) {
    if (!has_recoverable_trash_on(row->staging_path, disks)) without_trash.push_back(row->staging_path);
  }
  if (!without_trash.empty()) {
    return std::unexpected(CleanupPreflightError::trash_not_recoverable(std::move(without_trash)));
  }
  return {};
}

bool has_recoverable_trash_on(const fs::path& path, const std::vector<MountedDisk>& disks) {
  const fs::path real = commands::ipc_path::canonicalize_path(path).value_or(path);
  const MountedDisk* best = nullptr;
  size_t best_depth = 0;
  for (const MountedDisk& disk : disks) {
    const fs::path mount(disk.mount_point);
    if (!commands::ipc_path::is_path_under(real, mount)) continue;
    const auto depth = static_cast<size_t>(std::distance(mount.begin(), mount.end()));
    if (best == nullptr || depth > best_depth) {
      best = &disk;
      best_depth = depth;
    }
  }
  if (best == nullptr) return true;
  const std::string file_system = to_lower_ascii(best->file_system);
  if (std::find(FAT_FAMILY.begin(), FAT_FAMILY.end(), file_system) != FAT_FAMILY.end()) return false;
  return !best->removable;
}

void set_mounted_disks_for_testing(std::optional<std::vector<MountedDisk>> disks) {
  const std::scoped_lock lock(disks_override_mutex);
  disks_override = std::move(disks);
}

}  // namespace lumivar::imaging::finalize
