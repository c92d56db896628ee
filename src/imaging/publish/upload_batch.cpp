/*
 * Resolves a batch of upload entries against an engagement's session manifest, stamps one photo as
 * uploaded, and checks an upload URL. Each manifest function opens the manifest itself in
 * must-exist mode and shares no state with the others. Resolution lists the engagement's rows once
 * and indexes them by id. It then checks that each entry's photo is in the publish set and
 * resolves that photo's gallery source file. An unknown or unpublishable photo fails the whole
 * batch, while an unresolvable source fails only its own entry.
 */
#include "imaging/publish/upload_batch.h"

#include <unordered_map>

#include "cache/manifest/manifest.h"
#include "commands/ipc_path/object_storage_url.h"
#include "imaging/publish/gallery_source.h"
#include "imaging/publish/photo_sets.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::publish {

using cache::manifest::ManifestError;
using cache::manifest::PhotoRow;

std::expected<std::vector<ResolvedUploadSource>, lib::CommandError> resolve_upload_batch(
    const std::filesystem::path& app_data_dir, std::string_view engagement_id,
    const std::filesystem::path& gallery_source_dir, const std::vector<PublishUploadEntry>& entries) {
  auto opened = cache::manifest::open_session_manifest(app_data_dir, engagement_id,
                                                       cache::manifest::SessionManifestMode<bool>::must_exist());
  if (!opened) return std::unexpected(lib::command_error_from_manifest_error(opened.error()));
  auto rows = opened->manifest().list_by_engagement(engagement_id);
  if (!rows) return std::unexpected(lib::command_error_from_manifest_error(rows.error()));
  // Keys view the rows' own id strings and values point into *rows, so the map is valid only while
  // rows lives, which is until return. With a duplicate id, emplace keeps the first row.
  std::unordered_map<std::string_view, const PhotoRow*> by_id;
  for (const PhotoRow& row : *rows) by_id.emplace(row.id, &row);

  std::vector<ResolvedUploadSource> resolved;
  resolved.reserve(entries.size());
  for (const PublishUploadEntry& entry : entries) {
    const auto found = by_id.find(entry.photo_id);
    // The first unknown or unpublishable entry ends the call, and the entries resolved before it
    // are dropped with the vector.
    if (found == by_id.end() || !is_in_publish_set(*found->second)) {
      return std::unexpected(
          lib::command_error_from_static(lib::CommandErrorCode::PhotoNotFound, UNPUBLISHABLE_BATCH_ENTRY));
    }
    auto source = resolve_gallery_source(*found->second, gallery_source_dir);
    // Failures are stored in place, so the result keeps one slot per entry, in entry order. For
    // example, three entries whose second source fails give [path, error, path].
    if (source) {
      resolved.emplace_back(std::move(*source));
    } else {
      resolved.emplace_back(std::unexpected(lib::command_error_from_imaging_error(source.error())));
    }
  }
  return resolved;
}

std::expected<void, ManifestError> stamp_uploaded_photo(const std::filesystem::path& app_data_dir,
                                                        std::string_view engagement_id, std::string_view photo_id,
                                                        std::string_view sha256) {
  auto opened = cache::manifest::open_session_manifest(app_data_dir, engagement_id,
                                                       cache::manifest::SessionManifestMode<bool>::must_exist());
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The stamp carries time_fmt::now() and the given hash, and the manifest's own error passes
  // through unchanged.
  return opened->manifest().set_photo_uploaded(photo_id, time_fmt::now(), sha256);
}

std::expected<std::string, std::string> ensure_allowed_upload_url(std::string_view url, bool allow_loopback) {
  auto checked = commands::ipc_path::validate_s3_endpoint_url(url, allow_loopback);
  // The check's own error is dropped, so callers only ever see UPLOAD_URL_NOT_ALLOWED.
  if (!checked) return std::unexpected(std::string(UPLOAD_URL_NOT_ALLOWED));
  return std::move(*checked);
}

}  // namespace lumivar::imaging::publish
