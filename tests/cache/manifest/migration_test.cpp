// Migration of manifests written by older builds, and refusal of newer ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "cache/manifest/schema.h"
#include "cache/manifest/sqlite_internal.h"
#include "manifest_fixture.h"
#include "support/test_environment.h"

namespace lumivar::cache::manifest {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::TempDir;

int64_t user_version_of(const fs::path& path) {
  auto connection = detail::Connection::open(path.string());
  EXPECT_TRUE(connection.has_value());
  auto statement = connection->prepare("PRAGMA user_version");
  EXPECT_TRUE(statement.has_value());
  // value_or(false) treats a step error the same as a missing row.
  EXPECT_TRUE(statement->step().value_or(false));
  return statement->column_int64(0);
}

// The file is stamped version 3 but already has a column that migration 3 adds, so the migration
// fails on it.
TEST(ManifestMigration, ASchemaAheadOfItsVersionFailsAtThatMigrationAndStaysThere) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  testing::write_database_at_version(path, 3);
  testing::exec_on_file(path, "ALTER TABLE photos ADD COLUMN camera_offset_id TEXT;");

  auto opened = Manifest::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ManifestErrorKind::Migration);
  // The message names the migration index, the stored version, the target 14 and the SQLite error.
  EXPECT_EQ(opened.error().message(),
            "Manifest migration failed: migration 3 (manifest at user_version 3, target 14): duplicate column name: "
            "camera_offset_id — on-disk schema is inconsistent with its version cursor; rebuild this manifest");
  // The failed open leaves user_version at 3, and the path is neither marked verified nor
  // registered as open.
  EXPECT_EQ(user_version_of(path), 3);
  EXPECT_FALSE(is_verified_manifest(path));
  EXPECT_EQ(open_manifests().count(path), 0u);
}

TEST(ManifestMigration, RetiresReopenedAndDropsTheOldColumnsOnTheWayToTheLatestVersion) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  testing::write_database_at_version(path, 11);
  // At version 11 the table still has finalize_previous_state, and 'reopened' is still a stored
  // state.
  testing::exec_on_file(path,
                        "INSERT INTO engagement_state (engagement_id, state, finalize_previous_state, created_at, "
                        "updated_at) VALUES ('e1', 'reopened', 'reopened', 't', 't'), "
                        "('e2', 'finalized', 'finalizing', 't', 't');");

  auto opened = Manifest::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The open migrates the file from 11 to 14.
  EXPECT_EQ(testing::query_int(*opened, "PRAGMA user_version"), 14);
  auto e1 = opened->get_engagement_state("e1");
  ASSERT_TRUE(e1.has_value() && e1->has_value()) << (e1 ? "no row" : e1.error().message());
  // Rows in 'reopened' become Collecting, while a finalized row keeps its state.
  EXPECT_EQ((*e1)->state, EngagementStateKind::Collecting);
  EXPECT_EQ((*opened->get_engagement_state("e2"))->state, EngagementStateKind::Finalized);
  // A count of 0 shows both retired columns were dropped.
  EXPECT_EQ(testing::query_int(*opened, "SELECT count(*) FROM pragma_table_info('engagement_state') WHERE name IN "
                                        "('finalize_previous_state', 'scoring_profile_toml')"),
            0);
}

TEST(ManifestMigration, OldPhotoRowsTakeTheDefaultsOfLaterColumns) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  // A photo written at version 4 has none of the columns added later.
  testing::write_database_at_version(path, 4);
  testing::exec_on_file(path,
                        "INSERT INTO photos (id, engagement_id, staging_path, thumbnail_path, preview_path, "
                        "capture_time, exif_json, created_at, updated_at) VALUES ('p1', 'e1', 's', 't', 'p', "
                        "'2024-01-01T00:00:00Z', '{}', 'c', 'u');");

  auto opened = Manifest::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto photo = opened->get_photo("p1");
  ASSERT_TRUE(photo.has_value() && photo->has_value());
  // The later columns take their defaults: ingest_mode is copy, manually_decided is 0, and the
  // hash and offset are NULL.
  EXPECT_EQ((*photo)->ingest_mode, IngestMode::Copy);
  EXPECT_FALSE((*photo)->manually_decided);
  EXPECT_FALSE((*photo)->published_source_sha256.has_value());
  EXPECT_FALSE((*photo)->camera_offset_id.has_value());
}

TEST(ManifestMigration, RefusesAManifestFromANewerBuildWithoutWritingToIt) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  testing::write_database_at_version(path, 14);
  // Adds a table and stamps version 15, one above the supported 14.
  testing::exec_on_file(path, "CREATE TABLE newer_feature (x TEXT); PRAGMA user_version = 15;");
  const std::string before = lumivar::testing::read_file(path);
  ASSERT_FALSE(before.empty());

  // The open is tried twice, which shows the refusal repeats and the first try left nothing
  // behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = Manifest::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ManifestErrorKind::Migration);
    EXPECT_EQ(opened.error().message(),
              "Manifest migration failed: manifest user_version 15 is newer than this app supports (LATEST_VERSION "
              "14) — this app is older than the build that wrote this manifest; update the app or re-seed this "
              "manifest");
  }
  // The bytes are unchanged and no WAL sidecar appeared, so the refused open wrote nothing.
  EXPECT_EQ(lumivar::testing::read_file(path), before);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace lumivar::cache::manifest
