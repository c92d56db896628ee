/*
 * Tests the per-file ingest steps. copy_and_hash writes a partial copy under a temporary name
 * inside the staging folder, and place() then gives it a final name without overwriting anything
 * already there. copy_ingest_one stages, renders and returns a PerFileResult holding either a
 * manifest NewPhoto row or an IngestFailure, falling back to a same-stem JPEG when a RAW cannot
 * render. reference_ingest_one leaves the source where it is and records its path. Each test
 * builds its own IngestDirs, so no test sees another's files.
 */
#include "imaging/ingest/per_file_ingest.h"

#include <gtest/gtest.h>

#include "../media/media_fixture.h"
#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "ingest_fixture.h"
#include "support/small_volume.h"
#include "support/test_environment.h"

namespace lumivar::imaging::ingest {
namespace {

// Lists only the top level and sorts the names, so comparisons do not depend on directory
// iteration order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Copies and places in one step, as copy ingest does around its render.
std::expected<StagedCopy, ImagingError> stage_copy(const std::filesystem::path& source,
                                                   const std::filesystem::path& staging_dir) {
  // On error there is no partial copy to place, so the error is passed on unchanged.
  auto partial = copy_and_hash(source, staging_dir);
  if (!partial) return std::unexpected(partial.error());
  return partial->place();
}

// A clash on a name is settled by the bytes: the same content reuses the staged file, and
// different content takes a suffixed name.
TEST(StageCopy, NeverOverwritesAStagedOriginal) {
  testing::TempDir dir;
  const auto staging = dir / "staging";
  std::filesystem::create_directories(staging);
  testing::write_file(dir / "cardA/IMG_0001.CR2", "first card");
  testing::write_file(dir / "cardB/IMG_0001.CR2", "second card");

  auto a = stage_copy(dir / "cardA/IMG_0001.CR2", staging);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->path, staging / "IMG_0001.CR2");
  EXPECT_EQ(a->sha256, *file_hash::sha256_file(dir / "cardA/IMG_0001.CR2"));

  // The same bytes again: the staged copy is reused, nothing new is written.
  auto again = stage_copy(dir / "cardA/IMG_0001.CR2", staging);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->path, a->path);

  // Different bytes under the same name get a free name; the first copy keeps its bytes.
  auto b = stage_copy(dir / "cardB/IMG_0001.CR2", staging);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->created);
  // The suffix goes between the stem and the extension, so "IMG_0001" + "-2" + ".CR2" gives the
  // name here.
  EXPECT_EQ(b->path, staging / "IMG_0001-2.CR2");
  EXPECT_EQ(testing::read_file(staging / "IMG_0001.CR2"), "first card");
  EXPECT_EQ(testing::read_file(staging / "IMG_0001-2.CR2"), "second card");
  // '-' (0x2D) sorts before '.' (0x2E), which is why the suffixed name comes first in the sorted
  // list.
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"IMG_0001-2.CR2", "IMG_0001.CR2"}));
}

TEST(StageCopy, ACopyHasNoStagingNameUntilPlacedAndLeavesNothingWhenDropped) {
  testing::TempDir dir;
  const auto staging = dir / "staging";
  std::filesystem::create_directories(staging);
  testing::write_file(dir / "card/IMG_0007.CR2", "raw bytes");
  {
    // The partial copy lives only inside this block, so leaving the block drops it.
    auto partial = copy_and_hash(dir / "card/IMG_0007.CR2", staging);
    ASSERT_TRUE(partial.has_value()) << partial.error().message();
    // The temporary name keeps the source extension, but the staging listing shows no other file
    // and no final name yet.
    EXPECT_EQ(partial->path().extension(), ".CR2");
    EXPECT_EQ(testing::read_file(partial->path()), "raw bytes");
    EXPECT_EQ(names_in(staging), (std::vector<std::string>{partial->path().filename().string()}));
  }
  // Dropping the unplaced copy deleted its temporary file.
  EXPECT_TRUE(names_in(staging).empty());

  auto partial = copy_and_hash(dir / "card/IMG_0007.CR2", staging);
  ASSERT_TRUE(partial.has_value());
  // Placing gives the copy the source's own file name.
  auto placed = partial->place();
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"IMG_0007.CR2"}));
}

TEST(StageCopy, AMissingSourceFailsAndLeavesNothing) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "staging");
  auto r = stage_copy(dir / "gone.jpg", dir / "staging");
  ASSERT_FALSE(r.has_value());
  // The message carries the operating system's error text and errno 2.
  EXPECT_EQ(r.error().message(), "File I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir / "staging").empty());
}

