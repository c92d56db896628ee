/*
 * Tests decode_raw_preview against TIFF-structured RAW files built here or by the fixture
 * builders, plus fit_preview_image and split_candidates_by_long_side. Each test writes its bytes
 * to a temporary folder, decodes them by path and checks the resulting size, bands, pixels or
 * exact error text. Together the tests pin down the preview order: the smallest preview at least
 * 1600 pixels long first, larger ones next, and a small embedded JPEG only when nothing else
 * renders. They also pin down refusals: ORF files, JPEGs under 100 pixels long, and files whose
 * declared sensor data runs past the end.
 */
#include "imaging/media/raw_decode.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_fixture.h"
#include "support/captured_log.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;
using fixture::TiffBuilder;

// A TIFF-structured RAW file: IFD0 carries the orientation and a small JPEG; its SubIFDs carry
// JPEG-compressed YCbCr previews.
std::string build_tiff_raw(uint16_t orientation, const std::string& small,
                           const std::vector<std::string>& large) {
  // TiffBuilder returns offsets as it appends, so each JPEG blob comes before the IFD that points
  // at it, and IFD0 is written last and handed to finish().
  TiffBuilder t;
  const uint32_t small_at = t.blob(small);
  std::vector<uint32_t> subs;
  for (const std::string& jpeg : large) {
    const uint32_t at = t.blob(jpeg);
    // Tags 259 = 7 (JPEG compression), 262 = 6 (YCbCr), then StripOffsets and StripByteCounts for
    // the blob just appended.
    subs.push_back(t.ifd({{259, 3, 1, 7},
                          {262, 3, 1, 6},
                          {273, 4, 1, at},
                          {279, 4, 1, static_cast<uint32_t>(jpeg.size())}}));
  }
  std::vector<TiffBuilder::Entry> entries = {{274, 3, 1, orientation},
                                             {513, 4, 1, small_at},
                                             {514, 4, 1, static_cast<uint32_t>(small.size())}};
  // One SubIFD offset fits inline in the 330 entry; several need a LONG array stored as a blob,
  // with the entry pointing at it; with no large previews the entry is left out.
  if (subs.size() == 1) entries.push_back({330, 4, 1, subs[0]});
  if (subs.size() > 1) {
    std::string list;
    for (uint32_t sub : subs) list += fixture::le32(sub);
    entries.push_back({330, 4, static_cast<uint32_t>(subs.size()), t.blob(list)});
  }
  return t.finish(t.ifd(entries));
}

// Turns an image into a (width, height) pair so EXPECT_EQ can compare and print both at once.
std::pair<uint32_t, uint32_t> size_of(const DecodedImage& image) {
  return {image.width(), image.height()};
}

TEST(RawDecode, TakesTheSmallestFullSizePreviewFirst) {
  lumivar::testing::TempDir dir;
  const std::string wide = fixture::make_jpeg(2400, 1500);
  const std::string medium = fixture::make_jpeg(1620, 1080);
  const std::string tiny = fixture::make_jpeg(160, 120);
  lumivar::testing::write_file(dir / "a.NEF", build_tiff_raw(1, tiny, {wide, medium}));
  auto image = decode_raw_preview(dir / "a.NEF");
  ASSERT_TRUE(image) << image.error().message();
  // Of the previews at least 1600 long, 1620 x 1080 is the smaller; fitted to a long side of 1600
  // it becomes 1600 x 1067 (1080 * 1600 / 1620 is about 1066.7).
  EXPECT_EQ(size_of(*image), (std::pair<uint32_t, uint32_t>{1600, 1067}));
  EXPECT_EQ(image->bands(), 3u);

  // When the medium preview does not decode, the larger one is used before anything else.
  const std::string broken = medium.substr(0, medium.size() / 2);
  // The medium preview is cut to half its bytes, so only the 2400 x 1500 one is left, fitted to
  // 1600 x 1000.
  lumivar::testing::write_file(dir / "b.NEF", build_tiff_raw(1, tiny, {wide, broken}));
  auto fallback = decode_raw_preview(dir / "b.NEF");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(size_of(*fallback), (std::pair<uint32_t, uint32_t>{1600, 1000}));

  // Orientation 6 turns the landscape preview upright; red (left) ends on top.
  lumivar::testing::write_file(dir / "c.NEF", build_tiff_raw(6, tiny, {medium}));
  auto turned = decode_raw_preview(dir / "c.NEF");
  ASSERT_TRUE(turned) << turned.error().message();
  EXPECT_EQ(size_of(*turned), (std::pair<uint32_t, uint32_t>{1067, 1600}));
  const std::vector<uint8_t> pixels = turned->pixels();
  // Offsets into the RGB buffer are (row * 1067 + column) * 3; column 533 is the middle, and rows
  // 100 and 1500 lie in the top and bottom halves.
  const size_t top = (100 * 1067 + 533) * 3, bottom = (1500 * 1067 + 533) * 3;
  EXPECT_GT(pixels[top], 200);
  EXPECT_LT(pixels[top + 2], 60);
  EXPECT_GT(pixels[bottom + 2], 200);
}

