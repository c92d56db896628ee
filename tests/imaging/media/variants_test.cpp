/*
 * Checks render_variants, which reads one source image and writes a preview and a thumbnail JPEG
 * named after a caller-given content hash, then returns their paths and pixel sizes. In the
 * expected sizes, the preview's long side is capped at 1600 without enlarging, and every thumbnail
 * here is 256 pixels tall. Both outputs are turned upright by EXIF orientation. Further tests
 * cover reuse of existing outputs, concurrent renders of one hash, alpha removal, refused hashes
 * and mismatched content, each accepted extension, and RAW files.
 */
#include "imaging/media/variants.h"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imaging/media/thumbnails.h"
#include "media_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;
using fixture::ImageShape;

// Both output folders derive from an "app" folder inside the temporary directory, so a walk of
// that one folder sees every file a render left.
struct Folders {
  lumivar::testing::TempDir dir;
  fs::path thumbnails() const { return thumbnails_dir(dir.path() / "app"); }
  fs::path previews() const { return previews_dir(dir.path() / "app"); }
};

// Index 0 is read as red and index 2 as blue. The size check makes a short pixel vector fail the
// test instead of indexing out of range.
bool is_reddish(const std::vector<int>& p) { return p.size() >= 3 && p[0] > 200 && p[2] < 60; }
bool is_bluish(const std::vector<int>& p) { return p.size() >= 3 && p[2] > 200 && p[0] < 60; }

TEST(Variants, PreviewAndThumbnailSizes) {
  struct Case {
    int width, height, orientation;
    ImageShape preview, thumbnail;
  };
  // Each row gives the stored width, height and orientation, then the expected preview and
  // thumbnail shapes. For example, 4000*1600/6000 = 1066.7 rounds to 1067, and 4000*256/6000 =
  // 170.7 rounds to 171. A 100x50 source keeps its preview size, but its thumbnail grows to
  // 512x256.
  const Case cases[] = {
      {6000, 4000, 0, {1600, 1067, 3}, {384, 256, 3}},
      {4000, 6000, 0, {1067, 1600, 3}, {171, 256, 3}},
      {6000, 4000, 6, {1067, 1600, 3}, {171, 256, 3}},  // a portrait photo by its EXIF orientation
      {1600, 900, 0, {1600, 900, 3}, {455, 256, 3}},
      {100, 50, 0, {100, 50, 3}, {512, 256, 3}},
      {1, 5000, 0, {1, 1600, 3}, {1, 256, 3}},
      // Sizes follow the full image even when an odd side leaves a partial block.
      {300, 3233, 0, {148, 1600, 3}, {24, 256, 3}},
  };
  Folders folders;
  std::set<std::string> hashes;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} orientation {}", c.width, c.height, c.orientation));
    const fs::path source = folders.dir / fmt::format("IMG_{}.JPG", i);
    lumivar::testing::write_file(source, fixture::make_jpeg(c.width, c.height, c.orientation));
    // Two hex digits of the case index followed by 62 zeros give each case a distinct 64-character
    // hash. Case 0 starts "00", so no case reuses another's files.
    const std::string hash = fmt::format("{:02x}{:062}", i, 0);
    hashes.insert(hash);
    ++i;
    auto result = render_variants(source, hash, folders.thumbnails(), folders.previews());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->preview_path, folders.previews() / hash.substr(0, 2) / (hash + ".jpg"));
    EXPECT_EQ(result->thumbnail_path, folders.thumbnails() / hash.substr(0, 2) / (hash + ".jpg"));
    EXPECT_EQ(fixture::image_shape(result->preview_path), c.preview);
    EXPECT_EQ(fixture::image_shape(result->thumbnail_path), c.thumbnail);
    EXPECT_EQ((ImageShape{int(result->preview_width), int(result->preview_height), 3}), c.preview);
    EXPECT_EQ((ImageShape{int(result->thumbnail_width), int(result->thumbnail_height), 3}),
              c.thumbnail);
    // Only the orientation-6 case is sampled. The points (533, 100) and (533, 1500) lie on the
    // middle column of the 1067-wide preview, near its top and its bottom.
    if (c.orientation == 6) {
      // Red was on the left of the stored image: turned upright it is on top.
      EXPECT_TRUE(is_reddish(fixture::pixel_at(result->preview_path, 533, 100)));
      EXPECT_TRUE(is_bluish(fixture::pixel_at(result->preview_path, 533, 1500)));
      EXPECT_TRUE(is_reddish(fixture::pixel_at(result->thumbnail_path, 85, 20)));
    }
  }
  // No temporary or cache-key file is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(folders.dir.path() / "app")) {
    if (entry.is_regular_file()) {
      // stem() drops only the final ".jpg", so any file whose name is not exactly a case hash plus
      // one extension fails here.
      EXPECT_TRUE(hashes.contains(entry.path().stem().string())) << entry.path();
    }
  }
}

