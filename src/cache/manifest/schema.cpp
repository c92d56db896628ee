#include "cache/manifest/schema.h"

#include <fmt/format.h>

#include "cache/manifest/schema_internal.h"
#include "lib/logging.h"

namespace lumivar::cache::manifest {
namespace {

// The target name passed to every log::debug and log::info call in this file.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest::schema";

}  // namespace

// Each statement is guarded by IF NOT EXISTS, so running the batch again on an existing database
// changes nothing. The export_filename index is declared COLLATE NOCASE, so SQLite uses it only
// for comparisons that also use NOCASE.
const std::string_view SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS photos (
    id TEXT PRIMARY KEY,
    engagement_id TEXT NOT NULL,
    staging_path TEXT NOT NULL,
    thumbnail_path TEXT NOT NULL,
    preview_path TEXT NOT NULL,
    capture_time TEXT NOT NULL,
    camera_serial TEXT,
    exif_json TEXT NOT NULL,
    burst_index INTEGER,
    cluster_id TEXT,
    cull_score REAL,
    cull_decision TEXT NOT NULL DEFAULT 'pending',
    status TEXT NOT NULL DEFAULT 'ingested',
    edited_jpeg_path TEXT,
    export_filename TEXT,
    editor_rejected INTEGER,
    edited_thumbnail_path TEXT,
    edited_preview_path TEXT,
    uploaded_at TEXT,
    gallery_photo_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_photos_engagement ON photos(engagement_id);
CREATE INDEX IF NOT EXISTS idx_photos_status ON photos(status);
CREATE INDEX IF NOT EXISTS idx_photos_capture_time ON photos(capture_time);
CREATE INDEX IF NOT EXISTS idx_photos_export_filename ON photos(export_filename COLLATE NOCASE);
)sql";

// Entry v is applied when user_version is v, so entry 0 carries Migration 0001. For example, a
// database at user_version 12 runs entries 12 and 13 and ends at 14. The size is LATEST_VERSION,
// so listing more entries than that fails to compile.
const std::array<std::string_view, LATEST_VERSION> MIGRATIONS = {
    R"sql(-- Migration 0001: bucket-assignment columns on photos
ALTER TABLE photos ADD COLUMN bucket_student_id TEXT;
ALTER TABLE photos ADD COLUMN bucket_confidence TEXT;
ALTER TABLE photos ADD COLUMN xmp_rating INTEGER;
ALTER TABLE photos ADD COLUMN face_signals_json TEXT;
CREATE INDEX IF NOT EXISTS idx_photos_bucket ON photos(bucket_student_id);
CREATE INDEX IF NOT EXISTS idx_photos_engagement_bucket ON photos(engagement_id, bucket_student_id);
)sql",
    R"sql(-- Migration 0002: the engagement_state table
CREATE TABLE IF NOT EXISTS engagement_state (
    engagement_id TEXT PRIMARY KEY,
    state TEXT NOT NULL DEFAULT 'collecting',
    scoring_profile_toml TEXT,
    finalized_at TEXT,
    last_mobile_session_fetch_at TEXT,
    cull_outcome TEXT,
    cull_reviewed_at TEXT,
    gallery_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql",
    R"sql(-- Migration 0003: the mobile_sessions_cache table
CREATE TABLE IF NOT EXISTS mobile_sessions_cache (
    engagement_id TEXT NOT NULL,
    student_id TEXT NOT NULL,
    window_start TEXT NOT NULL,
    window_end TEXT NOT NULL,
    camera_serial TEXT,
    camera_offset_seconds REAL NOT NULL,
    fetched_at TEXT NOT NULL,
    PRIMARY KEY (engagement_id, student_id, window_start)
);
)sql",
    R"sql(-- Migration 0004: the calibration link on photos and cached windows
-- Rows from before stay NULL.
ALTER TABLE photos ADD COLUMN camera_offset_id TEXT;
ALTER TABLE mobile_sessions_cache ADD COLUMN camera_offset_id TEXT;
)sql",
    R"sql(-- Migration 0005: drop the stored scoring profile
ALTER TABLE engagement_state DROP COLUMN scoring_profile_toml;
)sql",
    R"sql(-- Migration 0006: the model_install table
CREATE TABLE IF NOT EXISTS model_install (
    model_id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    local_path TEXT,
    bytes_total INTEGER,
    bytes_downloaded INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    sha256 TEXT,
    downloaded_at TEXT,
    failed_reason TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql",
    R"sql(-- Migration 0007: ingest mode of every photo
-- Every earlier row was copied, the only mode that existed then.
ALTER TABLE photos ADD COLUMN ingest_mode TEXT NOT NULL DEFAULT 'copy';
)sql",
    R"sql(-- Migration 0008: the camera_offset_status table
CREATE TABLE IF NOT EXISTS camera_offset_status (
    camera_offset_id TEXT NOT NULL,
    engagement_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'used',
    updated_at TEXT NOT NULL,
    PRIMARY KEY (camera_offset_id, engagement_id)
);
CREATE INDEX IF NOT EXISTS idx_camera_offset_status_engagement ON camera_offset_status(engagement_id);
)sql",
    R"sql(-- Migration 0009: crash-recovery columns
ALTER TABLE engagement_state ADD COLUMN finalize_previous_state TEXT;
ALTER TABLE engagement_state ADD COLUMN recovery_attempts INTEGER NOT NULL DEFAULT 0;
)sql",
    R"sql(-- Migration 0010: publish-state columns
ALTER TABLE engagement_state ADD COLUMN publish_state TEXT;
ALTER TABLE engagement_state ADD COLUMN publish_recovery_attempts INTEGER NOT NULL DEFAULT 0;
)sql",
    R"sql(-- Migration 0011: manual decision flag on photos