TEST(RawDecode, SmallPreviewOnlyWhenNothingElseRendersButNeverForOrf) {
  lumivar::testing::TempDir dir;
  const lumivar::testing::CapturedLog log;
  // The same bytes are written as PEF and as ORF, so only the extension decides the different
  // outcome.
  const std::string file = build_tiff_raw(1, fixture::make_jpeg(160, 120), {});
  lumivar::testing::write_file(dir / "small.PEF", file);
  auto image = decode_raw_preview(dir / "small.PEF");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(size_of(*image), (std::pair<uint32_t, uint32_t>{160, 120}));

  lumivar::testing::write_file(dir / "small.ORF", file);
  auto orf = decode_raw_preview(dir / "small.ORF");
  ASSERT_FALSE(orf);
  EXPECT_EQ(orf.error().kind, ImagingErrorKind::OrfNeedsRawExtension);
  // The texts say what failed on this system and what the user can do, naming no add-on of
  // another operating system.
  EXPECT_EQ(orf.error().message(),
            "ORF has no full-size preview and LibRaw could not decode it; put a JPEG of the same "
            "name beside "
            "it (shoot RAW+JPEG) or convert it to DNG, then ingest it again");
  // Warnings are read from the "imaging::raw_decode" channel; the ORF refusal is the last one, and
  // the PEF fallback must appear somewhere in the list.
  const std::vector<std::string> warnings = log.messages("imaging::raw_decode");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(),
            "ORF has no full-size preview and LibRaw could not decode it; a JPEG of the same name "
            "beside it, or "
            "the file converted to DNG, can be ingested instead");
  EXPECT_NE(
      std::find(
          warnings.begin(), warnings.end(),
          fmt::format("using a 160x120 embedded preview for {}: no full-size preview and LibRaw "
                      "could not decode the file",
                      (dir / "small.PEF").string())),
      warnings.end());
}

TEST(RawDecode, AnEmbeddedJpegFarSmallerThanAPreviewIsNoPreview) {
  // The threshold is a long side of 100 pixels, a sixteenth of the preview size.
  lumivar::testing::TempDir dir;
  const struct {
    int width;
    int height;
    bool usable;
  } cases[] = {{8, 8, false}, {99, 66, false}, {66, 100, true}, {160, 120, true}};
  for (const auto& c : cases) {
    const fs::path path = dir / fmt::format("{}x{}.PEF", c.width, c.height);
    lumivar::testing::write_file(path,
                                 build_tiff_raw(1, fixture::make_jpeg(c.width, c.height), {}));
    auto image = decode_raw_preview(path);
    if (!image) {
      EXPECT_FALSE(c.usable) << path << ": " << image.error().message();
      EXPECT_EQ(image.error().message(),
                fmt::format("RAW decode failed: no decodable preview in {}", path.string()));
    } else {
      EXPECT_TRUE(c.usable) << path;
      EXPECT_EQ(size_of(*image), (std::pair<uint32_t, uint32_t>(c.width, c.height)));
    }
  }
}

TEST(RawDecode, AFullSizeEmbeddedJpegIsNoPreviewOfARawWhoseSensorDataRunsPastTheEnd) {
  // Each file carries an intact 1600 x 1067 JPEG, which is taken while the sensor data as the
  // container declares it is all in the file (the samples keep a few bytes with counts to match),
  // and refused once the declared data runs past the end: the RW2 cut inside its data behind the
  // JPEG, the samples with the camera's counts given back.
  lumivar::testing::TempDir dir;
  const std::string jpeg = fixture::make_jpeg(1600, 1067);
  // Reads a camera sample. A non-zero `declared` rewrites the byte count of the data at `data_at`,
  // while 0 keeps the sample's counts. The 1600 x 1067 JPEG is then appended and the preview at
  // `preview_at` is pointed at it.
  const auto sample = [&](const char* name, uint32_t data_at, uint32_t declared,
                          uint32_t preview_at) {
    std::string bytes = lumivar::testing::read_file(lumivar::testing::camera_samples_dir() / name);
    if (declared != 0) bytes = fixture::with_declared_data_bytes(bytes, data_at, declared);
    return fixture::with_embedded_jpeg(bytes, preview_at, jpeg);
  };
  // The file name supplies the extension that picks the reader; `sound` must yield the JPEG and
  // `cut` must yield no preview.
  const struct {
    const char* name;
    std::string sound;
    std::string cut;
  } cases[] = {
      {"P1000001.RW2", fixture::build_rw2(64, 48, jpeg, 16384, 16384),
       fixture::build_rw2(3200, 2404, jpeg, 20'000'000, 16)},
      {"DSC_0001.NEF", sample("Nikon.nef", 1376, 0, 1120),
       sample("Nikon.nef", 1376, 5'000'000, 1120)},
      {"IMG_0001.DNG", sample("DNG.dng", 12494, 0, 12780),
       sample("DNG.dng", 12494, 16'000'000, 12780)},
  };
  // ADD_FAILURE and `continue` are used instead of ASSERT, so one failing case does not stop the
  // others. They also ensure error() is read only from a failed result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    lumivar::testing::write_file(path, c.sound);
    auto image = decode_raw_preview(path);
    if (image) {
      EXPECT_EQ(size_of(*image), (std::pair<uint32_t, uint32_t>{1600, 1067}));
    } else {
      ADD_FAILURE() << image.error().message();
    }

    // The cut file overwrites the sound one at the same path, so the error message names that
    // path.
    lumivar::testing::write_file(path, c.cut);
    auto none = decode_raw_preview(path);
    if (none) {
      ADD_FAILURE() << "the cut file rendered";
      continue;
    }
    EXPECT_EQ(none.error().message(),
              fmt::format("RAW decode failed: no decodable preview in {}", path.string()));
  }
}

