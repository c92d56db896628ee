#include <gtest/gtest.h>

#include "imaging/media/decoded_image.h"
#include "imaging/media/raw_decode.h"
#include "media_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

using fixture::TiffBuilder;

TEST(OsRawDecode, RendersARawFileWithoutEmbeddedPreviewAtHalfSize) {
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "sensor.dng", fixture::build_sensor_raw(64, 48));
  auto image = decode_raw_with_os_codec(dir / "sensor.dng", PREVIEW_MAX_EDGE, 1);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width(), 32u);
  EXPECT_EQ(image->height(), 24u);
  EXPECT_EQ(image->bands(), 3u);

  auto turned = decode_raw_with_os_codec(dir / "sensor.dng", 20, 6);
  ASSERT_TRUE(turned.has_value());
  // 32 x 24 scaled to a long side of 20 (truncating) is 20 x 15, turned upright 15 x 20.
  EXPECT_EQ(turned->width(), 15u);
  EXPECT_EQ(turned->height(), 20u);

  auto preview = decode_raw_preview(dir / "sensor.dng");
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_EQ(preview->width(), 32u);

  lumivar::testing::write_file(dir / "junk.dng", std::string(256, 'x'));
  EXPECT_FALSE(decode_raw_with_os_codec(dir / "junk.dng", PREVIEW_MAX_EDGE, 1).has_value());
}

TEST(OsRawDecode, SensorDataTheDecoderReportsAsDamagedRendersNothing) {
  lumivar::testing::TempDir dir;
  // The plain 14-bit form renders when its samples fit, so only the damage is refused below.
  lumivar::testing::write_file(dir / "sound.nef", fixture::build_sensor_raw(64, 48, {.dng = false}));
  ASSERT_TRUE(decode_raw_with_os_codec(dir / "sound.nef", PREVIEW_MAX_EDGE, 1).has_value());

  const struct {
    const char* name;
    fixture::SensorRawOptions options;
  } cases[] = {
      // Cut at the start, in the middle and one byte before the end of the sensor strip: the
      // decoder meets the end of the file.
      {"cut-start.dng", {.sensor_bytes_kept = 2}},
      {"cut-middle.dng", {.sensor_bytes_kept = 64 * 24 * 2}},
      {"cut-end.dng", {.sensor_bytes_kept = 64 * 48 * 2 - 1}},
      // Samples beyond the declared bit depth: the decoder reads on and flags the data as corrupt.
      {"corrupt.nef", {.dng = false, .samples_out_of_range = true}},
  };
  for (const auto& c : cases) {
    lumivar::testing::write_file(dir / c.name, fixture::build_sensor_raw(64, 48, c.options));
    EXPECT_FALSE(decode_raw_with_os_codec(dir / c.name, PREVIEW_MAX_EDGE, 1).has_value()) << c.name;
  }
}

TEST(OsRawDecode, SensorDataDeclaredPastTheEndOfTheFileRendersNothing) {
  lumivar::testing::TempDir dir;
  const std::string placeholder = fixture::make_jpeg(8, 8);
  // Sound files of the same forms render: an RW2 whose data is all there, and a DNG of four tiles
  // whose tables follow an XMP packet larger than the tiles. LibRaw reports the places of the two
  // tables for a file of several tiles, which then add up to more than the file's size.
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(8000, ' ') + "</x:xmpmeta>";
  const struct {
    const char* name;
    std::string bytes;
  } sound[] = {
      // One whole block: LibRaw's Panasonic reader takes the data in blocks of 16 KiB.
      {"sound.rw2", fixture::build_rw2(64, 48, placeholder, 16384, 16384)},
      {"tiled.dng", fixture::build_sensor_raw(64, 48, {.xmp = xmp, .tile_rows = 12})},
  };
  for (const auto& c : sound) {
    lumivar::testing::write_file(dir / c.name, c.bytes);
    EXPECT_TRUE(decode_raw_with_os_codec(dir / c.name, PREVIEW_MAX_EDGE, 1).has_value()) << c.name;
  }

  // The decoder reports none of these as damaged: Panasonic's data, and lossless JPEG tiles. The
  // DNG sample keeps 22 bytes of its tile with a count rewritten to match; a file cut short keeps
  // the camera's count. The target is above the sample's 3456-pixel thumbnail (dummy bytes, which
  // would fail first), so that the sensor data is what would be rendered.
  const std::string dng =
      lumivar::testing::read_file(lumivar::testing::camera_samples_dir() / "DNG.dng");
  const struct {
    const char* name;
    std::string bytes;
  } cut[] = {
      {"at-data.rw2", fixture::build_rw2(3200, 2404, placeholder, 20'000'000, 0)},
      {"in-data.rw2", fixture::build_rw2(3200, 2404, placeholder, 20'000'000, 16)},
      {"in-tile.dng", fixture::with_declared_data_bytes(dng, 12494, 16'000'000)},
      {"lossless.dng",
       fixture::build_sensor_raw(64, 48, {.sensor_bytes_kept = 16, .lossless_jpeg = true})},
  };
  for (const auto& c : cut) {
    lumivar::testing::write_file(dir / c.name, c.bytes);
    EXPECT_FALSE(decode_raw_with_os_codec(dir / c.name, 4096, 1).has_value()) << c.name;
  }
}

TEST(ImageDecode, RefusesAnImageTooLargeForTheDecodeLimitFromItsHeader) {
  // An RGB TIFF declaring 20000 x 20000 pixels (1.2 GB decoded) with almost no data behind it.
  TiffBuilder t;
  const uint32_t bits = t.blob(fixture::le16(8) + fixture::le16(8) + fixture::le16(8));
  const uint32_t data = t.blob(std::string(64, '\0'));
  const uint32_t ifd0 = t.ifd({{256, 4, 1, 20000},
                               {257, 4, 1, 20000},
                               {258, 3, 3, bits},
                               {259, 3, 1, 1},
                               {262, 3, 1, 2},
                               {273, 4, 1, data},
                               {277, 3, 1, 3},
                               {278, 4, 1, 20000},
                               {279, 4, 1, 20000u * 20000u * 3u}});
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "huge.tif", t.finish(ifd0));
  auto image = decode_image_file(dir / "huge.tif");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message(),
            "Image I/O error: decoding a 20000x20000 image needs 1200000000 bytes, above the "
            "536870912 byte limit");
}

}  // namespace
}  // namespace lumivar::imaging::media
