/*
 * Downloads one bundled model into the models folder and makes it verifiable. start_model_install
 * resolves the model and validates the URL and file name, then takes the model's install lock
 * exclusively; under that lock, an Install either finds the final file already matching its pinned
 * digest or runs the download. The download streams into a fresh .partial file capped at the
 * pinned size, is flushed, hashed and compared with the pinned SHA-256, then renamed over the
 * final name, followed by a synced hash sidecar. Progress, ready and failure go out as UI events;
 * a failure also removes the partial file and is logged.
 */
#include "imaging/model_install/install.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/ipc_path/object_storage_url.h"
#include "error_redaction/error_redaction.h"
#include "file_hash/file_hash.h"
#include "http_client/http_client.h"
#include "imaging/error.h"
#include "imaging/finalize/model_paths.h"
#include "imaging/media/atomic_file.h"
#include "imaging/model_install/bundled_models.h"
#include "imaging/model_install/models_folder.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::model_install {
namespace {

namespace fs = std::filesystem;

std::atomic<bool>& loopback_allowed() {
  // Off unless a test turns it on; read once per install and passed to the URL check.
  static std::atomic<bool> allowed{false};
  return allowed;
}

// Must run right after the failing call, before anything else can change errno.
std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // A value below 0 means no descriptor is held, so destroying an empty or already closed Fd does
  // nothing.
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own failure.
  std::expected<void, std::error_code> close() {
    // fd_ is cleared before closing, so the destructor never closes the same descriptor again,
    // even when this close fails.
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_os_error());
    return {};
  }

 private:
  int fd_ = -1;
};

std::expected<void, std::error_code> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted write is retried; a short write advances past the bytes taken and loops for
      // the rest.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Replaces the file at `path` (a link there included, which is not followed) with one holding
// `text`, flushed to the disk.
std::expected<void, std::error_code> write_file_synced(const fs::path& path, std::string_view text) {
  // Leftover temporaries of earlier attempts beside path are cleared before the new write.
  media::remove_dead_temp_siblings(path);
  return media::write_file_atomically(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      media::WriteDurability::Synced);
}

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushes the directory so the renamed file and sidecar entries reach the disk; open or fsync
  // failures are ignored.
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::optional<uint64_t> content_length(const http_client::HttpResponse& head) {
  const auto text = head.header("content-length");
  if (!text) return std::nullopt;
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // Only a value made wholly of digits counts: "123" gives 123, while "123 ", "12x", an empty
  // value or one above the uint64_t range give no length.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view kind_text(ModelInstallPhase::Kind kind) {
  switch (kind) {
    case ModelInstallPhase::Kind::Downloading:
      return "downloading";
    case ModelInstallPhase::Kind::Verifying:
      return "verifying";
    case ModelInstallPhase::Kind::Ready:
      return "ready";
    case ModelInstallPhase::Kind::Failed:
      return "failed";
  }
  // Reached only for a value outside the four enumerators.
  return "failed";
}

json::OrderedJson progress_json(const ModelDownloadProgress& progress) {
  const ModelInstallPhase& phase = progress.phase;
  json::OrderedJson phase_json;
  phase_json["kind"] = kind_text(phase.kind);
  // Only downloading carries byte counts and only failed carries a reason; verifying and ready
  // send the kind alone.
  if (phase.kind == ModelInstallPhase::Kind::Downloading) {
    phase_json["bytes_downloaded"] = phase.bytes_downloaded;
    phase_json["bytes_total"] = phase.bytes_total;
  } else if (phase.kind == ModelInstallPhase::Kind::Failed) {
    phase_json["reason"] = phase.reason;
  }
  json::OrderedJson payload;
  payload["modelId"] = progress.model_id;
  payload["localFilename"] = progress.local_filename;
  payload["phase"] = std::move(phase_json);
  return payload;
}

// One install, from the lock on: its model, paths and event sending.
class Install {
 public:
  // final_path_ is built from models_dir_, so models_dir_ must stay declared before it, because
  // members initialise in declaration order. context_ is held by reference and must outlive the
  // Install.
  Install(lib::CommandContext& context, const BundledModel& model, fs::path models_dir)
      : context_(context),
        model_(model),
        models_dir_(std::move(models_dir)),
        final_path_(models_dir_ / model.local_filename),
        partial_path_(models_dir_ / fmt::format("{}.partial", model.local_filename)),
        sidecar_path_(finalize::hash_sidecar_path(final_path_)) {}

  const fs::path& final_path() const { return final_path_; }

  void send(ModelInstallPhase phase) const {
    const ModelDownloadProgress progress{std::string(model_.id), std::string(model_.local_filename),
                                         std::move(phase)};
    lib::emit_event(context_.events(), lib::UiEventKind::ModelDownloadProgress, progress_json(progress));
  }

