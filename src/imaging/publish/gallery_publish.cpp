#include "imaging/publish/gallery_publish.h"

#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>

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

// A source opened and hashed ahead of its turn: the descriptor its digests were read from and the
// file's state when it was opened.
struct HashedAhead {
  file_hash::SourceFile file;
  file_hash::FileDigests digests;
  struct stat opened {};
};

// Opens `source` and takes both digests in one pass; nothing when that fails (its turn then
// hashes it the ordinary way and meets the error there).
std::optional<HashedAhead> hash_ahead(const fs::path& source) {
  auto file = file_hash::SourceFile::open(source);
  if (!file) return std::nullopt;
  struct stat opened {};
  if (::fstat(file->fd(), &opened) != 0) return std::nullopt;
  auto digests = file_hash::sha256_and_md5_open_file(*file);
  if (!digests) return std::nullopt;
  return HashedAhead{std::move(*file), std::move(*digests), opened};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the path still names the file as it was opened: same device, inode, size, modification
// and change times (a write or rename since, even during the hash pass, moves them).
bool unchanged_since(const fs::path& source, const struct stat& opened) {
  struct stat now {};
  if (::stat(source.c_str(), &now) != 0) return false;
  return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
         now.st_size == opened.st_size && same_time(now.st_mtim, opened.st_mtim) &&
         same_time(now.st_ctim, opened.st_ctim);
}

// hash_ahead of one source on a pool job. Waits for the job when destroyed, so none outlives the
// task. Move-only.
class HashJob {
 public:
  HashJob(lib::BlockingPool& pool, fs::path source) : state_(std::make_shared<State>()) {
    done_ = state_->done.get_future();
    lib::run_detached(
        pool, [state = state_, source = std::move(source)] { state->result = hash_ahead(source); },
        [state = state_](const std::expected<void, std::string>&) { state->done.set_value(); });
  }
  ~HashJob() {
    if (done_.valid()) done_.wait();
  }
  HashJob(HashJob&&) = default;
  HashJob& operator=(HashJob&&) = delete;

  // Waits for the job; nothing when hashing failed or the job did not run.
  std::optional<HashedAhead> take() {
    done_.wait();
    return std::move(state_->result);
  }

 private:
  struct State {
    std::optional<HashedAhead> result;
    std::promise<void> done;
  };
  std::shared_ptr<State> state_;
  std::future<void> done_;
};

// The source's SHA-256 for the stamp and, when it was hashed ahead and is unchanged since, the
// open source with its MD5 for the upload. Otherwise it is hashed now, as always, and fails the
// same way.
struct SourceDigests {
  std::string sha256;
  std::optional<HashedSource> hashed;
};

std::expected<SourceDigests, lib::CommandError> source_digests(const fs::path& source,
                                                               std::optional<HashedAhead> ahead) {
  if (ahead && unchanged_since(source, ahead->opened)) {
    return SourceDigests{std::move(ahead->digests.sha256),
                         HashedSource{std::move(ahead->file), std::move(ahead->digests.md5)}};
  }
  auto sha256 = source_sha256(source);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  return SourceDigests{std::move(*sha256), std::nullopt};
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
  // The next entry's source is hashed on the pool while this one uploads.
  std::optional<HashJob> hashing;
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
    std::optional<HashedAhead> ahead;
    if (source) ahead = hashing ? hashing->take() : hash_ahead(*source);
    hashing.reset();
    if (i + 1 < entries.size() && (*resolved)[i + 1]) hashing.emplace(pool, *(*resolved)[i + 1]);

    if (!source) {
      failure = source.error();
    } else if (auto digests = source_digests(*source, std::move(ahead)); !digests) {
      failure = std::move(digests.error());
    } else if (auto uploaded =
                   upload_to_presigned_url(context, entry.presigned_url, *source, entry.content_md5,
                                           std::move(digests->hashed));
               !uploaded) {
      failure = lib::command_error_from_upload_error(uploaded.error());
    } else {
      stamp_or_warn(pool, app_data_dir, engagement_id, entry.photo_id, digests->sha256);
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
