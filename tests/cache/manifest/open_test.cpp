// Location, open, verification, quarantine and the session helpers of the manifest store.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/manifest/app_data_dir.h"
#include "cache/manifest/manifest.h"
#include "cache/manifest/schema.h"
#include "cache/manifest/sqlite_internal.h"
#include "manifest_fixture.h"
#include "support/test_environment.h"

namespace lumivar::cache::manifest {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Runs the SQL and joins the columns of each row with "|". A prepare failure records a failure and
// returns no rows.
std::vector<std::string> query_rows(Manifest& manifest, const std::string& sql) {
  std::vector<std::string> rows;
  auto statement = manifest.connection_for_testing().prepare(sql);
  EXPECT_TRUE(statement.has_value());
  if (!statement) return rows;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < statement->column_count(); ++c) {
      if (c > 0) line += "|";
      // The storage class is checked first, so a NULL shows as "NULL" and stays distinct from
      // empty text.
      line += statement->storage_class(c) == detail::StorageClass::Null ? "NULL" : std::string(statement->column_text(c));
    }
    rows.push_back(line);
  }
  return rows;
}

// The fixed seed 42 gives the same bytes on every run, so before/after byte comparisons stay
// stable.
void write_random_bytes(const fs::path& path, size_t size) {
  std::mt19937 rng(42);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
  lumivar::testing::write_file(path, bytes);
}

// Runs the system sqlite3 binary with stderr merged into the output. The database path and the SQL
// sit inside single quotes, so neither may contain a quote.
std::string run_sqlite_shell(const fs::path& database, const std::string& sql) {
  const std::string command = fmt::format("/usr/bin/sqlite3 '{}' '{}' 2>&1", database.string(), sql);
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  // The fixed text makes the caller's comparison fail visibly.
  if (pipe == nullptr) return "popen failed";
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  ::pclose(pipe);
  return output;
}

