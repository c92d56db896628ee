// The file format of a manifest: the version-0 base schema (SCHEMA_SQL), applied on every full
// verification, and the append-only list of migrations that lead from version v to v + 1. The
// version cursor is SQLite's user_version header field. A shipped migration is never edited; a
// change of schema is a new entry at the end and a raise of LATEST_VERSION. docs/manifest-schema.md
// describes every version.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lumivar::cache::manifest {

inline constexpr uint32_t LATEST_VERSION = 14;

// The photos table with its first 22 columns and its four version-0 indexes, each created only
// if absent. It keeps the version-0 shape: a column added by a migration never goes here.
extern const std::string_view SCHEMA_SQL;

// Entry v moves a database from version v to v + 1.
extern const std::array<std::string_view, LATEST_VERSION> MIGRATIONS;

}  // namespace lumivar::cache::manifest
