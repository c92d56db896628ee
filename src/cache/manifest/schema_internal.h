// The schema steps that Manifest::open runs on a connection under the verification lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cache/manifest/error.h"
#include "cache/manifest/sqlite_internal.h"

namespace lumivar::cache::manifest::detail {

// PRAGMA user_version. Errors: Sqlite; Migration "user_version {} is negative" outside 32 bits.
std::expected<uint32_t, ManifestError> read_user_version(Connection& connection);

// Fails with the "is newer than this app supports" Migration error when the database is past
// LATEST_VERSION; writes nothing.
std::expected<void, ManifestError> refuse_newer_version(Connection& connection);

// Journal mode WAL. Errors: Sqlite.
std::expected<void, ManifestError> enable_wal(Connection& connection);

// SCHEMA_SQL as one batch. Errors: Migration with the database error's text.
std::expected<void, ManifestError> apply_base_schema(Connection& connection);

// Brings the database to LATEST_VERSION, one IMMEDIATE transaction per migration together with
// its version bump. Errors: Sqlite, Migration.
std::expected<void, ManifestError> migrate(Connection& connection);

// The Migration error of migration `position` failing at `version`.
ManifestError migration_error(uint32_t position, uint32_t version, const ManifestError& database_error);

}  // namespace lumivar::cache::manifest::detail
