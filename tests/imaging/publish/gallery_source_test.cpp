#include "imaging/publish/gallery_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../media/media_fixture.h"
#include "support/captured_log.h"
#include "support/small_volume.h"
#include "support/test_environment.h"

namespace lumivar::imaging::publish {
namespace {

namespace fs = std::filesystem;
using cache::manifest::PhotoRow;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;
namespace fixture = media::fixture;

// A content digest, as ingest gives photo ids.
const std::string PHOTO_ID = "0123abcd" + std::string(56, '0');

PhotoRow photo_staged_as(const std::string& staging_path, std::optional<std::string> edited = std::nullopt) {
  PhotoRow row;
  row.id = PHOTO_ID;
  row.staging_path = staging_path;
  row.edited_jpeg_path = std::move(edited);
  return row;
}

TEST(GallerySource, UploadFileNameDerivesFromTheStagingFileAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/cards/IMG_0042.JPG", "IMG_0042.JPG"},
      {"/cards/IMG_7.JPEG", "IMG_7.JPEG"},
      {"/cards/IMG_7.jPeG", "IMG_7.jPeG"},
      {"/cards/IMG_0042.CR3", "IMG_0042.jpg"},
      {"/cards/a.b.NEF", "a.b.jpg"},
      {"/cards/NOEXT", "NOEXT.jpg"},
      {"/cards/.hidden", ".hidden.jpg"},
      {"/cards/IMG_3.CR3/", "IMG_3.jpg"},
      {"/cards/IMG_4.jpg/.", "IMG_4.jpg"},
      {"/cards/\xff\xfe.CR3", "\xef\xbf\xbd\xef\xbf\xbd.jpg"},
      {"", PHOTO_ID + ".jpg"},
      {"/", PHOTO_ID + ".jpg"},
      {"/cards/..", PHOTO_ID + ".jpg"},
  };
  for (const auto& [staging, expected] : cases) {
    EXPECT_EQ(gallery_upload_filename(photo_staged_as(staging)), expected) << staging;
  }
  // An edited JPEG does not rename the upload.
  EXPECT_EQ(gallery_upload_filename(photo_staged_as("/cards/IMG_7.CR3", "/edited/IMG_7-edit.jpeg")), "IMG_7.jpg");
}

TEST(GallerySource, SourceFolderFollowsTheEngagementIdRule) {
  EXPECT_EQ(gallery_source_dir("/data", "eng_1-A").value(), fs::path("/data/gallery-src/eng_1-A"));
  for (const std::string& bad : {std::string(), std::string(129, 'e'), std::string("a/b"), std::string("a.b"),
                                std::string(".."), std::string("a b")}) {
    auto dir = gallery_source_dir("/data", bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().message(), "invalid engagement id: not a single path segment");
  }
  EXPECT_TRUE(gallery_source_dir("/data", std::string(128, 'e')));
}

TEST(GallerySource, EditedAndCameraJpegsAreUploadedAsStoredWithoutAnyCheck) {
  TempDir dir;
  const fs::path sources = dir / "gallery-src" / "eng";
  // Even when a rendering exists and the edited file is missing.
  write_file(sources / (PHOTO_ID + ".jpg"), "rendered");
  EXPECT_EQ(resolve_gallery_source(photo_staged_as("/cards/IMG_7.CR3", "/gone/edit.jpg"), sources).value(),
            fs::path("/gone/edit.jpg"));
  EXPECT_EQ(resolve_gallery_source(photo_staged_as("/cards/IMG_7.JPEG"), sources).value(),
            fs::path("/cards/IMG_7.JPEG"));
}

TEST(GallerySource, RawIsRenderedOnceToPreviewSizeAndReusedAfterwards) {
  TempDir dir;
  const fs::path raf = dir / "IMG_7.RAF";
  write_file(raf, fixture::build_raf(fixture::make_jpeg(1200, 800)));
  const fs::path sources = dir / "gallery-src" / "eng";

  lumivar::testing::CapturedLog log;
  auto first = resolve_gallery_source(photo_staged_as(raf.string()), sources);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, sources / (PHOTO_ID + ".jpg"));
  EXPECT_EQ(fixture::image_shape(first->string()), (fixture::ImageShape{1200, 800, 3}));
  const auto lines = log.messages("imaging::gallery_publish");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "rendering RAW gallery source JPEG for photo " + PHOTO_ID + " from " + raf.string());
  EXPECT_EQ(lines[1], fmt::format("gallery source JPEG rendered: {} bytes at {}", fs::file_size(*first),
                                  first->string()));
  // Only the rendering is in the folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(sources), fs::directory_iterator()), 1);

  // A changed RAW is not rendered again.
  const std::string rendered = lumivar::testing::read_file(*first);
  write_file(raf, fixture::build_raf(fixture::make_jpeg(300, 200)));
  EXPECT_EQ(resolve_gallery_source(photo_staged_as(raf.string()), sources).value(), *first);
  EXPECT_EQ(log.messages("imaging::gallery_publish").size(), 2u);
  EXPECT_EQ(lumivar::testing::read_file(*first), rendered);

  // A large preview is scaled to 1600 on its long side.
  const fs::path big = dir / "BIG.RAF";
  write_file(big, fixture::build_raf(fixture::make_jpeg(4800, 3200)));
  PhotoRow big_photo = photo_staged_as(big.string());
  big_photo.id = std::string(64, 'b');
  auto scaled = resolve_gallery_source(big_photo, sources);
  ASSERT_TRUE(scaled) << scaled.error().message();
  EXPECT_EQ(fixture::image_shape(scaled->string()), (fixture::ImageShape{1600, 1067, 3}));
}

