// The test-set tools as built programs: catalog_maker builds a test set from a labelled folder,
// sample_loader seeds it into an engagement that the library opens, pick_rewinder clears a cull.
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "imaging/finalize/corpus_engagement.h"
#include "support/run_program.h"
#include "support/small_volume.h"
#include "support/test_environment.h"
#include "support/test_jpeg.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::ProgramResult;
using lumivar::testing::TempDir;
using lumivar::testing::write_jpeg_with_capture_time;

// Forwards to the shared helper, which runs the named built tool with these arguments and collects
// its exit code, stdout and stderr.
ProgramResult run(const std::string& name, std::vector<std::string> args) {
  return lumivar::testing::run_console_tool(name, std::move(args));
}

// A labelled export: kid folders b, a10 and a2 (numbered a10, a2, b), a hidden folder, a plain
// file, a folder of PNGs only, keepers in both spellings and two photos of one second.
class TestSetToolsTest : public ::testing::Test {
 protected:
  // Kid folders are numbered in byte order of their names, so "a10" sorts before "a2" and becomes
  // kid_01, a2 becomes kid_02 and b becomes kid_03, as the expected manifest below shows. The same
  // expectations show which names count as keepers: IMG_1-KEEP.JPG and IMG_2_keep.jpeg get
  // keep_flag 1, while IMG_4keep.jpg and IMG_3-keep.edited.jpg get 0.
  TestSetToolsTest() {
    const auto jpeg = [&](const std::string& relative, int seed, const char* time) {
      write_jpeg_with_capture_time(source_ / relative, seed, std::string(time));
    };
    // IMG_0010 and IMG_0009 share the second 10:00:05, and IMG_1-KEEP is written last but taken
    // earlier. The expected order (IMG_1-KEEP, IMG_0009, IMG_0010) shows photos within a kid
    // ordered by capture time, with ties broken by file name.
    jpeg("b/IMG_0010.jpg", 1, "2024:05:14 10:00:05");
    jpeg("b/IMG_0009.jpg", 2, "2024:05:14 10:00:05");
    jpeg("b/IMG_1-KEEP.JPG", 3, "2024:05:14 10:00:01");
    jpeg("a10/IMG_2_keep.jpeg", 4, "2024:05:14 09:00:00");
    jpeg("a10/IMG_4keep.jpg", 5, "2024:05:14 09:00:01");
    jpeg("a2/IMG_3-keep.edited.jpg", 6, "2024:05:14 08:00:00");
    // The hidden folder holds a valid dated JPEG, yet no kid or row comes from it in the expected
    // output.
    jpeg(".thumbs/IMG_9.jpg", 7, "2024:05:14 08:00:00");
    // "pngs" has no JPEG, so it yields no kid. The groups file still names it without the "not in
    // --source" refusal, so a folder that exists counts as present even when it holds no photos.
    lumivar::testing::write_file(source_ / "pngs" / "x.png", "not a jpeg");
    lumivar::testing::write_file(source_ / "notes.txt", "plain file");
    // CRLF endings and a blank line are accepted. Folder b gets 1 to 2 faces and sibling group
    // sib-7. Folders not listed (a10, a2) come out with 1,1 and an empty sibling group.
    lumivar::testing::write_file(groups_, "folder,subject_count_min,subject_count_max,sibling_group_id\r\n"
                                          "b,1,2,sib-7\r\n"
                                          "\r\n"
                                          "pngs,1,1,\r\n");
  }

  // catalog_maker refuses an --out that already exists, so each test gets one successful build
  // into out_.
  ProgramResult make_corpus() {
    return run("catalog_maker", {"--source", source_.string(), "--out", out_.string(), "--groups", groups_.string()});
  }

  TempDir dir_;
  // Nothing under dir_ exists until a write makes it. out_ is created only by catalog_maker, and
  // app_ only by a tool that seeds or opens a manifest.
  fs::path source_ = dir_ / "export";
  fs::path out_ = dir_ / "corpus";
  fs::path groups_ = dir_ / "groups.csv";
  fs::path app_ = dir_ / "app";
};

