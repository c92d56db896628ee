#include "imaging/finalize/cleanup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/configured_roots/configured_roots.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/finalize/corpus_engagement.h"
#include "imaging/finalize/trash.h"
#include "imaging/publish/gallery_source.h"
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
constexpr std::string_view NAMED_BY_ANOTHER_PHOTO = "named by another photo; left in place";
constexpr std::string_view NOT_A_FILE = "not a file; left in place";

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

// Whether the entry at `path` itself exists: a link counts, whether or not its target does.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// Where the entry `path` names lies: the real path of its folder joined with its own name, so
// that a link is located where the link is, never where it points. Nothing when the folder does
// not resolve or the last component names no entry ("", ".", "..").
std::optional<fs::path> entry_location(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = commands::ipc_path::canonicalize_path(path.parent_path());
  if (!folder) return std::nullopt;
  return *folder / name;
}

// The location of `path` (entry_location) when it lies under one of `roots` (every place when
// `roots` is null); nothing otherwise.
std::optional<fs::path> allowed_location(const fs::path& path, const std::vector<fs::path>* roots) {
  auto location = entry_location(path);
  if (!location) return std::nullopt;
  if (roots == nullptr) return location;
  for (const fs::path& root : *roots) {
    if (commands::ipc_path::is_path_under(*location, root)) return location;
  }
  return std::nullopt;
}

// Moves the entry at `location` (entry_location) to the trash: a file, or a link itself and never
// its target; a folder or any other kind of entry is refused. Answers its size (0 when unknown),
// read before the move.
std::expected<uint64_t, std::string> trash_file(const fs::path& location) {
  struct stat entry {};
  const bool examined = ::lstat(location.c_str(), &entry) == 0;
  if (examined && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode))
    return std::unexpected(std::string(NOT_A_FILE));
  if (auto moved = move_to_trash(location); !moved)
    return std::unexpected(std::move(moved.error()));
  return examined ? static_cast<uint64_t>(entry.st_size) : 0;
}

// How a file of a photo may be shared. Thumbnails and previews, edited ones included, are named
// by content hash in app-wide folders, so one file may back rows of several engagements; every
// other file is the photo's own unless a row names it by mistake.
enum class Sharing : uint8_t { ByContentHash, OwnFile };

// Every file a photo row names: its staged original and that file's XMP sidecar, its thumbnail
// and preview, its edited JPEG with the edited thumbnail and preview, and its gallery source JPEG
// (for an id that may name a file).
std::vector<fs::path> files_of(const cache::manifest::PhotoFilePaths& row,
                               const fs::path& app_data) {
  std::vector<fs::path> files;
  if (!row.staging_path.empty()) {
    files.emplace_back(row.staging_path);
    files.push_back(fs::path(row.staging_path).replace_extension("xmp"));
  }
  for (const std::string* path : {&row.thumbnail_path, &row.preview_path}) {
    if (!path->empty()) files.emplace_back(*path);
  }
  for (const auto* edited :
       {&row.edited_jpeg_path, &row.edited_thumbnail_path, &row.edited_preview_path}) {
    if (*edited && !(*edited)->empty()) files.emplace_back(**edited);
  }
  auto gallery_dir = publish::gallery_source_dir(app_data, row.engagement_id);
  auto gallery_name = cache::manifest::photo_file_name(row.id, ".jpg");
  if (gallery_dir && gallery_name) files.push_back(*gallery_dir / *gallery_name);
  return files;
}

// The files of a cleanup run that other photo rows still name. Thumbnails and previews are named
// by content hash in app-wide folders, so one file may back several rows; and a row that a crash,
// a bug or a hand edit left inconsistent may name another photo's file in any column. Counted are
// the rows of this manifest and those of every other engagement's manifest under the app data
// folder. Built once per run, before any row goes; tells whether a file of the photo being cleaned
// is still named by a row other than the photo's own.
class FilesInUse {
 public:
  FilesInUse(Manifest& manifest, std::string_view engagement_id,
             const std::vector<PhotoRow>& selected, const fs::path& app_data,
             const std::optional<fs::path>& gallery_source_dir)
      : app_data_(app_data) {
    for (const PhotoRow& row : selected) {
      if (is_published(row)) continue;  // its files never go
      for (const fs::path& file : files_of(cache::manifest::file_paths_of(row), app_data_))
        add_candidate(file);
      if (!gallery_source_dir) continue;
      if (auto name = cache::manifest::photo_file_name(row.id, ".jpg"))
        add_candidate(*gallery_source_dir / *name);
    }
    if (candidates_.empty()) return;
    auto own = manifest.list_photo_file_paths();
    if (!own) {
      keep_all(engagement_id, own.error().message());
      return;
    }
    for (const auto& row : *own) {
      for (Candidate* candidate : named_by_row(row)) ++candidate->own_rows;
    }
    scan_other_engagements(engagement_id);
  }