TEST(RawDecode, ReportsMissingAndUndecodableFiles) {
  lumivar::testing::TempDir dir;
  // A path that does not exist is reported as a file I/O error, unlike a file that exists but
  // holds no preview.
  auto missing = decode_raw_preview(dir / "none.CR2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("File I/O error: RAW file not found: {}", (dir / "none.CR2").string()));

  lumivar::testing::write_file(dir / "junk.CR2", std::string(4096, 'j'));
  auto junk = decode_raw_preview(dir / "junk.CR2");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), fmt::format("RAW decode failed: no decodable preview in {}",
                                                (dir / "junk.CR2").string()));
}

TEST(RawDecode, DamagedSensorDataFallsBackToTheEmbeddedPreviewOrFails) {
  lumivar::testing::TempDir dir;
  const std::string preview = fixture::make_jpeg(160, 120);
  const struct {
    const char* name;
    fixture::SensorRawOptions options;
  } damaged[] = {
      {"cut.dng", {.sensor_bytes_kept = 64 * 24 * 2}},
      {"corrupt.nef", {.dng = false, .samples_out_of_range = true}},
  };
  for (const auto& c : damaged) {
    // The options are copied so that the second build below uses them without the preview.
    auto with_preview = c.options;
    with_preview.preview_jpeg = preview;
    lumivar::testing::write_file(dir / c.name, fixture::build_sensor_raw(64, 48, with_preview));
    auto image = decode_raw_preview(dir / c.name);
    ASSERT_TRUE(image) << c.name << ": " << image.error().message();
    // The 160 x 120 preview is used even though it is below full size, because the damaged sensor
    // data does not render.
    EXPECT_EQ(size_of(*image), (std::pair<uint32_t, uint32_t>{160, 120})) << c.name;

    lumivar::testing::write_file(dir / c.name, fixture::build_sensor_raw(64, 48, c.options));
    auto none = decode_raw_preview(dir / c.name);
    ASSERT_FALSE(none) << c.name;
    EXPECT_EQ(none.error().message(),
              fmt::format("RAW decode failed: no decodable preview in {}", (dir / c.name).string()));
  }
}

TEST(RawDecode, FitsAndSplitsByLongSide) {
  const std::vector<uint8_t> pixels(7000 * 5 * 3, 128);
  auto fitted = fit_preview_image(DecodedImage::from_pixels(7000, 5, 3, pixels).value());
  ASSERT_TRUE(fitted);
  // 7000 x 5 fitted to a long side of 1600 gives a height of 5 * 1600 / 7000, about 1.14, which
  // becomes 1.
  EXPECT_EQ(size_of(*fitted), (std::pair<uint32_t, uint32_t>{1600, 1}));
  const std::vector<uint8_t> exact(1600 * 1067 * 3, 7);
  auto kept = fit_preview_image(DecodedImage::from_pixels(1600, 1067, 3, exact).value());
  ASSERT_TRUE(kept);
  EXPECT_EQ(size_of(*kept), (std::pair<uint32_t, uint32_t>{1600, 1067}));

  // The buffer of 1600 * 1067 * 3 bytes does not match 2 * 2 * 3, so from_pixels refuses it as an
  // ImageIo error.
  EXPECT_EQ(DecodedImage::from_pixels(2, 2, 3, exact).error().kind, ImagingErrorKind::ImageIo);

  const std::vector<PreviewCandidate> candidates = {
      {0, 10, 6000, 4000}, {0, 11, 1067, 1600}, {0, 12, 160, 120}};
  // Candidates go by their larger dimension: 6000 and 1600 (equal to the limit) land in `large`,
  // and 160 lands in `small`, in input order.
  const auto [large, small] = split_candidates_by_long_side(candidates, 1600);
  EXPECT_EQ(large, (std::vector<PreviewCandidate>{candidates[0], candidates[1]}));
  EXPECT_EQ(small, (std::vector<PreviewCandidate>{candidates[2]}));
}

}  // namespace
}  // namespace lumivar::imaging::media
