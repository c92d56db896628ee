// The gallery upload task behind publish_gallery_uploads: resolves the batch against the
// engagement's manifest, then uploads the entries one after another to their presigned URLs,
// stamps each uploaded photo in the manifest and reports every entry through
// "gallery-publish-progress" ("uploading", then "uploaded" or "failed", in list order). It answers
// with the summary; one entry's failure never stops the others. The engagement's cancel flag is
// reset when the task starts and stops it before the next entry. While an entry uploads, the next
// one's source is opened and hashed (SHA-256 and MD5 in one pass) on the pool; at its turn those
// digests are used only if the file is unchanged, otherwise it is hashed again then.
//
// Log target "imaging::gallery_publish". Thread-safe: several tasks (engagements or batches) may
// run at once; the upload semaphore of AppState bounds their uploads together.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "http_client/http_client.h"
#include "imaging/publish/publish_records.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_error.h"
#include "lib/event_emit.h"

namespace lumivar::imaging::publish {

// Runs one upload batch; blocks until it ends. `events` sends "gallery-publish-progress"; the
// blocking work runs on `pool` (inline when called from one of its threads). Errors, before any
// event and any upload: engagement_not_found (invalid id, no manifest), the manifest's errors,
// photo_not_found for an unpublishable entry, internal when the batch job fails. A cancelled run
// answers its summary so far.
std::expected<PublishSummary, lib::CommandError> run_gallery_publish(lib::AppState& state, lib::BlockingPool& pool,
                                                                     const std::filesystem::path& app_data_dir,
                                                                     std::string_view engagement_id,
                                                                     std::vector<PublishUploadEntry> entries,
                                                                     const http_client::HttpClient& client,
                                                                     const lib::ProgressSink& events);

}  // namespace lumivar::imaging::publish