TEST(ManifestOpen, NewManifestHasTheLatestSchemaInWalMode) {
  TempDir root;
  // create_session_manifest places the file at root/sessions/<id>/manifest.sqlite.
  auto manifest = create_session_manifest(root.path(), "eng-1");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  const fs::path path = root.path() / "sessions" / "eng-1" / "manifest.sqlite";
  ASSERT_TRUE(fs::exists(path));

  EXPECT_EQ(testing::query_int(*manifest, "PRAGMA user_version"), 14);
  // A new file is switched to WAL journaling.
  EXPECT_EQ(testing::query_text(*manifest, "PRAGMA journal_mode"), "wal");
  EXPECT_THAT(query_rows(*manifest, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("camera_offset_status", "engagement_state", "mobile_sessions_cache", "model_install",
                          "photos"));

  // name, declared type, NOT NULL, default, primary-key position
  const std::map<std::string, std::vector<std::string>> expected_columns = {
      {"photos",
       {"id|TEXT|0|NULL|1", "engagement_id|TEXT|1|NULL|0", "staging_path|TEXT|1|NULL|0",
        "thumbnail_path|TEXT|1|NULL|0", "preview_path|TEXT|1|NULL|0", "capture_time|TEXT|1|NULL|0",
        "camera_serial|TEXT|0|NULL|0", "exif_json|TEXT|1|NULL|0", "burst_index|INTEGER|0|NULL|0",
        "cluster_id|TEXT|0|NULL|0", "cull_score|REAL|0|NULL|0", "cull_decision|TEXT|1|'pending'|0",
        "status|TEXT|1|'ingested'|0", "edited_jpeg_path|TEXT|0|NULL|0", "export_filename|TEXT|0|NULL|0",
        "editor_rejected|INTEGER|0|NULL|0", "edited_thumbnail_path|TEXT|0|NULL|0",
        "edited_preview_path|TEXT|0|NULL|0", "uploaded_at|TEXT|0|NULL|0", "gallery_photo_id|TEXT|0|NULL|0",
        "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0", "bucket_student_id|TEXT|0|NULL|0",
        "bucket_confidence|TEXT|0|NULL|0", "xmp_rating|INTEGER|0|NULL|0", "face_signals_json|TEXT|0|NULL|0",
        "camera_offset_id|TEXT|0|NULL|0", "ingest_mode|TEXT|1|'copy'|0", "manually_decided|INTEGER|1|0|0",
        "published_source_sha256|TEXT|0|NULL|0"}},
      {"engagement_state",
       {"engagement_id|TEXT|0|NULL|1", "state|TEXT|1|'collecting'|0", "finalized_at|TEXT|0|NULL|0",
        "last_mobile_session_fetch_at|TEXT|0|NULL|0", "cull_outcome|TEXT|0|NULL|0",
        "cull_reviewed_at|TEXT|0|NULL|0", "gallery_id|TEXT|0|NULL|0", "created_at|TEXT|1|NULL|0",
        "updated_at|TEXT|1|NULL|0", "recovery_attempts|INTEGER|1|0|0", "publish_state|TEXT|0|NULL|0",
        "publish_recovery_attempts|INTEGER|1|0|0"}},
      {"mobile_sessions_cache",
       {"engagement_id|TEXT|1|NULL|1", "student_id|TEXT|1|NULL|2", "window_start|TEXT|1|NULL|3",
        "window_end|TEXT|1|NULL|0", "camera_serial|TEXT|0|NULL|0", "camera_offset_seconds|REAL|1|NULL|0",
        "fetched_at|TEXT|1|NULL|0", "camera_offset_id|TEXT|0|NULL|0"}},
      {"camera_offset_status",
       {"camera_offset_id|TEXT|1|NULL|1", "engagement_id|TEXT|1|NULL|2", "status|TEXT|1|'used'|0",
        "updated_at|TEXT|1|NULL|0"}},
      {"model_install",
       {"model_id|TEXT|0|NULL|1", "source|TEXT|1|NULL|0", "local_path|TEXT|0|NULL|0",
        "bytes_total|INTEGER|0|NULL|0", "bytes_downloaded|INTEGER|0|NULL|0", "status|TEXT|1|'pending'|0",
        "sha256|TEXT|0|NULL|0", "downloaded_at|TEXT|0|NULL|0", "failed_reason|TEXT|0|NULL|0",
        "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}},
  };
  for (const auto& [table, columns] : expected_columns) {
    EXPECT_THAT(query_rows(*manifest,
                           fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')",
                                       table)),
                ElementsAreArray(columns))
        << table;
  }

  // Maps each index name to its ordered list of columns.
  const std::map<std::string, std::vector<std::string>> expected_indexes = {
      {"idx_camera_offset_status_engagement", {"engagement_id"}},
      {"idx_photos_bucket", {"bucket_student_id"}},
      {"idx_photos_capture_time", {"capture_time"}},
      {"idx_photos_engagement", {"engagement_id"}},
      {"idx_photos_engagement_bucket", {"engagement_id", "bucket_student_id"}},
      {"idx_photos_export_filename", {"export_filename"}},
      {"idx_photos_status", {"status"}},
  };
  std::vector<std::string> index_names;
  // The map iterates in name order, which matches the ORDER BY name of the query.
  for (const auto& [name, columns] : expected_indexes) index_names.push_back(name);
  // NOT LIKE 'sqlite_%' leaves out the automatic indexes behind primary keys.
  EXPECT_THAT(query_rows(*manifest,
                         "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAreArray(index_names));
  for (const auto& [name, columns] : expected_indexes) {
    EXPECT_THAT(query_rows(*manifest, fmt::format("SELECT name FROM pragma_index_info('{}') ORDER BY seqno", name)),
                ElementsAreArray(columns))
        << name;
  }
  // Export filenames are indexed without regard to case.
  EXPECT_THAT(testing::query_text(*manifest, "SELECT sql FROM sqlite_master WHERE name = 'idx_photos_export_filename'"),
              ::testing::HasSubstr("COLLATE NOCASE"));

  // A manifest written here is sound for the stock command-line shell too.
  ASSERT_TRUE(manifest->insert_photo(testing::sample_photo("p1")).has_value());
  ASSERT_TRUE(manifest->ensure_engagement_state("eng-1").has_value());
  manifest = Manifest::open_in_memory();  // closes the file
  // integrity_check prints exactly "ok" for a sound database.
  EXPECT_EQ(run_sqlite_shell(path, "PRAGMA integrity_check;"), "ok\n");
}

TEST(ManifestOpen, InMemoryManifestIsAtTheLatestVersion) {
  Manifest manifest = testing::memory_manifest();
  // An in-memory manifest is also at version 14 and accepts writes.
  EXPECT_EQ(testing::query_int(manifest, "PRAGMA user_version"), 14);
  EXPECT_TRUE(manifest.insert_photo(testing::sample_photo("p1")).has_value());
}

// The read-only open reads a file as it finds it: nothing is created, migrated, written or moved
// aside, whatever the file holds.
TEST(ManifestOpen, ReadOnlyOpenLeavesTheFileAsItFindsIt) {
  TempDir root;
  const fs::path missing = root / "missing.sqlite";
  // A missing file fails to open and is not created.
  EXPECT_FALSE(Manifest::open_read_only(missing).has_value());
  EXPECT_FALSE(fs::exists(missing));

  const fs::path older = root / "older.sqlite";
  // Version 13 is one behind the latest, so a writable open would migrate it.
  testing::write_database_at_version(older, 13);
  testing::exec_on_file(
      older,
      "INSERT INTO photos (id, engagement_id, staging_path, thumbnail_path, preview_path, "
      "capture_time, exif_json, created_at, updated_at) VALUES "
      "('p1', 'eng-1', '/s/1.cr3', '/t/1.jpg', '/p/1.jpg', 't', '{}', 't', 't'), "
      "('p2', 'eng-2', '/s/2.cr3', '/t/2.jpg', '/p/2.jpg', 't', '{}', 't', 't')");
  const std::string older_bytes = lumivar::testing::read_file(older);
  {
    auto manifest = Manifest::open_read_only(older);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    // The listing returns the photos of both engagements, eng-1 and eng-2.
    auto paths = manifest->list_photo_file_paths();
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    std::vector<std::string> read;
    for (const PhotoFilePaths& photo : *paths) {
      read.push_back(fmt::format("{} {} {} {} {} {}", photo.id, photo.engagement_id,
                                 photo.staging_path, photo.thumbnail_path, photo.preview_path,
                                 photo.edited_jpeg_path.has_value()));
    }
    EXPECT_THAT(read, ::testing::UnorderedElementsAre("p1 eng-1 /s/1.cr3 /t/1.jpg /p/1.jpg false",
                                                      "p2 eng-2 /s/2.cr3 /t/2.jpg /p/2.jpg false"));
    // The insert is refused, and user_version stays at 13: nothing was migrated.
    EXPECT_FALSE(manifest->insert_photo(testing::sample_photo("p3")).has_value());
    EXPECT_EQ(testing::query_int(*manifest, "PRAGMA user_version"), 13);
  }
  // The bytes are identical after the handle is gone, and the file is not marked verified.
  EXPECT_EQ(lumivar::testing::read_file(older), older_bytes);
  EXPECT_FALSE(is_verified_manifest(older));

  const fs::path corrupt = root / "corrupt.sqlite";
  write_random_bytes(corrupt, 8192);
  const std::string corrupt_bytes = lumivar::testing::read_file(corrupt);
  {
    auto manifest = Manifest::open_read_only(corrupt);
    // Either the open or the listing may fail; what matters is that no read succeeds.
    EXPECT_FALSE(manifest.has_value() && manifest->list_photo_file_paths().has_value());
  }
  // The corrupt file stays where it was, with its bytes unchanged.
  EXPECT_EQ(lumivar::testing::read_file(corrupt), corrupt_bytes);
}

TEST(ManifestLocation, EngagementIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Up to 128 characters of letters, digits, '_' and '-' pass, and 129 fail. A dot, slash,
  // backslash, space, non-ASCII bytes, an embedded NUL or an empty id fail.
  const std::vector<Case> cases = {
      {"a", true},
      {"Eng_2025-spring", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a.b", false},
      {"../x", false},
      {"..", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  TempDir root;
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_engagement_id(c.id), c.valid) << c.id;
    auto dir = session_dir(root.path(), c.id);
    ASSERT_EQ(dir.has_value(), c.valid) << c.id;
    if (c.valid) {
      // A valid id maps directly to root/sessions/<id>.
      EXPECT_EQ(*dir, root.path() / "sessions" / c.id);
      continue;
    }
    EXPECT_EQ(dir.error().kind, ManifestErrorKind::InvalidEngagementId);
    EXPECT_EQ(dir.error().message(), "invalid engagement id: not a single path segment");
    // Every mode, including if_exists, refuses an invalid id before it looks for the file.
    for (auto mode : {SessionManifestMode<int>::if_exists(7), SessionManifestMode<int>::create(),
                      SessionManifestMode<int>::must_exist()}) {
      auto opened = open_session_manifest(root.path(), c.id, mode);
      ASSERT_FALSE(opened.has_value()) << c.id;
      EXPECT_EQ(opened.error().kind, ManifestErrorKind::InvalidEngagementId);
    }
  }
  // No case created the sessions directory.
  EXPECT_FALSE(fs::exists(root.path() / "sessions"));
}

// Only a content digest becomes part of a file name.
TEST(ManifestLocation, PhotoIdRule) {
  // 16 + 48 gives 64 lowercase hex digits.
  const std::string digest = "0123456789abcdef" + std::string(48, 'f');
  struct Case {
    std::string id;
    bool valid;
  };
  // Only exactly 64 lowercase hex digits pass. 63 or 65 digits fail, as do uppercase, a non-hex
  // 'g', path parts, an empty id and a NUL.
  const std::vector<Case> cases = {
      {digest, true},
      {std::string(64, '0'), true},
      {digest.substr(1), false},
      {digest + "0", false},
      {"0123456789ABCDEF" + std::string(48, 'f'), false},
      {std::string(63, 'a') + "g", false},
      {"../../staging/G1/c1", false},
      {std::string(61, 'a') + "/..", false},
      {"", false},
      {std::string(63, 'a') + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_photo_id(c.id), c.valid) << c.id;
    auto name = photo_file_name(c.id, ".jpg");
    ASSERT_EQ(name.has_value(), c.valid) << c.id;
    if (c.valid) {
      // A valid file name is the id followed by the extension.
      EXPECT_EQ(*name, c.id + ".jpg");
    } else {
      // The error uses the same wording as an invalid stored value.
      EXPECT_EQ(name.error().message(), "unknown id value in manifest: " + c.id);
    }
  }
}

TEST(ManifestLocation, SessionModesTreatAMissingFileAsAsked) {
  TempDir root;
  // if_exists on a missing file succeeds and holds the supplied fallback {1, 2} instead of a
  // manifest, creating nothing.
  auto missing = open_session_manifest(root.path(), "eng-1", SessionManifestMode<std::vector<int>>::if_exists({1, 2}));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->is_opened());
  EXPECT_THAT(missing->missing_value(), ElementsAre(1, 2));
  EXPECT_FALSE(fs::exists(root.path() / "sessions"));

  // must_exist turns the missing file into an error and creates nothing.
  auto must = open_session_manifest(root.path(), "eng-1", SessionManifestMode<int>::must_exist());
  ASSERT_FALSE(must.has_value());
  EXPECT_EQ(must.error().message(), "no session manifest for engagement eng-1");
  EXPECT_FALSE(fs::exists(root.path() / "sessions"));

  // create makes the file and brings it to the latest version.
  auto created = open_session_manifest(root.path(), "eng-1", SessionManifestMode<int>::create());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(created->is_opened());
  EXPECT_EQ(testing::query_int(created->manifest(), "PRAGMA user_version"), 14);

  // After the file is created, if_exists opens it and does not use its fallback 0.
  auto existing = open_session_manifest(root.path(), "eng-1", SessionManifestMode<int>::if_exists(0));
  ASSERT_TRUE(existing.has_value());
  EXPECT_TRUE(existing->is_opened());
}

TEST(ManifestOpen, CountsEveryHandleOfAPathAndReleasesThemInAnyOrder) {
  TempDir root;
  const fs::path path = root / "m.sqlite";
  {
    auto first = Manifest::open(path);
    auto second = Manifest::open(path);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Each open of the same path adds 1 to the count.
    EXPECT_EQ(open_manifests().count(path), 2u);
    // Another spelling of the same path is the same key.
    EXPECT_EQ(open_manifests().count(root.path() / "." / ".." / root.path().filename() / "m.sqlite"), 0u);
    // A doubled separator resolves to the same key, giving a count of 2.
    EXPECT_EQ(open_manifests().count(fs::path(root.path().string() + "//m.sqlite")), 2u);
    // Replacing the first handle drops the count to 1, which shows handles can be released in any
    // order.
    first = Manifest::open_in_memory();
    EXPECT_EQ(open_manifests().count(path), 1u);
  }
  // Once both handles are gone the count is 0, and the earlier successful open left the path
  // marked verified.
  EXPECT_EQ(open_manifests().count(path), 0u);
  EXPECT_TRUE(is_verified_manifest(path));
}

TEST(ManifestOpen, ThreadsOpeningANewManifestTogetherAllGetTheSameSchema) {
  TempDir root;
  const fs::path path = root / "m.sqlite";
  constexpr int THREADS = 8;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::optional<ManifestError>> errors(THREADS);
  {
    // The jthreads join when this scope ends, before the errors are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        auto manifest = Manifest::open(path);
        if (!manifest) {
          errors[t] = manifest.error();
          return;
        }
        auto inserted = manifest->insert_photo(testing::sample_photo(fmt::format("p{}", t)));
        if (!inserted) errors[t] = inserted.error();
      });
    }
  }
  // gtest builds the streamed message only on failure, so error->message() runs only when an error
  // was recorded.
  for (const auto& error : errors) EXPECT_FALSE(error.has_value()) << error->message();
  auto manifest = Manifest::open(path);
  ASSERT_TRUE(manifest.has_value());
  // All 8 inserts landed, so no thread ran against a half-built schema.
  EXPECT_EQ(manifest->list_by_engagement("eng-1")->size(), static_cast<size_t>(THREADS));
  EXPECT_EQ(testing::query_int(*manifest, "PRAGMA user_version"), 14);
}

TEST(ManifestOpen, RebuildsAVerifiedManifestWhoseFileWasDeleted) {
  TempDir root;
  const fs::path path = root / "m.sqlite";
  ASSERT_TRUE(Manifest::open(path).has_value());
  // The file and its sidecars are removed while the path is still recorded as verified, so the
  // reopen must build the schema again.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  auto reopened = Manifest::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(testing::query_int(*reopened, "PRAGMA user_version"), 14);
  EXPECT_TRUE(reopened->insert_photo(testing::sample_photo("p1")).has_value());
}

// Returns the file names sorted, so the comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ManifestQuarantine, MovesACorruptFileAsideAndStartsAfresh) {
  TempDir root;
  const fs::path dir = root.path() / "sessions" / "eng-1";
  const fs::path path = dir / "manifest.sqlite";
  write_random_bytes(path, 8192);
  const std::string corrupt_bytes = lumivar::testing::read_file(path);

  auto opened = Manifest::open(path);
  ASSERT_FALSE(opened.has_value());
  ASSERT_EQ(opened.error().kind, ManifestErrorKind::Corrupt) << opened.error().message();
  // The error carries the original path in first and the quarantine path in second.
  EXPECT_EQ(opened.error().first, path.string());
  const std::string quarantined = fs::path(opened.error().second).filename().string();
  // The quarantine name is the original name plus ".corrupt-", an 8-digit date, 'T', 9 digits and
  // 'Z'.
  EXPECT_THAT(quarantined, ::testing::MatchesRegex("manifest\\.sqlite\\.corrupt-[0-9]{8}T[0-9]{9}Z"));
  // Only the quarantined file is left in the directory.
  EXPECT_THAT(names_in(dir), ElementsAre(quarantined));
  EXPECT_EQ(lumivar::testing::read_file(dir / quarantined), corrupt_bytes);
  // The corrupt path is neither marked verified nor registered as open.
  EXPECT_FALSE(is_verified_manifest(path));
  EXPECT_EQ(open_manifests().count(path), 0u);

  // The next open starts a fresh manifest at version 14.
  auto fresh = Manifest::open(path);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(testing::query_int(*fresh, "PRAGMA user_version"), 14);
}