// A copy onto a staging volume that fills up part-way names a full disk and leaves no file.
TEST(StageCopy, AFullStagingVolumeIsReportedAsAFullDisk) {
  // The volume holds 64 KiB and the file is 200 KiB, so the copy must run out of space part-way.
  // The test is skipped when such a volume cannot be made, and it returns quietly when no path
  // comes back without a reason.
  const auto volume = testing::small_volume_for_test(64 * 1024);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  testing::TempDir dir;
  testing::write_file(dir / "card/IMG_0001.CR2", std::string(200 * 1024, 'c'));
  const auto failed = stage_copy(dir / "card/IMG_0001.CR2", *volume.path);
  ASSERT_FALSE(failed);
  // Errno 28 is reported as a full disk, not as a generic failure.
  EXPECT_EQ(failed.error().message(), "File I/O error: No space left on device (os error 28)");
  // The partially written copy is removed when the copy fails.
  EXPECT_TRUE(names_in(*volume.path).empty());
}

TEST(StageCopy, DoesNotFollowALinkPlantedAtTheName) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "staging");
  testing::write_file(dir / "card/a.jpg", "photo");
  testing::write_file(dir / "victim", "keep me");
  // A symlink now occupies the target name, so placing must treat that name as taken rather than
  // write through the link.
  std::filesystem::create_symlink(dir / "victim", dir / "staging/a.jpg");
  auto r = stage_copy(dir / "card/a.jpg", dir / "staging");
  ASSERT_TRUE(r.has_value());
  // The occupied name pushes the copy to the next free suffix, and the link's target keeps its
  // bytes.
  EXPECT_EQ(r->path, dir / "staging/a-2.jpg");
  EXPECT_EQ(testing::read_file(dir / "victim"), "keep me");
}

// Gives each test a fresh temporary folder and a run context whose folders already exist.
struct IngestDirs {
  testing::TempDir dir;
  // The context is built after the member before it, because members initialise in declaration
  // order, so the folder exists when its paths are formed.
  IngestRunContext context{"eng-1", dir / "staging/eng-1", dir / "app/thumbnails", dir / "app/previews", "cam-1"};
  IngestDirs() {
    std::filesystem::create_directories(context.staging_dir);
    std::filesystem::create_directories(context.thumbnails_dir);
    std::filesystem::create_directories(context.previews_dir);
  }
};

TEST(CopyIngestOne, StagesRendersAndBuildsTheRow) {
  IngestDirs d;
  testing::write_test_jpeg(d.dir / "card/DCIM/IMG_1.JPG", 64, 48, 1);
  // The result is a variant, and the failure's reason is printed only when the photo alternative
  // is missing.
  PerFileResult r = copy_ingest_one(d.dir / "card/DCIM/IMG_1.JPG", d.context);
  ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(r)) << std::get<IngestFailure>(r).reason;
  const auto& photo = std::get<cache::manifest::NewPhoto>(r);
  // The photo id is the SHA-256 of the staged source bytes.
  EXPECT_EQ(photo.id, *file_hash::sha256_file(d.dir / "card/DCIM/IMG_1.JPG"));
  EXPECT_EQ(photo.staging_path, (d.context.staging_dir / "IMG_1.JPG").string());
  EXPECT_TRUE(std::filesystem::exists(photo.preview_path));
  EXPECT_TRUE(std::filesystem::exists(photo.thumbnail_path));
  EXPECT_EQ(photo.camera_offset_id, "cam-1");
  EXPECT_EQ(photo.ingest_mode, cache::manifest::IngestMode::Copy);
  // The fixture JPEG carries no EXIF, so the capture time is the ingest time, written with a
  // +00:00 offset.
  EXPECT_TRUE(photo.capture_time.ends_with("+00:00")) << photo.capture_time;  // no EXIF: ingest time
}

// An unreadable RAW with a same-stem JPEG beside it yields a row for the JPEG, and its staged RAW
// copy is removed.
TEST(CopyIngestOne, AnUndecodableRawFallsBackToItsCameraJpeg) {
  IngestDirs d;
  testing::write_file(d.dir / "card/IMG_2.CR2", "not a raw file at all");
  testing::write_test_jpeg(d.dir / "card/IMG_2.JPG", 32, 32, 2);
  PerFileResult r = copy_ingest_one(d.dir / "card/IMG_2.CR2", d.context);
  ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(r)) << std::get<IngestFailure>(r).reason;
  EXPECT_EQ(std::get<cache::manifest::NewPhoto>(r).id, *file_hash::sha256_file(d.dir / "card/IMG_2.JPG"));
  EXPECT_EQ(names_in(d.context.staging_dir), (std::vector<std::string>{"IMG_2.JPG"}));  // the RAW copy is gone

  testing::write_file(d.dir / "card2/IMG_3.CR2", "also not a raw file");
  // With no JPEG beside it, the same kind of RAW fails with a decode reason and no error code.
  PerFileResult lone = copy_ingest_one(d.dir / "card2/IMG_3.CR2", d.context);
  ASSERT_TRUE(std::holds_alternative<IngestFailure>(lone));
  const auto& failure = std::get<IngestFailure>(lone);
  EXPECT_EQ(failure.filename, "IMG_3.CR2");
  EXPECT_TRUE(failure.reason.starts_with("variant render failed: RAW decode failed: ")) << failure.reason;
  EXPECT_FALSE(failure.code.has_value());
}