  // Whether `path`, a file of a photo being cleaned, must stay: a row other than the photo's still
  // names it, or, for a thumbnail or preview, the other manifests could not all be read.
  bool must_stay(const fs::path& path, Sharing sharing) const {
    if (keep_all_ && sharing == Sharing::ByContentHash) return true;
    const auto found = candidates_.find(path.native());
    if (found == candidates_.end()) return true;
    return found->second.in_other_engagement || found->second.own_rows > 1;
  }

  // The photo's row is gone from the manifest: it no longer holds its files.
  void release(const PhotoRow& row) {
    for (Candidate* candidate : named_by_row(cache::manifest::file_paths_of(row))) {
      if (candidate->own_rows > 0) --candidate->own_rows;
    }
  }

 private:
  struct Candidate {
    std::optional<fs::path> location;  // entry_location; none when the folder does not resolve
    uint64_t own_rows = 0;  // rows of the cleaned manifest naming it, the photo's own included
    bool in_other_engagement = false;
  };

  void add_candidate(const fs::path& path) {
    if (candidates_.contains(path.native())) return;
    candidates_.emplace(path.native(), Candidate{entry_location(path), 0, false});
    by_file_name_.emplace(path.filename().native(), path.native());
  }

  // The candidates that `named` (a file some row names) is: the same text, or the same file name
  // and either the same location or a link whose target is the candidate. Only names shared with
  // a candidate are resolved, which keeps the scan of large manifests cheap.
  template <class F>
  void for_each_named(const fs::path& named, F&& on_match) {
    const auto [first, last] = by_file_name_.equal_range(named.filename().native());
    std::optional<std::optional<fs::path>> location;
    std::optional<std::optional<fs::path>> real;
    for (auto it = first; it != last; ++it) {
      Candidate& candidate = candidates_.at(it->second);
      bool same = it->second == named.native();
      if (!same && candidate.location) {
        if (!location) location = entry_location(named);
        if (!real) real = commands::ipc_path::canonicalize_path(named);
        same = (*location && **location == *candidate.location) ||
               (*real && **real == *candidate.location);
      }
      if (same) on_match(candidate);
    }
  }

  // The candidates one row names, each once.
  std::vector<Candidate*> named_by_row(const cache::manifest::PhotoFilePaths& row) {
    std::vector<Candidate*> named;
    const auto add = [&](Candidate& candidate) {
      if (std::find(named.begin(), named.end(), &candidate) == named.end())
        named.push_back(&candidate);
    };
    for (const fs::path& file : files_of(row, app_data_)) for_each_named(file, add);
    return named;
  }