// EXIF "2024:05:14 09:00:00" becomes "2024-05-14T09:00:00Z". photo_idx restarts at 1 for each kid.
// New names are photo_NNN.jpg with "-keep" added only for keepers, so IMG_2_keep.jpeg becomes
// photo_001-keep.jpg.
TEST_F(TestSetToolsTest, CatalogMakerWritesTheTestSet) {
  const auto made = make_corpus();
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(lumivar::testing::read_file(out_ / "manifest.csv"),
            "original_filename,new_path,kid_id,photo_idx,keep_flag,capture_time,subject_count_min,"
            "subject_count_max,sibling_group_id\n"
            "IMG_2_keep.jpeg,kid_01/photo_001-keep.jpg,kid_01,1,1,2024-05-14T09:00:00Z,1,1,\n"
            "IMG_4keep.jpg,kid_01/photo_002.jpg,kid_01,2,0,2024-05-14T09:00:01Z,1,1,\n"
            "IMG_3-keep.edited.jpg,kid_02/photo_001.jpg,kid_02,1,0,2024-05-14T08:00:00Z,1,1,\n"
            "IMG_1-KEEP.JPG,kid_03/photo_001-keep.jpg,kid_03,1,1,2024-05-14T10:00:01Z,1,2,sib-7\n"
            "IMG_0009.jpg,kid_03/photo_002.jpg,kid_03,2,0,2024-05-14T10:00:05Z,1,2,sib-7\n"
            "IMG_0010.jpg,kid_03/photo_003.jpg,kid_03,3,0,2024-05-14T10:00:05Z,1,2,sib-7\n");
  // Faces are shown as min–max from the groups file, and the sibling group is shown only for kids
  // that have one.
  EXPECT_EQ(made.out, "\u2713 wrote 6 photo(s) to " + out_.string() +
                          "\n"
                          "  kid_01  \u2190 a10  2 photo(s), 1 keeper(s), faces 1\u20131\n"
                          "  kid_02  \u2190 a2  1 photo(s), 0 keeper(s), faces 1\u20131\n"
                          "  kid_03  \u2190 b  3 photo(s), 1 keeper(s), faces 1\u20132, sibling group sib-7\n"
                          "  next: point --corpus-dir / SMOKE_CORPUS_DIR at " +
                          out_.string() + ", then regenerate baselines\n");
  // Copies are byte for byte.
  EXPECT_EQ(lumivar::testing::read_file(out_ / "kid_03" / "photo_001-keep.jpg"),
            lumivar::testing::read_file(source_ / "b" / "IMG_1-KEEP.JPG"));

  // A second run never touches the first test set.
  const auto again = make_corpus();
  // The refusal exits 1 and leaves the first test set as written.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "catalog_maker: " + out_.string() +
                           " already exists; pick a new --out (this tool never overwrites a corpus)\n");
}