TEST(Variants, SecondRenderKeepsFilesAndStaleKeyFileIsNeverReused) {
  Folders folders;
  const fs::path source = folders.dir / "IMG_1.jpg";
  lumivar::testing::write_file(source, fixture::make_jpeg(300, 200));
  // Sixty-four 'c's put both outputs under "cc", the same folder the stale key file is planted in.
  const std::string hash(64, 'c');
  // A leftover under the source's cache key, from older content of the same path.
  const fs::path key_file = folders.thumbnails() / "cc" / (thumbnail_cache_key(source) + ".jpg");
  lumivar::testing::write_file(key_file, fixture::make_jpeg(40, 20));

  auto first = render_variants(source, hash, folders.thumbnails(), folders.previews());
  ASSERT_TRUE(first) << first.error().message();
  // 384x256 is the 300x200 source scaled to height 256, not the planted 40x20 file.
  EXPECT_EQ(fixture::image_shape(first->thumbnail_path), (ImageShape{384, 256, 3}));
  EXPECT_FALSE(fs::exists(key_file));

  const auto preview_time = fs::last_write_time(first->preview_path);
  const auto thumbnail_time = fs::last_write_time(first->thumbnail_path);
  const std::string preview_bytes = lumivar::testing::read_file(first->preview_path);
  lumivar::testing::write_file(source,
                               fixture::make_jpeg(600, 200));  // same hash given: nothing changes
  auto second = render_variants(source, hash, folders.thumbnails(), folders.previews());
  ASSERT_TRUE(second) << second.error().message();
  // Unchanged times and bytes show that the second call keeps the existing outputs for this hash
  // rather than rendering the rewritten, wider source.
  EXPECT_EQ(fs::last_write_time(second->preview_path), preview_time);
  EXPECT_EQ(fs::last_write_time(second->thumbnail_path), thumbnail_time);
  EXPECT_EQ(lumivar::testing::read_file(second->preview_path), preview_bytes);
}

TEST(Variants, ConcurrentRendersOfOneContentEachSucceed) {
  Folders folders;
  // Four copies of one photo, each rendered twice at once (two ingests of the same card).
  std::vector<fs::path> sources;
  // i / 2 maps the eight slots onto copy0 to copy3, and only even slots write a file. Each copy
  // therefore exists before any thread starts.
  for (int i = 0; i < 8; ++i) {
    sources.push_back(folders.dir / fmt::format("copy{}.jpg", i / 2));
    if (i % 2 == 0) lumivar::testing::write_file(sources.back(), fixture::make_jpeg(800, 400));
  }
  const std::string hash(64, 'd');
  std::vector<std::expected<RenderedVariants, ImagingError>> results(sources.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sources.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = render_variants(sources[i], hash, folders.thumbnails(), folders.previews());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fixture::image_shape(results[0]->preview_path), (ImageShape{800, 400, 3}));
  EXPECT_EQ(fixture::image_shape(results[0]->thumbnail_path), (ImageShape{512, 256, 3}));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folders.dir.path() / "app"))
    files += entry.is_regular_file();
  // Eight renders of one hash must end as exactly one preview and one thumbnail.
  EXPECT_EQ(files, 2u);
}