  // Reads every other engagement's manifest once, read-only, so that none of them is created,
  // migrated or moved aside by a cleanup that is not theirs.
  void scan_other_engagements(std::string_view engagement_id) {
    for (const std::string& id :
         cache::manifest::list_session_engagement_ids(app_data_ / "sessions")) {
      if (id == engagement_id) continue;
      const fs::path path = app_data_ / "sessions" / id / "manifest.sqlite";
      auto other = Manifest::open_read_only(path);
      auto rows =
          other ? other->list_photo_file_paths() : std::unexpected(std::move(other.error()));
      if (!rows) {
        if (!has_metadata(path)) continue;  // the engagement went away meanwhile, rows and all
        keep_all(id, rows.error().message());
        return;
      }
      for (const auto& row : *rows) {
        for (Candidate* candidate : named_by_row(row)) candidate->in_other_engagement = true;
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

  fs::path app_data_;
  bool keep_all_ = false;
  std::unordered_map<std::string, Candidate> candidates_;           // by path text
  std::unordered_multimap<std::string, std::string> by_file_name_;  // file name -> path text
};

// Best effort for a file that is not the photo's original: a missing file and one that another
// row still names are skipped without a word, one outside `roots`, one that is not a file and one
// the trash refuses leave a Warn line. Never fails.
void trash_cache_file(const fs::path& path, Sharing sharing, const std::vector<fs::path>* roots,
                      const FilesInUse& in_use, uint64_t& bytes) {
  if (!entry_exists(path) || in_use.must_stay(path, sharing)) return;
  const auto location = allowed_location(path, roots);
  const std::expected<uint64_t, std::string> moved =
      location ? trash_file(*location) : std::unexpected(std::string(OUTSIDE_ALLOWED_FOLDERS));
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
                                                   const FilesInUse& in_use, uint64_t& bytes) {
  // Originals ingested by copy belong to the staging folders; a referenced original may be
  // anywhere, and the policy asked for it explicitly.
  const std::vector<fs::path>* original_roots = row.ingest_mode == IngestMode::Copy ? &roots.staging_roots : nullptr;
  const std::vector<fs::path> app_data_root = {roots.app_data};
  if (original_goes) {
    const fs::path original = row.staging_path;
    if (entry_exists(original)) {
      const auto location = allowed_location(original, original_roots);
      if (!location) return std::unexpected(std::string(OUTSIDE_ALLOWED_FOLDERS));
      if (in_use.must_stay(original, Sharing::OwnFile))
        return std::unexpected(std::string(NAMED_BY_ANOTHER_PHOTO));
      auto moved = trash_file(*location);
      if (!moved) return std::unexpected(std::move(moved.error()));
      add_saturating(bytes, *moved);
    }
    trash_cache_file(fs::path(original).replace_extension("xmp"), Sharing::OwnFile, original_roots,
                     in_use, bytes);
  }
  for (const std::string* path : {&row.thumbnail_path, &row.preview_path}) {
    trash_cache_file(*path, Sharing::ByContentHash, &app_data_root, in_use, bytes);
  }
  if (gallery_file)
    trash_cache_file(*gallery_file, Sharing::OwnFile, &app_data_root, in_use, bytes);
  if (row.edited_jpeg_path)
    trash_cache_file(*row.edited_jpeg_path, Sharing::OwnFile, &app_data_root, in_use, bytes);
  for (const auto* edited : {&row.edited_thumbnail_path, &row.edited_preview_path}) {
    if (*edited) trash_cache_file(**edited, Sharing::ByContentHash, &app_data_root, in_use, bytes);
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
    RejectedBy selection, const std::optional<fs::path>& gallery_source_dir,
    const CleanupRoots& roots, FilesInUse& in_use, CleanupReport& report) {
  if (is_published(row)) {
    ++report.published_skipped_count;
    log::warn(CLEANUP_LOG_TARGET,
              fmt::format("refusing to trash published photo id={} (gallery_photo_id/uploaded_at set) — preserving "
                          "row for explicit confirmation",
                          row.id));
    record(report, row, left_alone(PhotoCleanupOutcomeKind::PublishedGallery, row));
    return {};
  }
  // The gallery source is named by the photo id: an id that is not a content digest could name
  // any file, so the photo is left alone.
  std::optional<fs::path> gallery_file;
  if (gallery_source_dir) {
    auto name = cache::manifest::photo_file_name(row.id, ".jpg");
    if (!name) {
      ++report.trash_failed_count;
      record(report, row,
             PhotoCleanupOutcome{PhotoCleanupOutcomeKind::TrashFailed, 0, row.staging_path,
                                 name.error().message()});
      return {};
    }
    gallery_file = *gallery_source_dir / *name;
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
    return trash_photo_files(row, original_goes, gallery_file, roots, in_use, bytes);
  });
  if (!deleted) return std::unexpected(CleanupPreflightError::from(std::move(deleted.error())));
  switch (deleted->kind) {
    case TransactionalDeleteOutcome::Kind::Committed:
      in_use.release(row);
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
  FilesInUse in_use(manifest, engagement_id, selected, roots.app_data, gallery_source_dir);
  for (const PhotoRow& row : selected) {
    if (auto done = cleanup_one_photo(manifest, engagement_id, row, policy, selection,
                                      gallery_source_dir, roots, in_use, report);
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