TEST_F(TestSetToolsTest, CatalogMakerRefusesBeforeWritingAnything) {
  // Each case pairs arguments with the message expected after the "catalog_maker: " prefix.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A JPEG with no capture time at all.
  write_jpeg_with_capture_time(dir_ / "undated" / "kid" / "a.jpg", 1, std::nullopt);
  // The file name itself holds a comma, which the manifest.csv row could not hold unquoted.
  write_jpeg_with_capture_time(dir_ / "comma" / "kid" / "a,b.jpg", 1, "2024:05:14 10:00:00");
  lumivar::testing::write_file(dir_ / "bad-groups.csv", "folder,subject_count_min,subject_count_max,sibling_group_id\nb,2,1,\n");
  lumivar::testing::write_file(dir_ / "twice.csv", "folder,subject_count_min,subject_count_max,sibling_group_id\nb,1,1,\n\nb,1,1,\n");
  lumivar::testing::write_file(dir_ / "absent.csv", "folder,subject_count_min,subject_count_max,sibling_group_id\nzz,1,1,\n");
  const std::string src = source_.string();
  const std::string out = out_.string();
  // Arguments are read left to right and take the next token as their value: in {"--source",
  // "--out", "x"}, "--out" becomes the source and "x" is unknown. A trailing "--out" with no value
  // reads as missing. "--bogus" before "-h" is refused, while the help case below puts "-h" first
  // and gets help. The last case's folder is never created.
  const Case cases[] = {
      {{}, "--source is required (see --help)"},
      {{"--source", "--out", "x"}, "unknown argument: x"},
      {{"--source", src, "--out"}, "--out is required (see --help)"},
      {{"--bogus", "-h"}, "unknown argument: --bogus"},
      {{"--source", src, "--out", out, "--groups", (dir_ / "bad-groups.csv").string()},
       "--groups line 2: need 1 <= subject_count_min <= subject_count_max"},
      {{"--source", src, "--out", out, "--groups", (dir_ / "twice.csv").string()}, "--groups line 4: folder b listed twice"},
      {{"--source", src, "--out", out, "--groups", (dir_ / "absent.csv").string()},
       "--groups names folder zz, which is not in --source"},
      {{"--source", (dir_ / "undated").string(), "--out", out},
       (dir_ / "undated" / "kid" / "a.jpg").string() + " has no EXIF DateTimeOriginal; export with metadata included"},
      {{"--source", (dir_ / "comma").string(), "--out", out},
       (dir_ / "comma" / "kid" / "a,b.jpg").string() + " has a comma in its name; rename it and re-run"},
      {{"--source", (dir_ / "empty-export").string(), "--out", out},
       "read --source (" + (dir_ / "empty-export").string() + "): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto result = run("catalog_maker", c.args);
    EXPECT_EQ(result.exit_code, 1) << c.err;
    EXPECT_EQ(result.err, "catalog_maker: " + c.err + "\n");
    // Every refusal happens before out_ is created.
    EXPECT_FALSE(fs::exists(out_)) << c.err;
  }
  // Help appears as soon as "-h" is reached, so the later "--bogus" is not refused and the exit
  // code is 0.
  const auto help = run("catalog_maker", {"--source", src, "-h", "--bogus"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("catalog_maker \u2014 build a benchmark corpus + manifest.csv from a Lightroom export\n\nUsage:\n"));
  EXPECT_TRUE(help.out.ends_with("    [--groups <csv>]   # folder,subject_count_min,subject_count_max,sibling_group_id\n"));
}

TEST_F(TestSetToolsTest, SampleLoaderSeedsAnEngagementThatTheLibraryOpensAndPickRewinderResetsIt) {
  ASSERT_EQ(make_corpus().exit_code, 0);
  // sample_loader writes to this engagement when no --engagement-id is given, so the stale
  // manifest is placed where it will seed.
  const std::string engagement(imaging::finalize::CORPUS_ENGAGEMENT_ID);
  const fs::path manifest_file = app_ / "sessions" / engagement / "manifest.sqlite";

  // A stale manifest with its write-ahead log, as a killed program leaves it: nothing of it may be
  // replayed into the seeded one.
  fs::create_directories(manifest_file.parent_path());
  {
    // The inner scope closes this connection at the brace, after the files were copied while it
    // was still open.
    auto stale = cache::manifest::Manifest::open(manifest_file);
    ASSERT_TRUE(stale.has_value());
    ASSERT_TRUE(stale->ensure_engagement_state(engagement).has_value());
    cache::manifest::NewPhoto photo;
    photo.id = "stale-photo";
    photo.engagement_id = engagement;
    photo.capture_time = "2020-01-01T00:00:00Z";
    photo.exif_json = "{}";
    ASSERT_TRUE(stale->insert_photo(photo).has_value());
    // Copying the database, -wal and -shm while the connection is open captures the
    // uncommitted-to-main-file state. Renaming the copies back after the close puts that state on
    // disk again.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::copy_file(manifest_file.string() + suffix, manifest_file.string() + suffix + ".copy");
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::rename(manifest_file.string() + suffix + ".copy", manifest_file.string() + suffix);
  }

  // Appends a keeper row at 07:00 whose file was never written. sample_loader must warn, skip the
  // photo and still count the row.
  lumivar::testing::write_file(out_ / "manifest.csv",
                               lumivar::testing::read_file(out_ / "manifest.csv") +
                                   "gone.jpg,kid_02/photo_009.jpg,kid_02,9,1,2024-05-14T07:00:00Z,1,1,\n");
  const auto seeded = run("sample_loader", {"--corpus-dir", out_.string(), "--app-data-dir", app_.string()});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  EXPECT_EQ(seeded.err, "  ! seed: missing corpus file (skipping row): " + (out_ / "kid_02/photo_009.jpg").string() + "\n");
  EXPECT_TRUE(seeded.out.starts_with("sample_loader:\n  app-data-dir : " + app_.string() + "\n"));
  // 7 photos are the six copied plus the appended row, across 3 kids.
  EXPECT_NE(seeded.out.find("  photos       : 7\n  kids         : 3\n"), std::string::npos) << seeded.out;
  // 6 inserted = 7 rows − 1 skipped. The 3 keep-flagged rows are the two original keepers plus the
  // appended row.
  EXPECT_TRUE(seeded.out.ends_with("sample_loader: done\n  photos inserted   : 6\n  high-confidence   : 6\n"
                                   "  skipped (missing) : 1\n"
                                   "  keep-flagged input: 3 (informational \u2014 cull decides)\n"
                                   "  manifest          : " +
                                   manifest_file.string() + "\n"))
      << seeded.out;

  {
    auto manifest = cache::manifest::Manifest::open(manifest_file);
    ASSERT_TRUE(manifest.has_value());
    auto photos = manifest->list_by_engagement(engagement);
    ASSERT_TRUE(photos.has_value());
    ASSERT_EQ(photos->size(), 6u);
    for (const auto& photo : *photos) {
      EXPECT_NE(photo.id, "stale-photo");
      EXPECT_EQ(photo.bucket_confidence, cache::manifest::BucketConfidence::High);
      // Each kid gets a student id with this prefix, differing only in the final digit.
      EXPECT_TRUE(photo.bucket_student_id->starts_with("c0421000-0000-4000-8000-00000000000")) << *photo.bucket_student_id;
      EXPECT_TRUE(fs::exists(photo.staging_path));
      EXPECT_TRUE(fs::exists(photo.thumbnail_path));
      EXPECT_TRUE(fs::exists(photo.preview_path));
    }
    // One window per kid. Windows are listed by student then start, so [1] is kid_02, whose
    // earliest row is the missing 07:00 file rather than its 08:00 photo.
    auto windows = manifest->list_mobile_sessions(engagement);
    ASSERT_TRUE(windows.has_value());
    ASSERT_EQ(windows->size(), 3u);
    EXPECT_EQ((*windows)[1].window_start, "2024-05-14T07:00:00Z");  // a missing file's row still counts

    // A cull ran and the engagement is being finalized.
    ASSERT_TRUE(manifest
                    ->write_bucket_cull_results({{(*photos)[0].id, 3.0, cache::manifest::CullDecision::Kept, 5, std::nullopt}},
                                                {{(*photos)[0].id, 1}})
                    .has_value());
    ASSERT_TRUE(manifest->set_engagement_state(engagement, cache::manifest::EngagementStateKind::Finalizing, std::nullopt).has_value());
  }
  // With no --engagement-id, pick_rewinder reaches the manifest that sample_loader seeded without
  // one.
  const auto reset = run("pick_rewinder", {"--app-data-dir", app_.string()});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out, "\u2713 reset 6 photo(s) for engagement " + engagement +
                           " \u2014 state=collecting, cull_outcome=NULL\n  manifest: " + manifest_file.string() +
                           "\n  next: open the desktop app, navigate to the engagement, hit Finalize\n");
  auto manifest = cache::manifest::Manifest::open(manifest_file);
  ASSERT_TRUE(manifest.has_value());
  const auto photos = manifest->list_by_engagement(engagement);
  ASSERT_TRUE(photos.has_value());
  EXPECT_EQ(photos->size(), 6U);
  // The reset clears verdicts and burst indexes on every photo but keeps the High bucket
  // assignment.
  for (const auto& photo : *photos) {
    EXPECT_EQ(photo.cull_decision, cache::manifest::CullDecision::Pending);
    EXPECT_FALSE(photo.burst_index.has_value());
    EXPECT_EQ(photo.bucket_confidence, cache::manifest::BucketConfidence::High);
  }
  EXPECT_EQ((*manifest->get_engagement_state(engagement))->state, cache::manifest::EngagementStateKind::Collecting);
}

// Copies onto a volume that fills up part-way name a full disk and leave no truncated file.
TEST_F(TestSetToolsTest, CopiesOntoAFullVolumeReportAFullDisk) {
  // A 64 KiB volume. The test is skipped with a reason when one can't be made, and returns quietly
  // when no path came back.
  const auto volume = lumivar::testing::small_volume_for_test(64 * 1024);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  // The first photo copied is larger than the volume.
  const fs::path large = source_ / "a10" / "IMG_2_keep.jpeg";
  // 200 KiB of zeros after the JPEG makes this file larger than the whole volume.
  lumivar::testing::write_file(large,
                               lumivar::testing::read_file(large) + std::string(200 * 1024, '\0'));
  // The corpus is first built on the normal disk, so sample_loader has a source to copy from.
  ASSERT_EQ(make_corpus().exit_code, 0);

  const fs::path corpus_copy = *volume.path / "corpus";
  const fs::path copied = corpus_copy / "kid_01" / "photo_001-keep.jpg";
  const fs::path staged = *volume.path / "staging" / "kid_01" / "photo_001-keep.jpg";
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string err;
    fs::path destination;
  };
  // The two tools word the copy differently: catalog_maker uses "→" and sample_loader uses "->".
  const Case cases[] = {
      {"catalog_maker",
       {"--source", source_.string(), "--out", corpus_copy.string(), "--groups", groups_.string()},
       "copy " + large.string() + " \u2192 " + copied.string(),
       copied},
      {"sample_loader",
       {"--corpus-dir", out_.string(), "--app-data-dir", app_.string(), "--staging-root",
        (*volume.path / "staging").string()},
       "copy " + (out_ / "kid_01" / "photo_001-keep.jpg").string() + " -> " + staged.string(),
       staged},
  };
  for (const auto& c : cases) {
    // Each tool starts on an empty volume.
    for (const auto& entry : fs::directory_iterator(*volume.path)) fs::remove_all(entry.path());
    const auto result = run(c.tool, c.args);
    EXPECT_EQ(result.exit_code, 1) << c.tool;
    EXPECT_EQ(result.err, c.tool + ": " + c.err + ": No space left on device (os error 28)\n");
    // The partly written destination is removed, not left truncated.
    EXPECT_FALSE(fs::exists(c.destination)) << c.tool;
  }
}

