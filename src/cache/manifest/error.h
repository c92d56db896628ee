// ManifestError: the one error of the manifest store. Each kind has a fixed display text; the
// values the text needs travel in `first` and `second`, in the order the text names them.
#pragma once

#include <cstdint>
#include <string>

namespace lumivar::cache::manifest {

// Declaration order is the order of the command-error mapping table.
enum class ManifestErrorKind : uint8_t {
  Sqlite = 0,              // first: the database library's text
  Io = 1,                  // first: the operating system's text
  Corrupt = 2,             // first: path, second: quarantine path
  CorruptInUse = 3,        // first: path
  Migration = 4,           // first: text
  InvalidStoredValue = 5,  // first: column, second: value
  PhotoNotFound = 6,       // first: photo id
  EngagementStateMissing = 7,  // first: engagement id
  ResetStateForbidden = 8,     // first: engagement id, second: current state
  Serialization = 9,           // first: the JSON error's text
  InvalidEngagementId = 10,    // no values
  AppDataDirUnavailable = 11,  // first: the resolver's text
  SessionMissing = 12,         // first: engagement id
};

// Immutable value; intentionally copyable.
struct ManifestError {
  ManifestErrorKind kind = ManifestErrorKind::Sqlite;
  std::string first;
  std::string second;
  // Sqlite only: the primary result code of the failed call (SQLITE_BUSY, SQLITE_CORRUPT, ...),
  // 0 when unknown.
  int sqlite_code = 0;

  static ManifestError sqlite(std::string text, int code = 0);
  static ManifestError io(std::string text);
  static ManifestError corrupt(std::string path, std::string quarantined);
  static ManifestError corrupt_in_use(std::string path);
  static ManifestError migration(std::string text);
  static ManifestError invalid_stored_value(std::string column, std::string value);
  static ManifestError photo_not_found(std::string photo_id);
  static ManifestError engagement_state_missing(std::string engagement_id);
  static ManifestError reset_state_forbidden(std::string engagement_id, std::string current_state);
  static ManifestError serialization(std::string text);
  static ManifestError invalid_engagement_id();
  static ManifestError app_data_dir_unavailable(std::string text);
  static ManifestError session_missing(std::string engagement_id);

  // The display text, such as "Photo not found: abc".
  std::string message() const;
};

}  // namespace lumivar::cache::manifest