ALTER TABLE photos ADD COLUMN manually_decided INTEGER NOT NULL DEFAULT 0;
)sql",
    R"sql(-- Migration 0012: retire the state reopened
UPDATE engagement_state SET state = 'collecting' WHERE state = 'reopened';
UPDATE engagement_state SET finalize_previous_state = 'collecting' WHERE finalize_previous_state = 'reopened';
)sql",
    R"sql(-- Migration 0013: hash of the bytes last published
ALTER TABLE photos ADD COLUMN published_source_sha256 TEXT;
)sql",
    R"sql(-- Migration 0014: drop finalize_previous_state
-- Must stay after 0012, which still writes the column.
ALTER TABLE engagement_state DROP COLUMN finalize_previous_state;
)sql",
};

namespace detail {
namespace {

// Shared by migrate, migrate_steps and refuse_newer_version, so every refusal of a newer manifest
// carries the same text.
ManifestError newer_version_error(uint32_t version) {
  return ManifestError::migration(fmt::format(
      "manifest user_version {} is newer than this app supports (LATEST_VERSION {}) — this app is older "
      "than the build that wrote this manifest; update the app or re-seed this manifest",
      version, LATEST_VERSION));
}

// The loop of migrate: one write transaction per migration, rolled back on any error.
std::expected<void, ManifestError> migrate_steps(Connection& connection) {
  // Each pass applies at most one migration. The loop ends when the version read under the lock
  // equals LATEST_VERSION, or on the first error. Starting at 12, pass one commits 13, pass two
  // commits 14, and pass three reads 14 and returns.
  while (true) {
    // BEGIN IMMEDIATE takes the write lock before the version is read, so two connections cannot
    // both apply the same entry. The Transaction destructor rolls back on every early return
    // below.
    auto transaction = Transaction::begin_write(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // Another connection, here or in another process, may have migrated meanwhile.
    auto version = read_user_version(connection);
    if (!version) return std::unexpected(std::move(version.error()));
    const uint32_t v = *version;
    // Another writer may have moved the file past this build since migrate's unlocked read.
    if (v > LATEST_VERSION) return std::unexpected(newer_version_error(v));
    if (v == LATEST_VERSION) {
      // Nothing was written; committing ends the transaction and releases the write lock.
      if (auto committed = transaction->commit(); !committed) return committed;
      log::debug(LOG_TARGET,
                 fmt::format("manifest already migrated to user_version={} by another connection", v));
      return {};
    }
    // Indexing is in range because v < LATEST_VERSION here. exec runs every statement in the
    // entry. If one fails, the destructor rolls back those already run, so the schema and version
    // both stay at v.
    if (auto applied = connection.exec(std::string(MIGRATIONS[v])); !applied) {
      return std::unexpected(migration_error(v, v, applied.error()));
    }
    // The bump shares the migration's transaction, so the new version is never visible without the
    // schema change.
    if (auto bumped = connection.exec(fmt::format("PRAGMA user_version = {};", v + 1)); !bumped) {
      // Keeps only the database error's text and rewraps it as a Migration error.
      return std::unexpected(ManifestError::migration(bumped.error().first));
    }
    if (auto committed = transaction->commit(); !committed) return committed;
    log::info(LOG_TARGET, fmt::format("manifest migrated to user_version={}", v + 1));
  }
}

}  // namespace

std::expected<uint32_t, ManifestError> read_user_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A step that finishes without producing a row is reported as an Sqlite error.
  if (!*row) return std::unexpected(ManifestError::sqlite("Query returned no rows"));
  auto value = RowReader(*statement).int64(0);
  if (!value) return std::unexpected(std::move(value.error()));
  // Rejects anything outside 0..4294967295, the range of uint32_t.
  if (*value < 0 || *value > int64_t{0xFFFFFFFF}) {
    return std::unexpected(ManifestError::migration(fmt::format("user_version {} is negative", *value)));
  }
  return static_cast<uint32_t>(*value);
}

// A single unlocked read with no transaction, so it takes no write lock.
std::expected<void, ManifestError> refuse_newer_version(Connection& connection) {
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > LATEST_VERSION) return std::unexpected(newer_version_error(*version));
  return {};
}

std::expected<void, ManifestError> enable_wal(Connection& connection) {
  auto statement = connection.prepare("PRAGMA journal_mode = WAL");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto done = statement->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Runs outside any transaction opened here. Failures are rewrapped as Migration errors carrying
// the database text.
std::expected<void, ManifestError> apply_base_schema(Connection& connection) {
  auto applied = connection.exec(std::string(SCHEMA_SQL));
  if (!applied) return std::unexpected(ManifestError::migration(applied.error().first));
  return {};
}

// The unlocked first read lets an up-to-date manifest open without taking the write lock.
// migrate_steps re-reads the version under the lock before changing anything.
std::expected<void, ManifestError> migrate(Connection& connection) {
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  log::debug(LOG_TARGET, fmt::format("manifest user_version on open: {}", *version));
  if (*version > LATEST_VERSION) return std::unexpected(newer_version_error(*version));
  if (*version == LATEST_VERSION) return {};
  return migrate_steps(connection);
}

// When called from migrate_steps, position and version are both the v that failed.
ManifestError migration_error(uint32_t position, uint32_t version, const ManifestError& database_error) {
  return ManifestError::migration(fmt::format(
      "migration {} (manifest at user_version {}, target {}): {} — on-disk schema is inconsistent with its "
      "version cursor; rebuild this manifest",
      position, version, LATEST_VERSION, database_error.first));
}

}  // namespace detail
}  // namespace lumivar::cache::manifest
