#include "imaging/publish/gallery_publish.h"

#include <fmt/format.h>

#include "commands/blocking/blocking.h"
#include "file_hash/file_hash.h"
#include "imaging/publish/gallery_source.h"
#include "imaging/publish/log_target.h"
#include "imaging/publish/publish_json.h"
#include "imaging/publish/s3_upload.h"
#include "imaging/publish/upload_batch.h"
#include "lib/logging.h"

namespace lumivar::imaging::publish {
namespace {

namespace fs = std::filesystem;

void emit_progress(const lib::ProgressSink& events, const PublishUploadEntry& entry, uint64_t current, uint64_t total,
                   PublishProgressKind kind, std::optional<std::string> error_code = std::nullopt) {
  events.emit(to_json(GalleryPublishProgress{entry.photo_id, current, total, kind, std::move(error_code)}));
}

// Stamps an uploaded photo on a pool job of its own; a failure is logged and nothing else.
void stamp_or_warn(lib::BlockingPool& pool, const fs::path& app_data_dir, std::string_view engagement_id,
                   const std::string& photo_id, const std::string& sha256) {
  std::optional<std::expected<void, cache::manifest::ManifestError>> stamped;
  auto ran = lib::run_to_completion(
      pool, [&] { stamped.emplace(stamp_uploaded_photo(app_data_dir, engagement_id, photo_id, sha256)); });
  std::optional<std::string> failure;
  if (!ran) {
    failure = fmt::format("joining the stamp job failed: {}", ran.error());
  } else if (!*stamped) {
    failure = stamped->error().message();
  }
  if (failure) {
    log::warn(LOG_TARGET, fmt::format("manifest stamp failed for photo {} (upload was OK): {}", photo_id, *failure));
  }
}

// The file's SHA-256 for the stamp, taken before the upload and outside its permit.
std::expected<std::string, lib::CommandError> source_sha256(const fs::path& source) {
  auto digest = file_hash::sha256_file(source);
  if (!digest) return std::unexpected(lib::command_error_from_imaging_error(ImagingError::file_io(digest.error().code)));
  return std::move(*digest);
}

}  // namespace

std::expected<PublishSummary, lib::CommandError> run_gallery_publish(lib::AppState& state, lib::BlockingPool& pool,
                                                                     const fs::path& app_data_dir,
                                                                     std::string_view engagement_id,
                                                                     std::vector<PublishUploadEntry> entries,
                                                                     const http_client::HttpClient& client,
                                                                     const lib::ProgressSink& events) {
  // First, before anything can fail: a new publish starts uncancelled.
  state.clear_cancel_flag(engagement_id);
  auto source_dir = gallery_source_dir(app_data_dir, engagement_id);
  if (!source_dir) return std::unexpected(lib::command_error_from_manifest_error(source_dir.error()));
  auto resolved = commands::blocking::run_blocking(pool, [&] {
    return resolve_upload_batch(app_data_dir, engagement_id, *source_dir, entries);
  });
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const UploadContext context{UPLOAD_RETRY, &client, state.upload_permits(), state.cancel_flag(engagement_id)};
  const uint64_t total = entries.size();
  PublishSummary summary;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PublishUploadEntry& entry = entries[i];
    const uint64_t current = i + 1;
    if (context.cancel->load()) {
      log::info(LOG_TARGET, fmt::format("gallery publish cancelled after {} uploads", summary.succeeded));
      break;
    }
    emit_progress(events, entry, current, total, PublishProgressKind::Uploading);

    std::optional<lib::CommandError> failure;
    const ResolvedUploadSource& source = (*resolved)[i];
    if (!source) {
      failure = source.error();
    } else if (auto sha256 = source_sha256(*source); !sha256) {
      failure = std::move(sha256.error());
    } else if (auto uploaded = upload_to_presigned_url(context, entry.presigned_url, *source, entry.content_md5);
               !uploaded) {
      failure = lib::command_error_from_upload_error(uploaded.error());
    } else {
      stamp_or_warn(pool, app_data_dir, engagement_id, entry.photo_id, *sha256);
      emit_progress(events, entry, current, total, PublishProgressKind::Uploaded);
      ++summary.succeeded;
      continue;
    }

    const std::string line =
        fmt::format("gallery publish upload failed for photo {}: {}", entry.photo_id, lib::command_error_display(*failure));
    if (failure->code == lib::CommandErrorCode::Cancelled) {
      log::info(LOG_TARGET, line);
    } else {
      log::error(LOG_TARGET, line);
    }
    emit_progress(events, entry, current, total, PublishProgressKind::Failed,
                  std::string(lib::command_error_code_wire(failure->code)));
    summary.failed_ids.push_back(entry.photo_id);
  }
  log::info(LOG_TARGET, fmt::format("gallery publish complete: succeeded={} failed={}", summary.succeeded,
                                    summary.failed_ids.size()));
  return summary;
}

}  // namespace lumivar::imaging::publish