// The ORF failure names what failed and what helps on this system; a JPEG of the same name
// placed beside the ORF is then ingested in its place.
TEST(CopyIngestOne, AnOrfNothingRendersNamesItsRemedyAndAJpegBesideItIsTaken) {
  IngestDirs d;
  testing::write_file(d.dir / "card/P5140001.ORF", "neither a preview nor sensor data");
  PerFileResult lone = copy_ingest_one(d.dir / "card/P5140001.ORF", d.context);
  ASSERT_TRUE(std::holds_alternative<IngestFailure>(lone));
  const auto& failure = std::get<IngestFailure>(lone);
  EXPECT_EQ(
      failure.reason,
      "variant render failed: ORF has no full-size preview and LibRaw could not decode it; put a "
      "JPEG "
      "of the same name beside it (shoot RAW+JPEG) or convert it to DNG, then ingest it again");
  // Only this ORF case carries a code, which points the caller at the remedy in the reason.
  EXPECT_EQ(failure.code, lib::CommandErrorCode::RawExtensionRequired);
  EXPECT_TRUE(names_in(d.context.staging_dir).empty());

  // Once a JPEG twin exists, the same ORF call succeeds with the twin's hash.
  testing::write_test_jpeg(d.dir / "card/P5140001.JPG", 32, 32, 7);
  PerFileResult again = copy_ingest_one(d.dir / "card/P5140001.ORF", d.context);
  ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(again))
      << std::get<IngestFailure>(again).reason;
  EXPECT_EQ(std::get<cache::manifest::NewPhoto>(again).id,
            *file_hash::sha256_file(d.dir / "card/P5140001.JPG"));
}

TEST(CopyIngestOne, ARawWithDamagedSensorDataUsesItsEmbeddedPreviewElseItsCameraJpeg) {
  // Sensor data cut short, and sensor data the decoder reads to the end but flags as corrupt.
  const media::fixture::SensorRawOptions damages[] = {{.sensor_bytes_kept = 1000},
                                                      {.dng = false, .samples_out_of_range = true}};
  // Each damage kind runs in its own IngestDirs. IMG_5 carries an embedded 160 x 120 preview,
  // while IMG_6 carries none.
  for (const auto& damage : damages) {
    IngestDirs d;
    auto with_preview = damage;
    with_preview.preview_jpeg = media::fixture::make_jpeg(160, 120);
    testing::write_file(d.dir / "card/IMG_5.DNG", media::fixture::build_sensor_raw(64, 48, with_preview));
    testing::write_test_jpeg(d.dir / "card/IMG_5.JPG", 32, 32, 5);
    testing::write_file(d.dir / "card/IMG_6.DNG", media::fixture::build_sensor_raw(64, 48, damage));
    testing::write_test_jpeg(d.dir / "card/IMG_6.JPG", 32, 32, 6);

    PerFileResult raw = copy_ingest_one(d.dir / "card/IMG_5.DNG", d.context);
    ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(raw)) << std::get<IngestFailure>(raw).reason;
    const auto& raw_photo = std::get<cache::manifest::NewPhoto>(raw);
    EXPECT_EQ(raw_photo.id, *file_hash::sha256_file(d.dir / "card/IMG_5.DNG"));
    // The DNG itself is kept, and its preview has the embedded JPEG's size, not the twin's 32 x
    // 32.
    EXPECT_EQ(media::fixture::image_shape(raw_photo.preview_path), (media::fixture::ImageShape{160, 120, 3}));

    PerFileResult twin = copy_ingest_one(d.dir / "card/IMG_6.DNG", d.context);
    ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(twin)) << std::get<IngestFailure>(twin).reason;
    // Without an embedded preview the twin JPEG stands in, so its hash becomes the id.
    EXPECT_EQ(std::get<cache::manifest::NewPhoto>(twin).id, *file_hash::sha256_file(d.dir / "card/IMG_6.JPG"));
    // The result is one RAW staged as itself and one RAW replaced by its JPEG.
    EXPECT_EQ(names_in(d.context.staging_dir), (std::vector<std::string>{"IMG_5.DNG", "IMG_6.JPG"}));
  }
}

