/*
 * Implements the three manifest operations declared in the header. Each one opens the engagement's
 * session manifest in the mode its caller passes, makes at most one write and turns any manifest
 * error into a command error. A session that did not open, which the mode allows for a missing
 * manifest, is not an error: persisting writes nothing and counting answers the mode's value.
 */
#include "imaging/finalize/cull_state_store.h"

#include <utility>

namespace lumivar::imaging::finalize {

std::expected<void, lib::CommandError> persist_cull_outcome(const std::filesystem::path& app_data_dir,
                                                            std::string_view engagement_id,
                                                            const CullOutcome& outcome,
                                                            cache::manifest::SessionManifestMode<std::monostate> mode) {
  auto session = cache::manifest::open_session_manifest(app_data_dir, engagement_id, std::move(mode));
  if (!session) return std::unexpected(lib::command_error_from_manifest_error(session.error()));
  // is_opened is false only when the mode allowed a missing manifest, so returning an empty
  // success here is what makes that mode a no-op.
  if (!session->is_opened()) return {};
  auto stored = session->manifest().set_cull_outcome(engagement_id, outcome);
  if (!stored) return std::unexpected(lib::command_error_from_manifest_error(stored.error()));
  return {};
}

std::expected<int64_t, lib::CommandError> record_recovery_attempt(const std::filesystem::path& app_data_dir,
                                                                  std::string_view engagement_id,
                                                                  cache::manifest::SessionManifestMode<int64_t> mode) {
  auto session = cache::manifest::open_session_manifest(app_data_dir, engagement_id, std::move(mode));
  if (!session) return std::unexpected(lib::command_error_from_manifest_error(session.error()));
  // The mode carries the value to answer for a missing manifest, so the caller chooses what count
  // an engagement without a manifest reports.
  if (!session->is_opened()) return session->missing_value();
  auto attempts = session->manifest().increment_recovery_attempts(engagement_id);
  if (!attempts) return std::unexpected(lib::command_error_from_manifest_error(attempts.error()));
  return *attempts;
}

std::vector<std::string> scan_session_engagements(const std::filesystem::path& sessions_dir) {
  return cache::manifest::list_session_engagement_ids(sessions_dir);
}

}  // namespace lumivar::imaging::finalize