  // True when the final file already holds the pinned bytes; its sidecar is then made right.
  bool already_installed() const {
    // The file must exist and hash to the pinned digest. A missing or stale sidecar is then
    // rewritten, and a failure to write it is only logged, since the model itself is in place.
    struct stat info {};
    if (::stat(final_path_.c_str(), &info) != 0) return false;
    if (!finalize::file_sha256_matches(final_path_, model_.sha256)) return false;
    if (!finalize::sidecar_holds(sidecar_path_, model_.sha256)) {
      if (auto written = write_file_synced(sidecar_path_, model_.sha256); !written) {
        log::warn(MODEL_INSTALL_LOG_TARGET,
                  fmt::format("could not write the hash sidecar of installed model {}: {}", model_.id,
                              os_error_text(written.error())));
      }
    }
    return true;
  }

  // Downloads, verifies and places the model.
  std::expected<void, ImagingError> run(const http_client::HttpClient& client, const std::string& url) {
    std::optional<ImagingError> failure;
    Fd partial;
    // Starts at the pinned size, so progress has a total when the server sends no content length.
    uint64_t bytes_total = model_.size_bytes;
    uint64_t downloaded = 0;
    // Records that create_partial ran, whether or not it succeeded, so it is not attempted twice.
    bool created = false;
    // Whatever stands at the partial path (a leftover of an earlier attempt, a link) is removed,
    // and the file is created anew, so that the download is never written through a link.
    const auto create_partial = [&]() -> bool {
      created = true;
      if (::unlink(partial_path_.c_str()) != 0 && errno != ENOENT) {
        failure = ImagingError::file_io(last_os_error());
        return false;
      }
      // O_CREAT with O_EXCL and O_NOFOLLOW fails if anything has reappeared at the path since the
      // unlink, instead of opening it.
      partial.reset(::open(partial_path_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (partial.get() < 0) {
        failure = ImagingError::file_io(last_os_error());
        return false;
      }
      return true;
    };

    http_client::HttpRequest request;
    request.url = url;
    request.on_head = [&](const http_client::HttpResponse& head) {
      // Returning false from a callback stops the transfer; failure keeps the reason for run to
      // report.
      if (head.status >= 400 && head.status <= 599) {
        failure = ImagingError::make(ImagingErrorKind::CloudFetch,
                                     http_client::describe_http_error(*http_client::error_for_status(head)));
        return false;
      }
      const auto length = content_length(head);
      // A declared length above the pinned size is refused before any byte is written; a shorter
      // one is accepted, and the hash check decides.
      if (length && *length > model_.size_bytes) {
        failure = ImagingError::make(ImagingErrorKind::CloudFetch,
                                     fmt::format("model {} is larger than its pinned size", model_.id));
        return false;
      }
      if (length) bytes_total = *length;
      // The partial file is created only after the response head has been accepted.
      return create_partial();
    };
    request.body_sink = [&](std::span<const std::byte> chunk) {
      if (auto written = write_all(partial.get(), reinterpret_cast<const char*>(chunk.data()), chunk.size());
          !written) {
        failure = ImagingError::file_io(written.error());
        return false;
      }
      // Saturating add: the count sticks at the largest uint64_t instead of wrapping to a small
      // number that would pass the size check.
      downloaded = chunk.size() > std::numeric_limits<uint64_t>::max() - downloaded
                       ? std::numeric_limits<uint64_t>::max()
                       : downloaded + chunk.size();
      // Enforced on the running total, so a server that sends a false length, or none, still
      // cannot write more than the pinned size.
      if (downloaded > model_.size_bytes) {
        failure = ImagingError::make(ImagingErrorKind::CloudFetch,
                                     fmt::format("model {} exceeded its pinned size", model_.id));
        return false;
      }
      // One progress event is sent per received chunk.
      send({ModelInstallPhase::Kind::Downloading, downloaded, bytes_total, {}});
      return true;
    };

    auto response = client.send(request);
    // A reason set by a callback takes precedence over whatever the client returns.
    if (failure) return std::unexpected(*failure);
    if (!response) {
      return std::unexpected(
          ImagingError::make(ImagingErrorKind::CloudFetch, http_client::describe_http_error(response.error())));
    }
    // If the head callback never ran, the partial file is created here, so the flush and hash
    // below have a file to work on.
    if (!created && !create_partial()) return std::unexpected(*failure);

    // The data is flushed and the descriptor closed before hashing, and a failing close is
    // reported, because it can mean the write did not land.
    if (::fsync(partial.get()) != 0) return std::unexpected(ImagingError::file_io(last_os_error()));
    if (auto closed = partial.close(); !closed) return std::unexpected(ImagingError::file_io(closed.error()));
    send({ModelInstallPhase::Kind::Verifying, 0, 0, {}});

    auto digest = file_hash::sha256_file(partial_path_);
    if (!digest) return std::unexpected(ImagingError::make(ImagingErrorKind::FileIo, digest.error().message()));
    // Only a byte-exact match with the pinned digest is moved into place; on a mismatch the
    // partial file is left for fail to remove.
    if (!finalize::digests_equal(*digest, model_.sha256)) {
      return std::unexpected(ImagingError::make(
          ImagingErrorKind::CloudFetch,
          fmt::format("sha256 mismatch for {}: expected {}, got {}", model_.id, model_.sha256, *digest)));
    }
    // The rename within the models folder replaces the final file in one step; the sidecar is
    // written only afterwards, recording the digest just checked.
    if (::rename(partial_path_.c_str(), final_path_.c_str()) != 0)
      return std::unexpected(ImagingError::file_io(last_os_error()));
    // A sidecar failure fails the install even though the model file is already in place; fail
    // then unlinks only the partial path, which the rename has already emptied.
    if (auto written = write_file_synced(sidecar_path_, *digest); !written)
      return std::unexpected(ImagingError::file_io(written.error()));
    sync_directory(models_dir_);
    return {};
  }

  // Cleans up after a failure past the lock and reports it three ways.
  lib::CommandError fail(const ImagingError& error) const {
    ::unlink(partial_path_.c_str());
    // The partial file is removed at every failure stage, and the same message goes to the event,
    // the log and the returned command error.
    const std::string reason = error.message();
    send({ModelInstallPhase::Kind::Failed, 0, 0, reason});
    log::error(MODEL_INSTALL_LOG_TARGET, fmt::format("model install failed: id={}: {}", model_.id, reason));
    return lib::command_error_from_imaging_error(error);
  }

 private:
  lib::CommandContext& context_;
  BundledModel model_;
  fs::path models_dir_;
  fs::path final_path_;
  fs::path partial_path_;
  fs::path sidecar_path_;
};

}  // namespace

// The same payload as the progress events, as compact JSON.
std::string ModelDownloadProgress::to_json_text() const { return json::dump_compact(progress_json(*this)); }

std::expected<void, lib::CommandError> start_model_install(lib::CommandContext& context,
                                                           std::string_view model_id,
                                                           std::string_view download_url) {
  auto model = find_bundled_model(model_id);
  if (!model) return std::unexpected(model.error());
  // A model without a digest cannot be verified, so it is refused before any network or file work.
  if (model->sha256.empty()) {
    return std::unexpected(lib::command_error_with_message(
        lib::CommandErrorCode::ModelUnavailable, fmt::format("model {} has no pinned digest in this build", model_id)));
  }
  // Loopback hosts pass only while the testing switch is on.
  auto url = commands::ipc_path::validate_s3_endpoint_url(download_url, loopback_allowed().load());
  if (!url) return std::unexpected(lib::command_error_with_message(lib::CommandErrorCode::PathNotAllowed, url.error()));
  auto models_dir = ensure_models_dir(context);
  if (!models_dir) return std::unexpected(lib::command_error_from_imaging_error(models_dir.error()));
  const http_client::HttpClient& client = http_client::transfer_client();
  // Checked before the name is joined into the partial, final and sidecar paths.
  if (auto valid = finalize::validate_local_filename(model->local_filename); !valid)
    return std::unexpected(lib::command_error_from_imaging_error(valid.error()));

  Install install(context, *model, *models_dir);
  log::info(MODEL_INSTALL_LOG_TARGET,
            fmt::format("starting model install: id={} bytes={} -> {}", model->id, model->size_bytes,
                        error_redaction::redact_to_string(install.final_path().string())));
  // lock_guard on the shared_mutex takes it exclusively, so installs of one file run one at a time
  // and a cull's shared load-time check waits for them.
  std::lock_guard lock(model_install_lock(model->local_filename));
  // Checked under the lock: an install that waited behind another of the same model finds the file
  // already verified and reports ready without downloading.
  if (install.already_installed()) {
    log::info(MODEL_INSTALL_LOG_TARGET,
              fmt::format("model {} already installed and verified (concurrent install won the race)", model->id));
    install.send({ModelInstallPhase::Kind::Ready, 0, 0, {}});
    return {};
  }
  // fail turns the error into the command error, and also cleans up and reports it.
  if (auto done = install.run(client, *url); !done) return std::unexpected(install.fail(done.error()));
  install.send({ModelInstallPhase::Kind::Ready, 0, 0, {}});
  log::info(MODEL_INSTALL_LOG_TARGET,
            fmt::format("model install complete: id={} -> {}", model->id,
                        error_redaction::redact_to_string(install.final_path().string())));
  return {};
}

// Applies to every later install in the process.
void set_model_download_loopback_for_testing(bool allowed) { loopback_allowed().store(allowed); }

}  // namespace lumivar::imaging::model_install