TEST(CopyIngestOne, StagesANameThatIsNotUtf8UnderItsValidFormSoTheStoredPathNamesTheFile) {
  IngestDirs d;
  // Two names whose invalid bytes differ but read alike once replaced.
  const std::filesystem::path first = d.dir / "card/IMG_\xff_1.JPG";
  const std::filesystem::path second = d.dir / "card/IMG_\xfe_1.JPG";
  testing::write_test_jpeg(first, 32, 32, 7);
  testing::write_test_jpeg(second, 32, 32, 8);
  std::vector<std::string> stored;
  for (const auto& source : {first, second}) {
    PerFileResult r = copy_ingest_one(source, d.context);
    ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(r)) << std::get<IngestFailure>(r).reason;
    const auto& photo = std::get<cache::manifest::NewPhoto>(r);
    // Hashing through the stored path proves that the path names a real file holding the source's
    // bytes.
    EXPECT_EQ(*file_hash::sha256_file(photo.staging_path), *file_hash::sha256_file(source));
    stored.push_back(photo.staging_path);
  }
  // U+FFFD replaces each invalid byte in the staged names.
  EXPECT_EQ(stored, (std::vector<std::string>{(d.context.staging_dir / "IMG_\uFFFD_1.JPG").string(),
                                              (d.context.staging_dir / "IMG_\uFFFD_1-2.JPG").string()}));
}

TEST(ReferenceIngestOne, RefusesAPathThatIsNotUtf8WithAReasonToRenameIt) {
  IngestDirs d;
  // Invalid bytes in the file name and in a folder name are both refused.
  for (const char* relative : {"library/bad\xff.jpg", "library/sub\xff/good.jpg"}) {
    const std::filesystem::path source = d.dir / relative;
    testing::write_test_jpeg(source, 32, 32, 9);
    PerFileResult r = reference_ingest_one(source, d.context);
    ASSERT_TRUE(std::holds_alternative<IngestFailure>(r)) << relative;
    const auto& failure = std::get<IngestFailure>(r);
    // The failure filename is the source's last component, which is valid text in the second case.
    EXPECT_EQ(failure.filename, commands::ipc_path::path_text(source.filename()));
    EXPECT_EQ(failure.reason, NON_UTF8_PATH_REASON);
    EXPECT_EQ(failure.code, lib::CommandErrorCode::FileSystem);
  }
  // A refused path produces no preview file.
  EXPECT_TRUE(std::filesystem::is_empty(d.context.previews_dir));
}

// Every file below `dir`, at any depth.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  // Only regular files are listed, at any depth, and the list is not sorted.
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