TEST(Variants, AlphaIsDroppedAndMismatchedContentFails) {
  Folders folders;
  const fs::path png = folders.dir / "transparent.png";
  lumivar::testing::write_file(png, fixture::make_png_with_alpha(200, 100));
  auto result =
      render_variants(png, std::string(64, 'a'), folders.thumbnails(), folders.previews());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(fixture::image_shape(result->preview_path).bands, 3);
  // A 200x100 source gives a 512x256 thumbnail. The sampled middle pixel must keep a high second
  // channel and a low first channel.
  EXPECT_EQ(fixture::image_shape(result->thumbnail_path), (ImageShape{512, 256, 3}));
  const auto green = fixture::pixel_at(result->thumbnail_path, 100, 128);
  EXPECT_TRUE(green[1] > 200 && green[0] < 60) << green[0] << "," << green[1];

  const fs::path jpeg_named_png = folders.dir / "photo.png";
  lumivar::testing::write_file(jpeg_named_png, fixture::make_jpeg(20, 20));
  auto mismatch = render_variants(jpeg_named_png, std::string(64, 'b'), folders.thumbnails(),
                                  folders.previews());
  // The test expects failure when the extension and the content disagree.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ImagingErrorKind::ImageIo);

  const fs::path fresh = folders.dir / "fresh";
  // Only a content digest names the files: a short hash, or one that would lead elsewhere.
  for (const std::string& bad : {std::string("a"), "ab/../../" + std::string(55, 'a')}) {
    auto refused = render_variants(png, bad, fresh / "thumbnails", fresh / "previews");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "File I/O error: sha256 prefix unavailable");
    EXPECT_FALSE(fs::exists(fresh)) << bad;
  }
}

TEST(Variants, EveryImageExtensionDecodes) {
  Folders folders;
  int i = 0;
  for (const char* ext : {".jpeg", ".png", ".webp", ".tiff", ".tif", ".gif", ".bmp"}) {
    SCOPED_TRACE(ext);
    const fs::path source = folders.dir / (std::string("IMG_1") + ext);
    lumivar::testing::write_file(
        source, fixture::make_image_as(64, 32, ext == std::string(".jpeg") ? ".jpg" : ext));
    auto result = render_variants(source, fmt::format("{:02x}{:062}", i++, 1), folders.thumbnails(),
                                  folders.previews());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(fixture::image_shape(result->preview_path), (ImageShape{64, 32, 3}));
    EXPECT_EQ(fixture::image_shape(result->thumbnail_path), (ImageShape{512, 256, 3}));
    EXPECT_TRUE(is_reddish(fixture::pixel_at(result->preview_path, 8, 16)));
  }
}

TEST(Variants, RawFileVariantsComeFromItsEmbeddedPreview) {
  Folders folders;
  const fs::path raf = folders.dir / "DSCF0001.RAF";
  // The RAF wraps a 1620x1080 JPEG with orientation 6. The expected 1067x1600 preview
  // (1080*1600/1620 = 1066.7) and the red-on-top pixel show that size and orientation both come
  // from that embedded image.
  lumivar::testing::write_file(raf, fixture::build_raf(fixture::make_jpeg(1620, 1080, 6)));
  auto result =
      render_variants(raf, std::string(64, 'e'), folders.thumbnails(), folders.previews());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(fixture::image_shape(result->preview_path), (ImageShape{1067, 1600, 3}));
  EXPECT_EQ(fixture::image_shape(result->thumbnail_path), (ImageShape{171, 256, 3}));
  EXPECT_TRUE(is_reddish(fixture::pixel_at(result->preview_path, 533, 100)));
}

}  // namespace
}  // namespace lumivar::imaging::media
