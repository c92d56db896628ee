/*
 * Tests the helpers that prepare photos for calibration. They cover re-encoding a file as a JPEG
 * whose long side is at most 2000 pixels while carrying the source's first APP1 segment, base64
 * encoding, reading a camera identity and capture time from EXIF, and recognising the RAW
 * extensions accepted for calibration. Source images are synthesized with libvips and written to
 * temporary files. Results are decoded back with libvips to check size and band count.
 */
#include "imaging/bucketing/calibration_prep.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "imaging/image_library/image_library.h"
#include "support/test_environment.h"

namespace lumivar::imaging::bucketing {
namespace {

using testing::TempDir;

struct Unref {
  // Lets Image release the vips object with g_object_unref when it leaves scope.
  void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// A synthetic sRGB image with a gradient, so encoders have something to encode.
Image make_image(int width, int height, int bands) {
  // Called before the first vips call in this helper.
  image_library::start();
  VipsImage* xy = nullptr;
  // vips_xyz yields a two-band image of each pixel's x and y. Band 0 (x) is then repeated into
  // every band, giving a horizontal gradient.
  EXPECT_EQ(vips_xyz(&xy, width, height, nullptr), 0);
  Image grad(xy);
  VipsImage* first = nullptr;
  EXPECT_EQ(vips_extract_band(grad.get(), &first, 0, nullptr), 0);
  Image x(first);
  VipsImage* joined = nullptr;
  std::vector<VipsImage*> parts(static_cast<size_t>(bands), x.get());
  EXPECT_EQ(vips_bandjoin(parts.data(), &joined, bands, nullptr), 0);
  Image all(joined);
  VipsImage* cast = nullptr;
  // Cast to 8-bit and tagged sRGB, so both the JPEG and PNG savers accept it as a colour image.
  EXPECT_EQ(vips_cast(all.get(), &cast, VIPS_FORMAT_UCHAR, nullptr), 0);
  Image u8(cast);
  VipsImage* tagged = nullptr;
  EXPECT_EQ(vips_copy(u8.get(), &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  return Image(tagged);
}

std::string save(VipsImage* image, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  // "strip" drops metadata, so any APP1 in a test source comes only from jpeg_with_app1.
  EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &buf, &len, "strip", TRUE, nullptr), 0)
      << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  // The buffer is allocated by vips and is freed with g_free once it has been copied into the
  // string.
  g_free(buf);
  return out;
}

Image decode(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  EXPECT_NE(img, nullptr) << vips_error_buffer();
  // Copying into memory decodes the pixels now, so the returned image no longer reads from bytes.
  VipsImage* mem = vips_image_copy_memory(img);
  g_object_unref(img);
  return Image(mem);
}

// A JPEG with an APP1 segment spliced in after its start-of-image marker.
std::string jpeg_with_app1(const std::string& plain, const std::string& app1_payload) {
  // A JPEG segment length counts its own two bytes but not the marker, and is written big-endian.
  // A 20-byte payload gives 22, written as 0x00 0x16.
  const size_t length = app1_payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += app1_payload;
  // Splitting at offset 2 puts the segment directly after the two-byte SOI marker.
  return plain.substr(0, 2) + segment + plain.substr(2);
}

TEST(CalibrationPrep, ScalesTheLongSideToAtMost2000Pixels) {
  struct Case {
    int width, height, want_width, want_height;
  };
  // The scale is 2000 divided by the long side. 6000x4000 gives 2000x1333, images already within
  // 2000 are unchanged, and 2001x3 keeps height 3 because 3 x 2000 / 2001 ≈ 2.998 rounds to 3.
  for (const Case c : {Case{6000, 4000, 2000, 1333}, Case{4000, 6000, 1333, 2000},
                       Case{2000, 1500, 2000, 1500}, Case{2001, 3, 2000, 3}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    TempDir dir;
    const auto path = dir / "photo.jpg";
    testing::write_file(path, save(make_image(c.width, c.height, 3).get(), ".jpg"));

    auto jpeg = prepare_calibration_jpeg(path);

    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
    ASSERT_GE(jpeg->size(), 2u);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
    Image out = decode(*jpeg);
    EXPECT_EQ(out->Xsize, c.want_width);
    EXPECT_EQ(out->Ysize, c.want_height);
    EXPECT_EQ(out->Bands, 3);
  }
}

TEST(CalibrationPrep, CarriesTheSourceApp1SegmentAndDropsAlpha) {
  TempDir dir;
  // The explicit length of 6 keeps the embedded NUL bytes in the string.
  const std::string app1_payload = std::string("Exif\0\0", 6) + "MM\0*fake exif body";
  const std::string source =
      jpeg_with_app1(save(make_image(300, 200, 3).get(), ".jpg"), app1_payload);
  testing::write_file(dir / "with-exif.jpg", source);
  auto carried = prepare_calibration_jpeg(dir / "with-exif.jpg");
  ASSERT_TRUE(carried.has_value()) << carried.error().message();
  // The segment is marker, two length bytes and payload, so 4 + payload size bytes starting right
  // after SOI. The output must hold the same bytes at the same place.
  const std::string segment = source.substr(2, 4 + app1_payload.size());
  EXPECT_EQ(carried->substr(2, segment.size()), segment);
  EXPECT_EQ(decode(*carried)->Xsize, 300);

  // A PNG with transparency: a plain JPEG without alpha and without APP1.
  testing::write_file(dir / "alpha.png", save(make_image(2400, 100, 4).get(), ".png"));
  // 2400x100 scales by 2000/2400, so the height becomes 100 x 5/6 ≈ 83. Alpha is dropped to three
  // bands, and no APP1 follows SOI because the PNG source has none.
  auto from_png = prepare_calibration_jpeg(dir / "alpha.png");
  ASSERT_TRUE(from_png.has_value()) << from_png.error().message();
  EXPECT_NE(from_png->substr(2, 2), "\xFF\xE1");
  Image out = decode(*from_png);
  EXPECT_EQ(out->Bands, 3);
  EXPECT_EQ(out->Xsize, 2000);
  EXPECT_EQ(out->Ysize, 83);
}

TEST(CalibrationPrep, ReportsUnreadableAndUndecodableFiles) {
  TempDir dir;
  auto missing = prepare_calibration_jpeg(dir / "missing.jpg");
  ASSERT_FALSE(missing.has_value());
  // A missing file is FileIo, while readable content that fails to decode is ImageIo.
  EXPECT_EQ(missing.error().kind, ImagingErrorKind::FileIo);

  testing::write_file(dir / "text.jpg", "this is no image at all");
  auto garbage = prepare_calibration_jpeg(dir / "text.jpg");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, ImagingErrorKind::ImageIo);
  EXPECT_TRUE(garbage.error().message().starts_with("Image I/O error: "))
      << garbage.error().message();
}

TEST(CarryOverFirstApp1, WalksMarkersUpToTheScan) {
  const std::string encoded = "\xFF\xD8<encoded>";
  const std::string app1 = std::string("\xFF\xE1\x00\x04", 4) + "ab";
  const std::string app0 = std::string("\xFF\xE0\x00\x04", 4) + "zz";
  struct Case {
    const char* name;
    std::string source;
    std::string want;
  };
  // carry_over_first_app1 inserts a copy right after the SOI of encoded and returns encoded
  // unchanged whenever no complete APP1 is found. The copy begins where the previous marker ended,
  // so fill bytes before APP1 travel with it while APP0 and standalone markers do not. The walk
  // stops at the scan marker, gives up on a declared length that runs past the end, on a non-JPEG
  // start or on a non-marker byte after SOI, and takes only the first APP1.
  const std::vector<Case> cases = {
      {"APP1 right after SOI", "\xFF\xD8" + app1 + "\xFF\xDA", "\xFF\xD8" + app1 + "<encoded>"},
      {"after APP0 and fill bytes", "\xFF\xD8" + app0 + "\xFF\xFF" + app1 + "....",
       "\xFF\xD8\xFF\xFF" + app1 + "<encoded>"},
      {"after a marker without length", std::string("\xFF\xD8\xFF\xD0", 4) + app1 + "..",
       "\xFF\xD8" + app1 + "<encoded>"},
      {"only the first APP1", "\xFF\xD8" + app1 + std::string("\xFF\xE1\x00\x04xy", 6),
       "\xFF\xD8" + app1 + "<encoded>"},
      {"scan before APP1", std::string("\xFF\xD8\xFF\xDA\x00\x04", 6) + app1, encoded},
      {"truncated APP1", std::string("\xFF\xD8\xFF\xE1\x00\x40", 6) + "abc", encoded},
      {"not a JPEG", "\x89PNG\r\n\x1a\n" + app1, encoded},
      {"too short", "\xFF\xD8\xFF\xE1", encoded},
      {"garbage after SOI", "\xFF\xD8xx" + app1, encoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carry_over_first_app1(c.source, encoded), c.want);
  }
}

TEST(EncodeBase64, UsesTheStandardAlphabetWithPadding) {
  // Uses the standard alphabet including + and /, pads with '=' to a multiple of four, and never
  // inserts line breaks, even for 100 input bytes (136 characters).
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode_base64("\xFB\xFF\xBF"), "+/+/");
  EXPECT_EQ(encode_base64(std::string(100, 'x')).find('\n'), std::string::npos);
}

TEST(CalibrationMetadata, AnswersSerialAndCaptureTimeOrSaysWhatIsMissing) {
  TempDir dir;
  // No body serial: make and model identify the body. An .ORF name takes the container reader.
  for (const char* name : {"nikon.jpg", "NIKON.ORF", "no-extension"}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(testing::camera_samples_dir() / "Nikon.jpg", dir / name);
    auto meta = read_calibration_metadata(dir / name);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    // All three names give identical metadata, so the file name picks the reader but not the
    // answer.
    EXPECT_EQ(*meta, (CalibrationPhotoMetadata{"NIKON:E775", "2001-08-01T12:57:23Z"}));
  }

  testing::write_file(dir / "plain.png", save(make_image(8, 8, 3).get(), ".png"));
  auto no_exif = read_calibration_metadata(dir / "plain.png");
  ASSERT_FALSE(no_exif.has_value());
  // A file with no EXIF at all reports the missing camera identity as a RawMetadata failure.
  EXPECT_EQ(no_exif.error().message(),
            "RAW metadata extraction failed: no camera serial or make/model in EXIF");

  auto gone = read_calibration_metadata(dir / "gone.cr2");
  ASSERT_FALSE(gone.has_value());
  // A missing file is reported as FileIo even under a RAW extension.
  EXPECT_EQ(gone.error().kind, ImagingErrorKind::FileIo);
}

TEST(CalibrationRawPath, MatchesOnlyTheCalibrationRawList) {
  // Extensions match regardless of letter case. Only the file name's extension counts, so a
  // directory named ".cr2" or a bare ".cr2" file name is rejected, as are RW2, ORF and PEF.
  for (const char* raw :
       {"/a/IMG.CR2", "/a/img.cr2", "/a/x.Nef", "/a/x.dng", "/a/x.raf", "/a/x.arw", "/a/x.cr3"}) {
    EXPECT_TRUE(is_calibration_raw_path(raw)) << raw;
  }
  for (const char* other :
       {"/a/x.RW2", "/a/x.ORF", "/a/x.pef", "/a/x.jpg", "/a/noext", "/a.cr2/noext", "/a/.cr2"}) {
    EXPECT_FALSE(is_calibration_raw_path(other)) << other;
  }
}

}  // namespace
}  // namespace lumivar::imaging::bucketing