TEST(ManifestQuarantine, MovesTheSidecarsWithTheFile) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  lumivar::testing::write_file(path, "main");
  lumivar::testing::write_file(root / "manifest.sqlite-wal", "wal");
  // The main file and its -wal file are renamed under the same new stem.
  auto moved = quarantine_manifest(path);
  ASSERT_TRUE(moved.has_value());
  const std::string name = moved->filename().string();
  // No -shm file existed, and its absence does not stop the move.
  EXPECT_THAT(names_in(root.path()), ElementsAre(name, name + "-wal"));
  EXPECT_EQ(lumivar::testing::read_file(moved->string() + "-wal"), "wal");

  auto missing = quarantine_manifest(root / "absent.sqlite");
  ASSERT_FALSE(missing.has_value());
  // Quarantining a missing file is an Io error.
  EXPECT_EQ(missing.error().kind, ManifestErrorKind::Io);
}

TEST(ManifestQuarantine, LeavesACorruptFileInPlaceWhileAnotherHandleOfThisProcessHoldsIt) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  write_random_bytes(path, 4096);
  const std::string before = lumivar::testing::read_file(path);
  {
    // The guard registers an extra in-process handle for the path, so the open sees the file as in
    // use.
    OpenManifestGuard other = register_open_manifest(open_manifests(), path);
    auto opened = Manifest::open(path);
    ASSERT_FALSE(opened.has_value());
    // With the file in use, the open reports CorruptInUse instead of moving it.
    EXPECT_EQ(opened.error().kind, ManifestErrorKind::CorruptInUse);
    EXPECT_EQ(opened.error().message(),
              fmt::format("Manifest database at {} reported corruption while another connection has it open; left "
                          "in place until that connection closes",
                          path.string()));
    EXPECT_EQ(lumivar::testing::read_file(path), before);
    // The failed open left only the guard's count behind.
    EXPECT_EQ(open_manifests().count(path), 1u);
  }
  // Once the guard is gone, the same file is reported as Corrupt.
  auto opened = Manifest::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ManifestErrorKind::Corrupt);
}

