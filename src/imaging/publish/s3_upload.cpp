/*
 * Uploads one file by HTTP PUT to a presigned URL, streaming it from an open descriptor through
 * FileBody; classify sorts each attempt into success, refusal, retryable failure or source
 * failure. upload_to_presigned_url checks the URL and the cancel flag first. It then opens the
 * file or takes a pre-hashed one, compares its MD5 with the expected value, takes a semaphore
 * permit and runs the attempt loop with doubling delays. FileBody records its read errors, so a
 * failed send can be blamed on the local file rather than the network. A process-wide atomic flag
 * lets tests admit loopback URLs.
 */
#include "imaging/publish/s3_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "imaging/publish/upload_batch.h"
#include "lib/logging.h"

namespace lumivar::imaging::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view S3_UPLOAD_TARGET = "lumivar_photographer_lib::imaging::publish::s3_upload";
// Every request may take 30 s, plus 1 s for each full 2^17 bytes of body.
constexpr uint64_t BYTES_PER_EXTRA_SECOND_SHIFT = 17;
constexpr std::chrono::seconds BASE_TIME_LIMIT{30};

std::atomic<bool> g_allow_loopback_for_testing{false};

std::error_code last_os_error() { return {errno, std::generic_category()}; }

// The source file streamed by offset from one open descriptor, for every attempt of one upload.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class FileBody final : public http_client::BodySource {
 public:
  FileBody(file_hash::SourceFile file, uint64_t size) : file_(std::move(file)), size_(size) {}

  uint64_t size() const override { return size_; }

  std::expected<size_t, std::string> read(std::span<std::byte> buffer) override {
    // Reads run from offset_ up to the size taken at fstat, not the file's current length;
    // returning 0 tells the client the body is complete.
    const uint64_t left = size_ - offset_;
    if (left == 0) return 0;
    // Reads at most one buffer at a time: with 1 MiB left and a 64 KiB buffer, 65,536 bytes are
    // requested.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ssize_t n;
    do {
      // pread leaves the descriptor's own position alone, which is why a HashedSource may arrive
      // at any position; an interrupted read is retried.
      n = ::pread(file_.fd(), buffer.data(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(last_os_error());
    // The file got shorter than the length announced: the request cannot be completed.
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    offset_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

  // Each attempt resends from byte 0. failure_ is not cleared here, but a source failure ends the
  // upload before any further rewind.
  bool rewind() override {
    offset_ = 0;
    return true;
  }

  // Why reading stopped a transfer, if it did.
  const std::optional<std::error_code>& failure() const { return failure_; }

 private:
  // Keeps the error code for classify and gives the HTTP client only its message.
  std::unexpected<std::string> fail(std::error_code ec) {
    failure_ = ec;
    return std::unexpected(ec.message());
  }

  file_hash::SourceFile file_;
  uint64_t size_;
  uint64_t offset_ = 0;
  std::optional<std::error_code> failure_;
};

// The outcome of one attempt.
struct AttemptOutcome {
  enum class Kind : uint8_t { Success, Rejected, Retryable, SourceFailed };
  Kind kind = Kind::Success;
  uint16_t status = 0;
  std::string text;  // Retryable: what went wrong
  std::error_code io;  // SourceFailed
};

// A transport error counts as SourceFailed when FileBody recorded a read failure; otherwise it is
// retryable, with the client's description as its text.
AttemptOutcome classify(const std::expected<http_client::HttpResponse, http_client::HttpError>& answer,
                        const FileBody& body) {
  if (!answer) {
    if (body.failure()) return {AttemptOutcome::Kind::SourceFailed, 0, {}, *body.failure()};
    return {AttemptOutcome::Kind::Retryable, 0, http_client::describe_http_error(answer.error()), {}};
  }
  const int status = answer->status;
  if (status >= 200 && status <= 299) return {AttemptOutcome::Kind::Success, static_cast<uint16_t>(status), {}, {}};
  // 429 and 5xx are retryable, with text such as "HTTP 503 Service Unavailable"; any other status
  // outside 2xx, 3xx and 4xx included, ends the upload.
  if (status == 429 || (status >= 500 && status <= 599)) {
    return {AttemptOutcome::Kind::Retryable, static_cast<uint16_t>(status),
            fmt::format("HTTP {} {}", status, http_client::status_reason_phrase(status)),
            {}};
  }
  return {AttemptOutcome::Kind::Rejected, static_cast<uint16_t>(status), {}, {}};
}

// Logs just the file name, or the whole path when the path has no file name.
std::string log_label(const fs::path& source) {
  return source.has_filename() ? commands::ipc_path::path_text(source.filename())
                               : commands::ipc_path::path_text(source);
}

}  // namespace

// With 1,000,000 bytes, 1,000,000 >> 17 = 7, so the limit is 37 s.
std::chrono::seconds upload_time_limit(uint64_t bytes) {
  return BASE_TIME_LIMIT + std::chrono::seconds(bytes >> BYTES_PER_EXTRA_SECOND_SHIFT);
}

std::expected<void, UploadError> upload_to_presigned_url(const UploadContext& context,
                                                         std::string_view presigned_url,
                                                         const fs::path& source,
                                                         std::string_view content_md5,
                                                         std::optional<HashedSource> hashed) {
  // The URL check comes first: a refused URL fails before the cancel flag is read or the file is
  // touched.
  auto url = ensure_allowed_upload_url(presigned_url, g_allow_loopback_for_testing.load());
  if (!url) return std::unexpected(UploadError::other(std::move(url.error())));
  if (context.cancel->load()) return std::unexpected(UploadError::cancelled());

  std::optional<file_hash::SourceFile> file;
  std::string md5;
  if (hashed) {
    // Takes over the pre-hashed descriptor and its MD5; `source` is then used only for the log
    // label.
    file.emplace(std::move(hashed->file));
    md5 = std::move(hashed->content_md5);
  } else {
    auto opened = file_hash::SourceFile::open(source);
    if (!opened) return std::unexpected(UploadError::from_io(opened.error().code));
    file.emplace(std::move(*opened));
  }
  struct stat info {};
  // The announced length comes from the open descriptor, so it describes the file being streamed.
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(UploadError::from_io(last_os_error()));
  FileBody body(std::move(*file), static_cast<uint64_t>(info.st_size));
  const std::string label = log_label(source);

  // The store checks the bytes it receives against this header; a file that changed since it was
  // presigned is refused here, before anything is sent. Hashing happens before the permit, so
  // other uploads are not held up by it.
  if (!hashed) {
    auto taken = file_hash::content_md5_base64(source);
    if (!taken) return std::unexpected(UploadError::from_io(taken.error().code));
    md5 = std::move(*taken);
  }
  // A plain string comparison; on a mismatch the upload returns before any permit is taken or any
  // byte is sent.
  if (md5 != content_md5) return std::unexpected(UploadError::content_md5_mismatch());

  // The permit is held until this function returns, whatever the outcome.
  context.semaphore->acquire();
  const lib::SemaphorePermit permit(context.semaphore);

  http_client::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(*url);
  request.headers = {{"Content-MD5", md5}};
  request.omitted_default_headers = {"Accept"};
  request.body_source = &body;
  // The timeout is set once, from the announced size, and applies to each attempt.
  request.timeout = upload_time_limit(body.size());
  // The answer's body is never looked at.
  request.body_sink = [](std::span<const std::byte>) { return true; };

  // With max_attempts of 0 the loop never runs, and the result is Exhausted with an empty text.
  const uint32_t attempts = context.retry.max_attempts;
  std::string last_error;
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Cancellation is checked before every attempt; a cancel during the backoff sleep takes effect
    // only when the sleep ends.
    if (context.cancel->load()) return std::unexpected(UploadError::cancelled());
    body.rewind();
    const AttemptOutcome outcome = classify(context.client->send(request), body);
    switch (outcome.kind) {
      case AttemptOutcome::Kind::Success:
        return {};
      case AttemptOutcome::Kind::Rejected:
        return std::unexpected(UploadError::rejected(outcome.status));
      case AttemptOutcome::Kind::SourceFailed:
        return std::unexpected(UploadError::from_io(outcome.io));
      case AttemptOutcome::Kind::Retryable:
        last_error = outcome.text;
        break;
    }
    // No sleep follows the final attempt.
    if (attempt == attempts) break;
    // The delay doubles each time: with UPLOAD_RETRY it is 500 ms after attempt 1 and 1,000 ms
    // after attempt 2.
    const auto delay = context.retry.base_delay * (uint64_t{1} << (attempt - 1));
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    log::warn(S3_UPLOAD_TARGET, fmt::format("upload attempt {}/{} failed for {} ({}); retrying in {}ms", attempt,
                                            attempts, label, last_error, delay_ms));
    std::this_thread::sleep_for(delay);
  }
  // Carries the attempt count and the text of the last retryable failure.
  return std::unexpected(UploadError::exhausted(attempts, std::move(last_error)));
}

void allow_loopback_upload_urls_for_testing(bool allow) { g_allow_loopback_for_testing.store(allow); }

}  // namespace lumivar::imaging::publish
