/*
 * Builds ManifestError values and renders their display text. Every named constructor goes through
 * make, which sets the kind and the two text slots and zeroes sqlite_code; sqlite() alone then
 * overwrites the code. message() switches on the kind and formats first and second into that
 * kind's fixed sentence, so each constructor's argument order must match the order in which its
 * sentence uses the values.
 */
#include "cache/manifest/error.h"

#include <fmt/format.h>

namespace lumivar::cache::manifest {
namespace {

// The slots default to empty strings, so kinds that carry one value leave second empty, and
// invalid_engagement_id leaves both empty. A sqlite_code of 0 means the code is unknown.
ManifestError make(ManifestErrorKind kind, std::string first = {}, std::string second = {}) {
  return ManifestError{kind, std::move(first), std::move(second), 0};
}

}  // namespace

// The code is set after make because make always writes 0; a caller that passes no code keeps 0,
// which matches neither SQLITE_CORRUPT nor SQLITE_NOTADB.
ManifestError ManifestError::sqlite(std::string text, int code) {
  auto e = make(ManifestErrorKind::Sqlite, std::move(text));
  e.sqlite_code = code;
  return e;
}
ManifestError ManifestError::io(std::string text) { return make(ManifestErrorKind::Io, std::move(text)); }
ManifestError ManifestError::corrupt(std::string path, std::string quarantined) {
  return make(ManifestErrorKind::Corrupt, std::move(path), std::move(quarantined));
}
ManifestError ManifestError::corrupt_in_use(std::string path) {
  return make(ManifestErrorKind::CorruptInUse, std::move(path));
}
ManifestError ManifestError::migration(std::string text) {
  return make(ManifestErrorKind::Migration, std::move(text));
}
ManifestError ManifestError::invalid_stored_value(std::string column, std::string value) {
  return make(ManifestErrorKind::InvalidStoredValue, std::move(column), std::move(value));
}
ManifestError ManifestError::photo_not_found(std::string photo_id) {
  return make(ManifestErrorKind::PhotoNotFound, std::move(photo_id));
}
ManifestError ManifestError::engagement_state_missing(std::string engagement_id) {
  return make(ManifestErrorKind::EngagementStateMissing, std::move(engagement_id));
}
ManifestError ManifestError::reset_state_forbidden(std::string engagement_id, std::string current_state) {
  return make(ManifestErrorKind::ResetStateForbidden, std::move(engagement_id), std::move(current_state));
}
ManifestError ManifestError::serialization(std::string text) {
  return make(ManifestErrorKind::Serialization, std::move(text));
}
// Carries no values; message() returns a fixed sentence for this kind and ignores first and
// second.
ManifestError ManifestError::invalid_engagement_id() { return make(ManifestErrorKind::InvalidEngagementId); }
ManifestError ManifestError::app_data_dir_unavailable(std::string text) {
  return make(ManifestErrorKind::AppDataDirUnavailable, std::move(text));
}
ManifestError ManifestError::session_missing(std::string engagement_id) {
  return make(ManifestErrorKind::SessionMissing, std::move(engagement_id));
}

// Each enumerator has a case that returns, so the fall-through below runs only for a kind outside
// the enumeration.
std::string ManifestError::message() const {
  switch (kind) {
    case ManifestErrorKind::Sqlite:
      return fmt::format("SQLite error: {}", first);
    case ManifestErrorKind::Io:
      return fmt::format("Manifest I/O error: {}", first);
    case ManifestErrorKind::Corrupt:
      return fmt::format(
          "Manifest database at {} is corrupt and was quarantined to {}; re-seed this engagement to recover",
          first, second);
    case ManifestErrorKind::CorruptInUse:
      return fmt::format(
          "Manifest database at {} reported corruption while another connection has it open; left in place "
          "until that connection closes",
          first);
    case ManifestErrorKind::Migration:
      return fmt::format("Manifest migration failed: {}", first);
    case ManifestErrorKind::InvalidStoredValue:
      // For example, invalid_stored_value("publish_state", "pending") renders as "unknown
      // publish_state value in manifest: pending".
      return fmt::format("unknown {} value in manifest: {}", first, second);
    case ManifestErrorKind::PhotoNotFound:
      return fmt::format("Photo not found: {}", first);
    case ManifestErrorKind::EngagementStateMissing:
      return fmt::format("engagement_state row missing for engagement_id={}", first);
    case ManifestErrorKind::ResetStateForbidden:
      return fmt::format(
          "Cannot reset cull state for engagement {}: it is '{}'. Reset is only allowed before finalization "
          "completes, never on a finalized engagement",
          first, second);
    case ManifestErrorKind::Serialization:
      return fmt::format("Serialization failed: {}", first);
    case ManifestErrorKind::InvalidEngagementId:
      return "invalid engagement id: not a single path segment";
    case ManifestErrorKind::AppDataDirUnavailable:
      return fmt::format("app data directory unavailable: {}", first);
    case ManifestErrorKind::SessionMissing:
      return fmt::format("no session manifest for engagement {}", first);
  }
  // Reached only when kind holds a number that names no enumerator, for example an integer cast to
  // the enum; the Sqlite wording is then used.
  return "SQLite error: unknown";
}

}  // namespace lumivar::cache::manifest