TEST(ManifestQuarantine, LeavesACorruptFileInPlaceWhileAnotherProcessHasItOpen) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  write_random_bytes(path, 4096);
  // The child writes to ready once it has opened the file, and it waits on release until the
  // parent closes its end.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child.
    ::close(ready[0]);
    ::close(release[1]);
    // A read-only descriptor is enough to count as holding the file open.
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The status byte tells the parent whether the child's open worked.
    const char status = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char status = 0;
  // The parent checks nothing until the child has reported.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  // The child's descriptor is seen as the file being open in another process.
  EXPECT_TRUE(is_open_in_other_process(path));
  auto opened = Manifest::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ManifestErrorKind::CorruptInUse);
  // The file is left in place.
  EXPECT_TRUE(fs::exists(path));

  ::close(release[1]);
  // The child is reaped after it exits on end of file.
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ::close(ready[0]);

  // No other holder is left now.
  EXPECT_FALSE(is_open_in_other_process(path));
  auto after = Manifest::open(path);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, ManifestErrorKind::Corrupt);
  // This time the file was moved aside.
  EXPECT_FALSE(fs::exists(path));
}

// The stock shell holding an exclusive lock on a database until its input closes.
class LockingShell {
 public:
  // Spawns sqlite3 with its stdin and stdout on pipes, sends BEGIN EXCLUSIVE and a marker select,
  // and blocks until the marker arrives, so the lock is held before the constructor returns.
  explicit LockingShell(const fs::path& database) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe ends as fds 0 and 1 and closes the parent's ends, so closing the
    // parent's input gives it end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string db = database.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/usr/bin/sqlite3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    const std::string script = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
    EXPECT_EQ(::write(input_, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    std::string seen;
    char c = 0;
    while (seen.find("locked") == std::string::npos && ::read(output_, &c, 1) == 1) seen += c;
    EXPECT_NE(seen.find("locked"), std::string::npos);
  }
  // Closing the input makes the shell reach end of file and exit, which ends its transaction; the
  // child is then reaped.
  ~LockingShell() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
  }
  // Copies are deleted because two objects would close the same fds and wait on the same child.
  LockingShell(const LockingShell&) = delete;
  LockingShell& operator=(const LockingShell&) = delete;

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
};

