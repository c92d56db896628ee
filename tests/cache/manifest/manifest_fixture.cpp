/*
 * Shared helpers for the manifest tests: sample photo records, an in-memory manifest, a database
 * file built at an older schema version, raw SQL runs against a file or a manifest's own
 * connection, and single-value queries. Failures are reported through gtest macros rather than
 * returned, so these helpers must be called from inside a test body. An ASSERT in a void helper
 * returns only from the helper, so the calling test keeps running and its own checks then report
 * the gap. The query helpers return "" or -1 when there is no row, so the caller's comparison
 * fails visibly.
 */
#include "manifest_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache/manifest/schema.h"
#include "cache/manifest/sqlite_internal.h"

namespace lumivar::cache::manifest::testing {

// Every path is derived from the id, so distinct ids give distinct paths; for example id "a" gives
// /staging/a.cr3, /thumbnails/a.jpg and /previews/a.jpg.
NewPhoto sample_photo(std::string_view id, std::string_view engagement_id, std::string_view capture_time) {
  NewPhoto photo;
  photo.id = std::string(id);
  photo.engagement_id = std::string(engagement_id);
  photo.staging_path = fmt::format("/staging/{}.cr3", id);
  photo.thumbnail_path = fmt::format("/thumbnails/{}.jpg", id);
  photo.preview_path = fmt::format("/previews/{}.jpg", id);
  photo.capture_time = std::string(capture_time);
  photo.exif_json = "{}";
  return photo;
}

Manifest memory_manifest() {
  auto manifest = Manifest::open_in_memory();
  // The open error is recorded as a non-fatal failure that carries its message.
  if (!manifest) ADD_FAILURE() << manifest.error().message();
  return std::move(*manifest);
}

// Runs the base schema, then applies MIGRATIONS[0] up to MIGRATIONS[version-1] in order, and only
// then stamps user_version. For example, version 3 applies the first three migrations and stamps
// 3. A version above the migration count applies all of them and still stamps the requested
// number.
void write_database_at_version(const std::filesystem::path& path, uint32_t version) {
  // The parent is created first, so a path under a fresh temporary directory can be opened.
  std::filesystem::create_directories(path.parent_path());
  auto connection = detail::Connection::open(path.string());
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(connection->exec(std::string(SCHEMA_SQL)).has_value());
  for (uint32_t v = 0; v < version && v < MIGRATIONS.size(); ++v) {
    auto applied = connection->exec(std::string(MIGRATIONS[v]));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }
  // The stamp comes last, so a migration that fails its assert returns early and leaves
  // user_version unset.
  ASSERT_TRUE(connection->exec(fmt::format("PRAGMA user_version = {};", version)).has_value());
}

// Opens its own connection to the file, apart from any Manifest handle, so the SQL reaches the
// disk as another client would write it.
void exec_on_file(const std::filesystem::path& path, const std::string& sql) {
  auto connection = detail::Connection::open(path.string());
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto done = connection->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

void exec_on(Manifest& manifest, const std::string& sql) {
  // Goes through the manifest's own connection; for an in-memory manifest this is the only way to
  // reach its data.
  auto done = manifest.connection_for_testing().exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Prepares the statement, steps it once and reads only column 0 of the first row.
std::string query_text(Manifest& manifest, const std::string& sql) {
  auto statement = manifest.connection_for_testing().prepare(sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().message();
    return {};
  }
  auto row = statement->step();
  // A step error and an empty result are treated the same and both give "".
  if (!row || !*row) return {};
  return std::string(statement->column_text(0));
}

// Returns -1 on a prepare error or when there is no row, so a check against a count or a version
// fails instead of passing on zero.
int64_t query_int(Manifest& manifest, const std::string& sql) {
  auto statement = manifest.connection_for_testing().prepare(sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().message();
    return -1;
  }
  auto row = statement->step();
  if (!row || !*row) return -1;
  return statement->column_int64(0);
}

}  // namespace lumivar::cache::manifest::testing