TEST(CopyIngestOne, ARawCutShortGivesWayToItsCameraJpegAndLeavesNoPreviewOfItsOwn) {
  // In each RAW the image data, as the container declares it, runs past the end of the file. In
  // the first rows the only embedded JPEG left is an 8 x 8 placeholder, as in an RW2 found on a
  // card: 20 MB of strip declared, 16 bytes left. The camera samples keep a few bytes of sensor
  // data with counts rewritten to match; a file cut short keeps the camera's count, which the test
  // gives back. The decoder renders Panasonic data and lossless DNG tiles read past the end without
  // a report (the last DNG has no embedded JPEG at all); the samples it fails on its own, and then
  // only the placeholder is left to be taken for a preview. In the last rows a full-size embedded
  // JPEG is intact (in the RW2 it lies before the sensor data, as cameras write it), which would
  // otherwise be taken first.
  const auto sample = [](const char* name) {
    // Reads a stored camera sample file by name.
    return testing::read_file(testing::camera_samples_dir() / name);
  };
  const std::string placeholder = media::fixture::make_jpeg(8, 8);
  const std::string full_size = media::fixture::make_jpeg(1600, 1067);
  const auto cut_sample = [&](const char* name, uint32_t data_at, uint32_t declared,
                              uint32_t preview_at, const std::string& jpeg) {
    return media::fixture::with_embedded_jpeg(
        media::fixture::with_declared_data_bytes(sample(name), data_at, declared), preview_at,
        jpeg);
  };
  const struct {
    const char* name;
    std::string bytes;
  } cut[] = {
      {"P1000001.RW2", media::fixture::build_rw2(3200, 2404, placeholder, 20'000'000, 16)},
      {"DSC_0001.NEF", cut_sample("Nikon.nef", 1376, 5'000'000, 1120, placeholder)},
      {"IMG_0001.CR2", cut_sample("CanonRaw.cr2", 8648, 8'000'000, 8680, placeholder)},
      {"IMG_0002.DNG", cut_sample("DNG.dng", 12494, 16'000'000, 12780, placeholder)},
      {"IMG_0003.DNG",
       media::fixture::build_sensor_raw(64, 48, {.sensor_bytes_kept = 16, .lossless_jpeg = true})},
      {"P1000002.RW2", media::fixture::build_rw2(3200, 2404, full_size, 20'000'000, 16)},
      {"DSC_0002.NEF", cut_sample("Nikon.nef", 1376, 5'000'000, 1120, full_size)},
      {"IMG_0004.DNG", cut_sample("DNG.dng", 12494, 16'000'000, 12780, full_size)},
  };
  for (const auto& c : cut) {
    // Labels any failure with the row name, since every row shares one test.
    SCOPED_TRACE(c.name);
    IngestDirs d;
    const auto raw = d.dir / "card" / c.name;
    // The twin is the same path with .JPG in place of the RAW extension.
    const auto twin = std::filesystem::path(raw).replace_extension(".JPG");
    testing::write_file(raw, c.bytes);
    testing::write_test_jpeg(twin, 48, 32, 7);

    PerFileResult r = copy_ingest_one(raw, d.context);
    // ADD_FAILURE with continue, instead of ASSERT, lets the remaining rows still run.
    if (!std::holds_alternative<cache::manifest::NewPhoto>(r)) {
      ADD_FAILURE() << std::get<IngestFailure>(r).reason;
      continue;
    }
    const auto& photo = std::get<cache::manifest::NewPhoto>(r);
    // In every row, whether the RAW kept a placeholder or a full-size JPEG, the twin wins.
    EXPECT_EQ(photo.id, *file_hash::sha256_file(twin));
    EXPECT_EQ(names_in(d.context.staging_dir),
              (std::vector<std::string>{twin.filename().string()}));
    // The only preview written is the row's own, so the RAW left no preview behind.
    EXPECT_EQ(files_under(d.context.previews_dir),
              (std::vector<std::filesystem::path>{photo.preview_path}));
    // 48 x 32 is the twin's size, not the 8 x 8 placeholder or the 1600 x 1067 embedded JPEG.
    EXPECT_EQ(media::fixture::image_shape(photo.preview_path),
              (media::fixture::ImageShape{48, 32, 3}));

    // Without its twin the RAW is a failure of its own, and still writes nothing.
    std::filesystem::remove(twin);
    // The staged twin from the first run stays, but this run no longer finds a JPEG beside the
    // RAW.
    PerFileResult lone = copy_ingest_one(raw, d.context);
    if (!std::holds_alternative<IngestFailure>(lone)) {
      ADD_FAILURE() << "the RAW was ingested";
      continue;
    }
    EXPECT_EQ(std::get<IngestFailure>(lone).filename, c.name);
    EXPECT_TRUE(std::get<IngestFailure>(lone).reason.starts_with(
        "variant render failed: RAW decode failed: no decodable preview in "))
        << std::get<IngestFailure>(lone).reason;
    // The counts stay at one, so the failed run added no preview and no staged file.
    EXPECT_EQ(files_under(d.context.previews_dir).size(), 1u);
    EXPECT_EQ(names_in(d.context.staging_dir).size(), 1u);
  }
}

TEST(ReferenceIngestOne, KeepsTheSourcePathAndWritesNothingBesideIt) {
  IngestDirs d;
  testing::write_test_jpeg(d.dir / "library/a.jpg", 40, 30, 3);
  PerFileResult r = reference_ingest_one(d.dir / "library/a.jpg", d.context);
  ASSERT_TRUE(std::holds_alternative<cache::manifest::NewPhoto>(r));
  const auto& photo = std::get<cache::manifest::NewPhoto>(r);
  // In reference mode the stored path is the source itself.
  EXPECT_EQ(photo.staging_path, (d.dir / "library/a.jpg").string());
  EXPECT_EQ(photo.ingest_mode, cache::manifest::IngestMode::Reference);
  EXPECT_EQ(names_in(d.dir / "library"), (std::vector<std::string>{"a.jpg"}));

  // A missing source fails first at hashing, and its reason carries that step's prefix.
  PerFileResult missing = reference_ingest_one(d.dir / "library/none.jpg", d.context);
  ASSERT_TRUE(std::holds_alternative<IngestFailure>(missing));
  EXPECT_EQ(std::get<IngestFailure>(missing).reason,
            "content hash failed: File I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumivar::imaging::ingest