TEST(ManifestQuarantine, ABusyDatabaseIsAnErrorNotCorruption) {
  TempDir root;
  const fs::path path = root / "manifest.sqlite";
  testing::write_database_at_version(path, 14);
  const std::string before = lumivar::testing::read_file(path);
  {
    LockingShell shell(path);
    auto opened = Manifest::open(path);
    ASSERT_FALSE(opened.has_value());
    // A database locked by another process gives a Sqlite error with code 5, and the file is
    // neither changed nor moved aside.
    EXPECT_EQ(opened.error().kind, ManifestErrorKind::Sqlite);
    EXPECT_EQ(opened.error().sqlite_code, 5);  // SQLITE_BUSY
    EXPECT_EQ(lumivar::testing::read_file(path), before);
    EXPECT_FALSE(is_verified_manifest(path));
  }
  // Once the shell has exited, the open succeeds and marks the path verified.
  auto opened = Manifest::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(is_verified_manifest(path));
}

TEST(ManifestLocation, ListsOnlyEngagementsWithAManifest) {
  TempDir root;
  // A missing sessions directory gives an empty list.
  EXPECT_TRUE(list_session_engagement_ids(root.path() / "sessions").empty());
  const fs::path sessions = root.path() / "sessions";
  // These directories have manifest files, but only "good-1" has a valid id.
  for (const char* name : {"good-1", "a.b", "caf\xc3\xa9", "bad\xff"}) {
    lumivar::testing::write_file(sessions / name / "manifest.sqlite", "");
  }
  // A directory with no manifest and a plain file are both skipped.
  fs::create_directories(sessions / "no-manifest");
  lumivar::testing::write_file(sessions / "good_2" / "manifest.sqlite", "");
  lumivar::testing::write_file(sessions / "plain-file", "");
  auto ids = list_session_engagement_ids(sessions);
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("good-1", "good_2"));
}

TEST(AppDataDir, FollowsXdgDataHomeElseTheHomeFolder) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // A copy is kept because a later setenv may invalidate the pointer returned by getenv.
  const std::string saved = saved_xdg != nullptr ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(*app_data_dir(), fs::path("/data/home/com.lumivar.photographer.qa"));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(*app_data_dir(), fs::path(std::getenv("HOME")) / ".local/share/com.lumivar.photographer.qa");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*app_data_dir(), fs::path(std::getenv("HOME")) / ".local/share/com.lumivar.photographer.qa");
  // The variable is restored only if it was set; otherwise the unsetenv above already left it as
  // it was.
  if (saved_xdg != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumivar::cache::manifest
