// The upload of one file to a presigned object-storage URL: an HTTP PUT of the file's bytes with
// their Content-MD5, so the store verifies what arrives. The URL must pass the object-storage URL
// check and is sent exactly as the check gave it back; the upload client never follows a redirect,
// so a 3xx answer is a refusal and nothing goes on to another host.
//
// The file is streamed from disk while it is sent (its length announced up front), so memory
// does not grow with the file. Before anything is sent, its MD5 must equal the presigned
// Content-MD5 byte for byte. Transient failures (no answer, 429, 5xx) are retried after 500 ms
// and 1,000 ms, at most three attempts; any other status ends the upload at once. The file is
// opened and its MD5 taken (or given, hashed ahead) before the upload takes one permit of the
// process-wide upload semaphore, which it holds until it returns: no permit waits on a hash pass.
// The engagement's cancel flag is checked before the file is opened and before each attempt.
//
// Log target "lumivar_photographer_lib::imaging::publish::s3_upload". Thread-safe: uploads may run
// on many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_hash/file_hash.h"
#include "http_client/http_client.h"
#include "imaging/publish/error.h"
#include "lib/app_state.h"

namespace lumivar::imaging::publish {

// How often an upload is tried and how long it waits in between: base_delay x 2^(attempt - 1)
// after each failed attempt but the last. Value type; copyable.
struct RetryPolicy {
  std::chrono::nanoseconds base_delay{0};
  uint32_t max_attempts = 1;
};

// Every gallery upload: 500 ms, then 1,000 ms; at most 3 attempts.
inline constexpr RetryPolicy UPLOAD_RETRY{std::chrono::milliseconds(500), 3};

// What every upload of one publish call shares. The semaphore and the cancel flag are shared
// with AppState. Not thread-safe: const methods may run concurrently; mutation needs external
// locking.
struct UploadContext {
  RetryPolicy retry = UPLOAD_RETRY;
  const http_client::HttpClient* client = nullptr;  // not owned; outlives the uploads
  std::shared_ptr<lib::PermitSemaphore> semaphore;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The time limit of one request for a body of `bytes`: 30 s plus 1 s per full 131,072 bytes.
std::chrono::seconds upload_time_limit(uint64_t bytes);

// A source file opened and hashed ahead of its upload, by a caller that made sure it is still the
// file at its path. Move-only.
struct HashedSource {
  file_hash::SourceFile file;  // sent from offset 0, whatever its position
  std::string content_md5;     // MD5 of its bytes as padded base64, read from `file`
};

// Uploads `source` to `presigned_url` with the Content-MD5 `content_md5`. Blocks. With `hashed`,
// its descriptor is sent and its MD5 compared, and `source` only names the file in the log;
// without, the file at `source` is opened and read for its MD5. Errors: Other "upload URL is not
// an allowed S3 endpoint" (nothing read, no permit taken); Cancelled (before the file is opened or
// before an attempt); Io when the file cannot be opened or read, or shrinks while it is sent;
// ContentMd5Mismatch (nothing sent, no permit taken); Rejected with any status but 2xx, 429 and
// 5xx; Exhausted after the last retryable failure, with its text ("HTTP 503 Service Unavailable",
// or the client error's safe description).
std::expected<void, UploadError> upload_to_presigned_url(
    const UploadContext& context, std::string_view presigned_url,
    const std::filesystem::path& source, std::string_view content_md5,
    std::optional<HashedSource> hashed = std::nullopt);

// Test seam: admits loopback URLs (fake object storage on this machine) in the URL check of
// every upload of the process. Off unless a test turns it on; not for product code.
void allow_loopback_upload_urls_for_testing(bool allow);

}  // namespace lumivar::imaging::publish
