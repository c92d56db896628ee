/*
 * Implements the publish mark and the automatic-resume counter on a session manifest, and scans
 * every session folder for engagements still marked publishing. Mark, resume and clear each come
 * down to one or two Manifest calls, and their errors are passed back unchanged. The scan opens
 * each manifest itself and drops any folder that fails.
 */
#include "imaging/publish/publish_state.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "imaging/publish/log_target.h"
#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::publish {

namespace fs = std::filesystem;
using cache::manifest::ManifestError;

std::expected<void, ManifestError> mark_publish_started(cache::manifest::Manifest& manifest,
                                                        std::string_view engagement_id, bool manual) {
  // A manual start resets the counter before marking. If the reset fails, nothing is marked; if
  // the mark fails afterwards, the reset remains.
  if (manual) {
    if (auto reset = manifest.reset_publish_recovery_attempts(engagement_id); !reset)
      return std::unexpected(std::move(reset.error()));
  }
  return manifest.set_publish_state(engagement_id, cache::manifest::PublishState::Publishing);
}

std::expected<PublishResumeAttempt, ManifestError> record_publish_resume_attempt(cache::manifest::Manifest& manifest,
                                                                                 std::string_view engagement_id) {
  auto attempts = manifest.increment_publish_recovery_attempts(engagement_id);
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  // A strict greater-than with a cap of 3: counts 1 to 3 are allowed and count 4 is the first one
  // exhausted. The counter still goes up past the cap.
  const bool exhausted = *attempts > MAX_PUBLISH_RECOVERY_ATTEMPTS;
  if (exhausted) {
    log::warn(LOG_TARGET,
              fmt::format("publish resume cap hit for engagement={} (attempts={})", engagement_id, *attempts));
  }
  return PublishResumeAttempt{*attempts, exhausted};
}

std::expected<void, ManifestError> clear_publish_state(cache::manifest::Manifest& manifest,
                                                       std::string_view engagement_id) {
  return manifest.set_publish_state(engagement_id, std::nullopt);
}

std::vector<InterruptedPublish> list_interrupted_publishes(const fs::path& app_data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(app_data_dir / "sessions", ec);
  // A missing or unreadable sessions folder gives an empty list, not an error.
  if (ec) return {};
  // An error while iterating ends the listing but keeps the names collected so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A name that is not valid UTF-8 differs from its sanitized copy and is skipped.
    if (json::to_valid_utf8(name) == name) names.push_back(std::move(name));
  }
  // Sorting makes the output follow folder names rather than the order the directory returns them
  // in.
  std::sort(names.begin(), names.end());

  std::vector<InterruptedPublish> out;
  for (const std::string& name : names) {
    auto opened = cache::manifest::open_session_manifest(app_data_dir, name,
                                                         cache::manifest::SessionManifestMode<bool>::if_exists(false));
    // A folder whose manifest fails to open, or is not opened, is skipped; so is one whose rows
    // cannot be listed.
    if (!opened || !opened->is_opened()) continue;
    auto rows = opened->manifest().list_publishing_engagements();
    if (!rows) continue;
    for (auto& [engagement_id, attempts] : *rows) out.push_back(InterruptedPublish{std::move(engagement_id), attempts});
  }
  return out;
}

}  // namespace lumivar::imaging::publish