TEST_F(TestSetToolsTest, SampleLoaderAndPickRewinderRefusals) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string app = app_.string();
  // A repeated flag takes its last value, so the trailing "--corpus-dir" with nothing after it
  // reads as missing. "abc" fails UUID parsing, and "a b" is a valid id string but not one path
  // segment.
  const Case cases[] = {
      {"sample_loader", {"--app-data-dir", app}, "--corpus-dir is required"},
      {"sample_loader", {"--corpus-dir", "x", "--app-data-dir", app, "--corpus-dir"}, "--corpus-dir is required"},
      {"sample_loader", {"--corpus-dir", "x", "--app-data-dir", app, "--engagement-id", "abc"},
       "args.engagement_id is not a valid UUID (abc): invalid length: expected 32 hexadecimal digits, optionally in "
       "8-4-4-4-12 groups, found 3 characters"},
      {"sample_loader", {"--corpus-dir", "x", "--bogus"}, "unknown argument: --bogus"},
      {"pick_rewinder", {"--app-data-dir", app, "--engagement-id", "a b"},
       "invalid engagement id: invalid engagement id: not a single path segment"},
      {"pick_rewinder", {"--app-data-dir", app, "--engagement-id", "eng-1"},
       "manifest not found at " + app + "/sessions/eng-1/manifest.sqlite \u2014 run `sample_loader` (or "
       "`bootstrap-local.sh`) first"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.tool, c.args);
    EXPECT_EQ(result.exit_code, 1) << c.err;
    EXPECT_EQ(result.err, c.tool + ": " + c.err + "\n");
  }
  // Every refusal above exits before the app data directory is created.
  EXPECT_FALSE(fs::exists(app_));  // no refusal created anything

  // A braced id is a UUID but no single path segment of a folder name.
  ASSERT_EQ(make_corpus().exit_code, 0);
  // The braced form parses as a UUID but fails the single-path-segment check used for the session
  // folder name.
  const auto braced = run("sample_loader", {"--corpus-dir", out_.string(), "--app-data-dir", app, "--engagement-id",
                                            "{c0420002-0000-4000-8000-000000000002}"});
  EXPECT_EQ(braced.err, "sample_loader: invalid engagement id: invalid engagement id: not a single path segment\n");

  for (const std::string name : {"sample_loader", "pick_rewinder"}) {
    const auto help = run(name, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Both tools document the same default app data directory and the same default engagement id.
    EXPECT_NE(help.out.find("# default: platform user data dir + com.lumivar.photographer.qa\n"), std::string::npos);
    EXPECT_NE(help.out.find("# default: c0420002-0000-4000-8000-000000000002\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumivar::tools
