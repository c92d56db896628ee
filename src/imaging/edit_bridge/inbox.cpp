/*
 * Reattaches an edited JPEG that appeared in an engagement's inbox to the manifest photo it was
 * exported from. reattach_inbox_jpeg opens the session manifest, matches the file's stem against
 * export filenames (pick_export_stem_match breaks ties by camera serial, then by earliest capture)
 * and hashes the file. It then takes one of three paths: it skips content that is already copied
 * and applied, it finishes recording a copy that an earlier call left half-recorded, or it copies
 * the file, records path and status, and renders edited variants through apply_edited_variants.
 * Each path emits inbox events on the progress sink and logs per-stage timings.
 */
#include "imaging/edit_bridge/inbox.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "imaging/edit_bridge/ascii_case_internal.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/media/atomic_file.h"
#include "imaging/media/exif_metadata.h"
#include "imaging/media/variants.h"
#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::Manifest;
using cache::manifest::PhotoRow;
using cache::manifest::PhotoStatus;
using commands::ipc_path::path_text;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";
// Characters of the content hash shown in the skip line.
constexpr size_t LOGGED_HASH_CHARS = 12;

// Whole milliseconds since `start`, truncated.
uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Enumerator names for the log line; an out-of-range value falls back to "Ingested".
std::string_view status_variant_name(PhotoStatus status) {
  switch (status) {
    case PhotoStatus::Ingested:
      return "Ingested";
    case PhotoStatus::ExportedForEditor:
      return "ExportedForEditor";
    case PhotoStatus::Edited:
      return "Edited";
    case PhotoStatus::Uploaded:
      return "Uploaded";
  }
  return "Ingested";
}

// OrderedJson keeps insertion order; photoId is null when no photo was matched.
json::OrderedJson inbox_event_json(const BridgeInboxEvent& event) {
  json::OrderedJson out;
  out["engagementId"] = event.engagement_id;
  out["filename"] = event.filename;
  out["kind"] = event.kind;
  out["photoId"] = event.photo_id ? json::OrderedJson(*event.photo_id) : json::OrderedJson(nullptr);
  return out;
}

void emit_inbox_event(const lib::ProgressSink& events, std::string_view engagement_id,
                      const fs::path& inbox_file, std::string_view kind,
                      const std::optional<std::string>& photo_id) {
  // The file name is repaired to valid UTF-8 so that non-UTF-8 bytes can still be put into the
  // event's JSON.
  events.emit(inbox_event_json(BridgeInboxEvent{std::string(engagement_id),
                                                json::to_valid_utf8(inbox_file.filename().string()),
                                                std::string(kind), photo_id}));
}

void emit_inbox_processing(const lib::ProgressSink& events, std::string_view engagement_id,
                           const fs::path& inbox_file, const std::string& photo_id) {
  emit_inbox_event(events, engagement_id, inbox_file, "processing", photo_id);
}

// Copies `source` over `destination` through a temporary sibling, so that a copy failing midway
// leaves an earlier edit at the destination untouched.
std::expected<void, ImagingError> replace_with_copy(const fs::path& source,
                                                    const fs::path& destination) {
  if (auto copied = media::copy_file_atomically(source, destination); !copied)
    return std::unexpected(ImagingError::file_io(copied.error()));
  return {};
}

bool content_already_copied(const fs::path& destination, const std::string& inbox_sha) {
  // A missing destination, or one whose hash can't be computed, counts as not copied, so the file
  // is copied again.
  if (!detail::path_metadata_readable(destination)) return false;
  auto copied = file_hash::sha256_file(destination);
  return copied && *copied == inbox_sha;
}

// The edited variants are named by the content hash of the file they were rendered from: they
// show the edit whose digest is `sha` only when both carry that name.
bool has_variants_of(const PhotoRow& photo, std::string_view sha) {
  const auto named_by = [&](const std::optional<std::string>& path) {
    // Only the file stem is compared: a path ending "abc.jpg" matches sha "abc".
    return path && fs::path(*path).stem() == sha;
  };
  return named_by(photo.edited_thumbnail_path) && named_by(photo.edited_preview_path);
}

// The edit whose copy has digest `sha` is fully applied: the status says so, the copy is recorded
// and the edited variants are those of that copy, not of an earlier edit that a call stopped
// before replacing them.
bool shows_edit_applied(const PhotoRow& photo, std::string_view sha) {
  // Ingested or ExportedForEditor never counts as applied, whatever the paths say.
  return (photo.status == PhotoStatus::Edited || photo.status == PhotoStatus::Uploaded) &&
         photo.edited_jpeg_path && has_variants_of(photo, sha);
}

}  // namespace

std::optional<PhotoRow> pick_export_stem_match(const std::vector<PhotoRow>& candidates,
                                               const std::optional<std::string>& serial) {
  // Empty candidates give none; a serial match wins in manifest order.
  if (candidates.empty()) return std::nullopt;
  if (serial) {
    for (const PhotoRow& row : candidates) {
      if (row.camera_serial && *row.camera_serial == *serial) return row;
    }
  }
  std::vector<const PhotoRow*> ordered;
  for (const PhotoRow& row : candidates) ordered.push_back(&row);
  // stable_sort keeps manifest order among equal capture times: with capture times 5, 3, 3 the
  // first row with 3 is picked.
  std::stable_sort(ordered.begin(), ordered.end(), [](const PhotoRow* a, const PhotoRow* b) {
    return a->capture_time < b->capture_time;
  });
  return *ordered.front();
}

