#include <gtest/gtest.h>

#include "imaging/media/decoded_image.h"
#include "imaging/media/raw_decode.h"
#include "media_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

using fixture::TiffBuilder;

// A minimal uncompressed 16-bit colour-filter-array DNG of width x height pixels without any
// embedded preview: only the system RAW decoder can render it.
std::string build_cfa_dng(uint32_t width, uint32_t height) {
  TiffBuilder t;
  std::string pixels;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x)
      pixels += fixture::le16(static_cast<uint16_t>((x * 997 + y * 61) % 4000 + 500));
  }
  const uint32_t strip = t.blob(pixels);
  std::string matrix;
  const int32_t identity[9] = {10000, 0, 0, 0, 10000, 0, 0, 0, 10000};
  for (int32_t v : identity)
    matrix += fixture::le32(static_cast<uint32_t>(v)) + fixture::le32(10000);
  const uint32_t matrix_at = t.blob(matrix);
  const uint32_t neutral_at = t.blob(fixture::le32(1) + fixture::le32(2) + fixture::le32(1) +
                                     fixture::le32(1) + fixture::le32(1) + fixture::le32(2));
  const uint32_t ifd0 = t.ifd({
      {254, 4, 1, 0},
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, 1, 16},
      {259, 3, 1, 1},
      {262, 3, 1, 32803},
      t.ascii(271, "Lumivar"),
      t.ascii(272, "Test Body"),
      {273, 4, 1, strip},
      {274, 3, 1, 1},
      {277, 3, 1, 1},
      {278, 4, 1, height},
      {279, 4, 1, static_cast<uint32_t>(pixels.size())},
      {284, 3, 1, 1},
      {33421, 3, 2, 2 | (2u << 16)},
      {33422, 1, 4, 0 | (1u << 8) | (1u << 16) | (2u << 24)},
      {50706, 1, 4, 1 | (4u << 8)},
      t.ascii(50708, "Lumivar Test Body"),
      {50717, 3, 1, 4095},
      {50721, 10, 9, matrix_at},
      {50728, 5, 3, neutral_at},
      {50778, 3, 1, 21},
  });
  return t.finish(ifd0);
}

TEST(OsRawDecode, RendersARawFileWithoutEmbeddedPreviewAtHalfSize) {
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "sensor.dng", build_cfa_dng(64, 48));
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