TEST(GallerySource, UndecodableRawLeavesNoFile) {
  TempDir dir;
  write_file(dir / "bad.CR3", "not a raw file");
  const fs::path sources = dir / "gallery-src" / "eng";
  auto missing = resolve_gallery_source(photo_staged_as((dir / "missing.CR3").string()), sources);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ImagingErrorKind::FileIo);
  auto broken = resolve_gallery_source(photo_staged_as((dir / "bad.CR3").string()), sources);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ImagingErrorKind::RawDecode);
  EXPECT_TRUE(fs::is_empty(sources));
}

// The rendered source is named by the photo id: an id that is not a content digest is refused
// before anything is created or rendered.
TEST(GallerySource, RawOfAPhotoWhoseIdIsNotADigestIsRefused) {
  TempDir dir;
  const fs::path raf = dir / "IMG_7.RAF";
  write_file(raf, fixture::build_raf(fixture::make_jpeg(120, 80)));
  const fs::path sources = dir / "gallery-src" / "eng";
  PhotoRow photo = photo_staged_as(raf.string());
  photo.id = "../../outside";
  auto refused = resolve_gallery_source(photo, sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown id value in manifest: ../../outside");
  EXPECT_FALSE(fs::exists(dir / "outside.jpg"));
  EXPECT_FALSE(fs::exists(dir / "gallery-src"));
}

// A render killed between writing its bytes and moving them into place (the helper pauses there
// and the test sends SIGKILL) leaves no file at the target, so the next call renders afresh and
// removes the dead render's temporary file; a live writer's temporary file stays.
TEST(GallerySource, RenderKilledMidWayLeavesNothingThatIsReused) {
  TempDir dir;
  const fs::path raf = dir / "IMG_8.RAF";
  write_file(raf, fixture::build_raf(fixture::make_jpeg(900, 600)));
  const fs::path sources = dir / "gallery-src" / "eng";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(LUMIVAR_RENDER_CRASH_HELPER, LUMIVAR_RENDER_CRASH_HELPER, raf.c_str(), sources.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string reported;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') reported.push_back(c);
  ::close(out[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The helper died holding a complete temporary file; the target was never created.
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(fs::exists(reported)) << reported;
  EXPECT_GT(fs::file_size(reported), 0u);
  const fs::path target = sources / (PHOTO_ID + ".jpg");
  EXPECT_FALSE(fs::exists(target));

  const fs::path live_writer = sources / fmt::format("{}.jpg.{}-7.tmp", PHOTO_ID, ::getppid());
  write_file(live_writer, "abc");

  lumivar::testing::CapturedLog log;
  auto again = resolve_gallery_source(photo_staged_as(raf.string()), sources);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, target);
  EXPECT_FALSE(fs::exists(reported)) << reported;
  EXPECT_TRUE(fs::exists(live_writer));
  EXPECT_EQ(log.messages("imaging::gallery_publish").size(), 2u);  // rendered, not reused
  EXPECT_EQ(fixture::image_shape(target.string()), (fixture::ImageShape{900, 600, 3}));
}

// A rendering onto a volume that fills up part-way names a full disk and leaves no file.
TEST(GallerySource, FullVolumeIsReportedAsAFullDisk) {
  const auto volume = lumivar::testing::small_volume_for_test(4096);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  TempDir dir;
  const fs::path raf = dir / "IMG_7.RAF";
  write_file(raf, fixture::build_raf(fixture::make_jpeg(1200, 800)));
  const fs::path sources = *volume.path / "gallery-src" / "eng";
  const auto failed = resolve_gallery_source(photo_staged_as(raf.string()), sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "File I/O error: No space left on device (os error 28)");
  EXPECT_TRUE(fs::is_empty(sources));
}

}  // namespace
}  // namespace lumivar::imaging::publish