std::expected<void, ImagingError> apply_edited_variants(Manifest& manifest,
                                                        std::string_view photo_id,
                                                        const fs::path& edited_copy,
                                                        const VariantFolders& variants) {
  // The copy is hashed so that the variants are named by its content, which is what
  // has_variants_of compares; a hash failure returns before anything is rendered.
  auto sha = file_hash::sha256_file(edited_copy);
  if (!sha) return std::unexpected(ImagingError::file_io(sha.error().code));
  const auto start = Clock::now();
  std::expected<media::RenderedVariants, ImagingError> rendered;
  {
    const auto timer = timing::start_timer(photo_id, "bridge.render_variants");
    // The timer is scoped so that it covers only the render.
    rendered = media::render_variants(edited_copy, *sha, variants.thumbnails, variants.previews);
  }
  if (!rendered) return std::unexpected(rendered.error());
  log::info(LOG_TARGET, fmt::format("render_variants for {} in {}ms", photo_id, ms_since(start)));
  if (auto stored = manifest.set_edited_variant_paths(photo_id, path_text(rendered->thumbnail_path),
                                                      path_text(rendered->preview_path));
      !stored) {
    return std::unexpected(ImagingError::from(stored.error()));
  }
  return {};
}

std::expected<void, ImagingError> reattach_inbox_jpeg(
    const lib::ProgressSink& events, std::string_view engagement_id, const fs::path& app_data_dir,
    const fs::path& edited_dir, const VariantFolders& variants, const fs::path& inbox_file) {
  const auto total_start = Clock::now();
  // When the session has no manifest, nothing is opened and the file is skipped below without an
  // error or event.
  auto session = cache::manifest::open_session_manifest(
      app_data_dir, engagement_id, cache::manifest::SessionManifestMode<bool>::if_exists(false));
  if (!session) return std::unexpected(ImagingError::from(session.error()));
  if (!session->is_opened()) {
    log::debug(LOG_TARGET,
               fmt::format("inbox JPEG for {} has no session manifest; skipping", engagement_id));
    return {};
  }
  Manifest& manifest = session->manifest();
  const uint64_t open_ms = ms_since(total_start);

  const std::string stem = inbox_file.stem().string();
  // An empty stem, or one that isn't valid UTF-8, is skipped silently with no event.
  if (stem.empty() || json::to_valid_utf8(stem) != stem) return {};

  const auto lookup_start = Clock::now();
  // The rows found are filtered again below: only rows that are not Ingested and whose export
  // filename equals the stem, ignoring ASCII case, remain candidates.
  auto rows = manifest.find_by_export_filename(engagement_id, stem);
  if (!rows) return std::unexpected(ImagingError::from(rows.error()));
  std::vector<PhotoRow> candidates;
  for (const PhotoRow& row : *rows) {
    if (row.status != PhotoStatus::Ingested && row.export_filename &&
        detail::ascii_iequal(*row.export_filename, stem)) {
      candidates.push_back(row);
    }
  }
  const uint64_t lookup_ms = ms_since(lookup_start);
  const size_t row_count = rows->size();

  // No candidate is not an error: a warning, a timing line and an "unmatched" event with a null
  // photoId.
  if (candidates.empty()) {
    log::warn(LOG_TARGET, fmt::format("no manifest row matches export stem '{}' for {}", stem,
                                      path_text(inbox_file)));
    log::info(LOG_TARGET,
              fmt::format("unmatched {} in {}ms (open={}ms lookup={}ms[rows={} cand=0])", stem,
                          ms_since(total_start), open_ms, lookup_ms, row_count));
    emit_inbox_event(events, engagement_id, inbox_file, "unmatched", std::nullopt);
    return {};
  }
  std::optional<std::string> serial;
  // EXIF is read only when the match is ambiguous; if it can't be read, the serial stays absent
  // and the earliest capture wins.
  if (candidates.size() > 1) {
    if (auto exif = media::extract_raw_metadata(inbox_file)) serial = exif->camera_serial;
  }
  // candidates is non-empty here, so a row is always picked.
  const PhotoRow photo = *pick_export_stem_match(candidates, serial);
  const size_t candidate_count = candidates.size();
  // The destination is named from the photo id with ".jpg"; a failure to build that name returns
  // an error before any hashing.
  auto edited_name = cache::manifest::photo_file_name(photo.id, ".jpg");
  if (!edited_name) return std::unexpected(ImagingError::from(std::move(edited_name.error())));
  const fs::path destination = edited_dir / *edited_name;

  const auto sha_start = Clock::now();
  std::expected<std::string, file_hash::FileHashError> inbox_sha;
  {
    const auto timer = timing::start_timer(photo.id, "bridge.inbox_sha");
    inbox_sha = file_hash::sha256_file(inbox_file);
  }
  if (!inbox_sha) return std::unexpected(ImagingError::file_io(inbox_sha.error().code));
  const uint64_t sha_ms = ms_since(sha_start);

  const auto dedup_start = Clock::now();
  // True only when the destination already holds exactly the inbox file's bytes.
  const bool already_copied = content_already_copied(destination, *inbox_sha);
  const uint64_t dedup_ms = ms_since(dedup_start);

  // Same bytes and fully applied: nothing is written and no event is emitted, only the skip line.
  if (already_copied && shows_edit_applied(photo, *inbox_sha)) {
    log::info(
        LOG_TARGET,
        fmt::format(
            "inbox JPEG for {} unchanged (sha {}); skipped reattach in {}ms (open={}ms lookup={}ms"
            "[rows={} cand={}] sha={}ms dedup={}ms)",
            photo.id, inbox_sha->substr(0, LOGGED_HASH_CHARS), ms_since(total_start), open_ms,
            lookup_ms, row_count, candidate_count, sha_ms, dedup_ms));
    return {};
  }

  // Same bytes but not fully applied, for example when an earlier call set the path and then
  // failed on the status: nothing is copied, the path and status are recorded again and variants
  // are rendered only if those of this content are missing.
  if (already_copied) {
    // A copy that an earlier call made but did not finish recording.
    emit_inbox_processing(events, engagement_id, inbox_file, photo.id);
    if (auto set = manifest.set_edited_jpeg_path(photo.id, destination); !set) {
      return std::unexpected(ImagingError::from(set.error()));
    }
    if (auto set = manifest.set_photo_status(photo.id, PhotoStatus::Edited); !set) {
      return std::unexpected(ImagingError::from(set.error()));
    }
    if (!has_variants_of(photo, *inbox_sha)) {
      if (auto applied = apply_edited_variants(manifest, photo.id, destination, variants);
          !applied) {
        // A variant failure here is only logged; the photo is still reported as reattached.
        log::warn(LOG_TARGET,
                  fmt::format(
                      "edited variant generation failed during reconcile for {} ({}): {}; gallery "
                      "will fall back to original variants",
                      path_text(destination), photo.id, applied.error().message()));
      }
    }
    emit_inbox_event(events, engagement_id, inbox_file, "reattached", photo.id);
    log::info(LOG_TARGET,
              fmt::format("reconciled stranded edit {} -> {} (status was {}) in {}ms (open={}ms "
                          "lookup={}ms[rows={} cand={}] sha={}ms dedup={}ms)",
                          stem, photo.id, status_variant_name(photo.status), ms_since(total_start),
                          open_ms, lookup_ms, row_count, candidate_count, sha_ms, dedup_ms));
    return {};
  }

  // New content: the copy replaces any earlier edit at the destination.
  emit_inbox_processing(events, engagement_id, inbox_file, photo.id);
  const auto copy_start = Clock::now();
  {
    const auto timer = timing::start_timer(photo.id, "bridge.fs_copy");
    // A copy failure returns before the manifest is touched, so the photo keeps its previous path
    // and status.
    if (auto copied = replace_with_copy(inbox_file, destination); !copied)
      return std::unexpected(copied.error());
  }
  const uint64_t copy_ms = ms_since(copy_start);

  const auto set_path_start = Clock::now();
  // The path is recorded before the status; if the status update then fails, the next call finds
  // matching bytes at the destination and takes the reconcile path above.
  if (auto set = manifest.set_edited_jpeg_path(photo.id, destination); !set) {
    return std::unexpected(ImagingError::from(set.error()));
  }
  const uint64_t set_path_ms = ms_since(set_path_start);

  const auto status_start = Clock::now();
  if (auto set = manifest.set_photo_status(photo.id, PhotoStatus::Edited); !set) {
    return std::unexpected(ImagingError::from(set.error()));
  }
  const uint64_t status_ms = ms_since(status_start);

  const auto variants_start = Clock::now();
  std::expected<void, ImagingError> applied;
  {
    const auto timer = timing::start_timer(photo.id, "bridge.apply_edited_variants");
    applied = apply_edited_variants(manifest, photo.id, destination, variants);
  }
  const uint64_t variants_ms = ms_since(variants_start);
  // A variant failure is not fatal: the call still succeeds and emits "reattached", and a later
  // call for the same file sees variants named by another hash and renders them in the reconcile
  // path.
  if (!applied) {
    log::warn(
        LOG_TARGET,
        fmt::format("edited variant generation failed for {} ({}): {}; gallery will fall back to "
                    "original variants",
                    path_text(destination), photo.id, applied.error().message()));
  }
  emit_inbox_event(events, engagement_id, inbox_file, "reattached", photo.id);
  log::info(
      LOG_TARGET,
      fmt::format("reattached {} -> {} in {}ms (open={}ms lookup={}ms[rows={} cand={}] sha={}ms "
                  "dedup={}ms copy={}ms set_path={}ms status={}ms variants={}ms)",
                  stem, photo.id, ms_since(total_start), open_ms, lookup_ms, row_count,
                  candidate_count, sha_ms, dedup_ms, copy_ms, set_path_ms, status_ms, variants_ms));
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
