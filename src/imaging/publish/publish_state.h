// Publish state and resume: the durable mark that a gallery publish of an engagement is in flight
// ("publishing" in engagement_state.publish_state), the counter that bounds automatic resumes,
// and the scan that lists every interrupted publish on the machine. The backend resumes nothing
// itself: the front end reads the list and decides.
//
// Log target "imaging::gallery_publish". Functions keep no state; thread-safe (each caller brings
// its own Manifest).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "cache/manifest/error.h"
#include "cache/manifest/manifest.h"
#include "imaging/publish/publish_records.h"

namespace lumivar::imaging::publish {

// Automatic resumes allowed between two manual starts (or clears).
inline constexpr int64_t MAX_PUBLISH_RECOVERY_ATTEMPTS = 3;

// Marks the engagement publishing; a manual start first resets the resume counter (a separate
// statement: it stays reset when the mark fails). Errors: EngagementStateMissing (nothing
// written), Sqlite.
std::expected<void, cache::manifest::ManifestError> mark_publish_started(cache::manifest::Manifest& manifest,
                                                                         std::string_view engagement_id, bool manual);

// Counts one automatic resume and answers the new count; from the 4th on it is exhausted and a
// Warn line is logged. The mark itself is neither read nor changed. Errors:
// EngagementStateMissing, Sqlite.
std::expected<PublishResumeAttempt, cache::manifest::ManifestError> record_publish_resume_attempt(
    cache::manifest::Manifest& manifest, std::string_view engagement_id);

// Clears the mark and the counter. Errors: EngagementStateMissing, Sqlite.
std::expected<void, cache::manifest::ManifestError> clear_publish_state(cache::manifest::Manifest& manifest,
                                                                        std::string_view engagement_id);

// Every engagement_state row marked publishing, over every manifest under
// <app data>/sessions, folders in name order. Folders whose name is no engagement id, that have no
// manifest or whose manifest cannot be opened or read are skipped silently; opening may migrate a
// manifest or quarantine a corrupt one. Never fails.
std::vector<InterruptedPublish> list_interrupted_publishes(const std::filesystem::path& app_data_dir);

}  // namespace lumivar::imaging::publish
