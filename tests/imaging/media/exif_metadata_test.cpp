/*
 * Checks EXIF record extraction against ExifTool on real camera samples and against hand-built
 * TIFF data. ExifTool runs on each sample, and each tag is looked up in its JSON output under the
 * ExifIFD group first, then IFD0. The test rebuilds the expected record values from those fields
 * with its own fallback rules for serials and capture times. Further tests pin the record's JSON
 * serialization, the capture-time and serial rules through summarize_exif, value-type handling in
 * a built TIFF, and the error kinds and messages for missing, empty and unreadable files.
 */
#include "imaging/media/exif_metadata.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imaging/media/exif_reader.h"
#include "imaging/media/scanner.h"
#include "media_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;

// ExifTool's reading of the primary image's EXIF fields (IFD0 and ExifIFD groups only: maker notes
// and XMP are not what the reader looks at).
nlohmann::json exiftool_fields(const fs::path& file) {
  // -j asks for JSON, -n for numeric rather than formatted values, -G1 prefixes each key with its
  // group (giving keys such as "ExifIFD:ISO") and -a keeps duplicate tags; the path is wrapped in
  // single quotes for the shell.
  const std::string command = fmt::format(
      "exiftool -j -n -G1 -a -Make -Model -SerialNumber -ImageUniqueID -DateTimeOriginal "
      "-OffsetTimeOriginal -LensModel -ISO -FNumber -ExposureTime '{}'",
      file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  // ExifTool prints a JSON array with one object per file; only one file is given, so element 0 is
  // its object.
  return nlohmann::json::parse(out).at(0);
}

// Looks the tag up under ExifIFD before IFD0, so when both groups carry it the ExifIFD value wins;
// a tag absent from both gives nullopt.
std::optional<nlohmann::json> field(const nlohmann::json& fields, std::string_view name) {
  for (const char* group : {"ExifIFD", "IFD0"}) {
    const std::string key = fmt::format("{}:{}", group, name);
    if (fields.contains(key)) return fields[key];
  }
  return std::nullopt;
}

std::optional<std::string> text_field(const nlohmann::json& fields, std::string_view name) {
  auto v = field(fields, name);
  if (!v) return std::nullopt;
  // Strings are compared as they are; other JSON values, such as a serial that -n prints as a
  // number, are compared through their JSON text, so 12345 becomes "12345".
  return v->is_string() ? v->get<std::string>() : v->dump();
}

TEST(ExifMetadata, MatchesExifToolOnEveryCameraSample) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(testing::camera_samples_dir())) {
    const fs::path& file = entry.path();
    // Only RAW, JPEG and .tif entries are checked; every other entry in the directory is skipped
    // before ExifTool is run on it.
    const bool raw = path_has_extension(file, RAW_EXTENSIONS);
    const bool jpeg = path_has_extension(file, JPEG_EXTENSIONS);
    const bool tiff = file.extension() == ".tif";
    if (!raw && !jpeg && !tiff) continue;
    SCOPED_TRACE(file.filename().string());
    const nlohmann::json expected = exiftool_fields(file);
    // A plain TIFF is read like a TIFF-structured RAW file.
    auto record = jpeg ? extract_jpeg_metadata(file) : extract_raw_metadata(file);
    ASSERT_TRUE(record.has_value()) << record.error().message();

    EXPECT_EQ(record->camera_make, text_field(expected, "Make").value_or(""));
    EXPECT_EQ(record->camera_make_clean, record->camera_make);
    EXPECT_EQ(record->camera_model, text_field(expected, "Model").value_or(""));
    EXPECT_EQ(record->camera_model_clean, record->camera_model);

    // Expected serial: the body serial if present, else make:model:ImageUniqueID, else make:model
    // when both are non-empty, else none.
    std::optional<std::string> serial;
    // ExifTool calls the body serial tag (0xA431) SerialNumber.
    if (auto body = text_field(expected, "SerialNumber")) {
      serial = body;
    } else if (auto unique = text_field(expected, "ImageUniqueID")) {
      serial = fmt::format("{}:{}:{}", record->camera_make, record->camera_model, *unique);
    } else if (!record->camera_make.empty() && !record->camera_model.empty()) {
      serial = fmt::format("{}:{}", record->camera_make, record->camera_model);
    }
    EXPECT_EQ(record->camera_serial, serial);

    std::optional<std::string> capture;
    if (auto original = text_field(expected, "DateTimeOriginal")) {
      // The samples carry no offset other than +00:00, so the wall-clock time is the UTC time.
      const std::string& t = *original;
      // Rebuilds ISO form from the fixed EXIF layout by position, so "2024:05:17 09:30:00" becomes
      // "2024-05-17T09:30:00Z".
      capture = fmt::format("{}-{}-{}T{}Z", t.substr(0, 4), t.substr(5, 2), t.substr(8, 2),
                            t.substr(11, 8));
    }
    EXPECT_EQ(record->capture_time, capture);
    EXPECT_EQ(record->lens_model, text_field(expected, "LensModel"));

    auto iso = field(expected, "ISO");
    // ISO is compared as an exact integer, while the two float fields below get a tolerance.
    EXPECT_EQ(record->iso, iso ? std::optional<uint32_t>(iso->get<uint32_t>()) : std::nullopt);
    for (auto [name, value] : {std::pair{"FNumber", record->aperture},
                               std::pair{"ExposureTime", record->shutter_seconds}}) {
      auto v = field(expected, name);
      // The record must have the value exactly when ExifTool has it; a mismatch stops the test, so
      // *value is never read from an empty optional.
      ASSERT_EQ(value.has_value(), v.has_value()) << name;
      if (v) {
        // An absolute 1e-9 plus a relative 1e-6 covers the record's float storage: FNumber 2.8
        // held as a float is about 2.79999995, off by about 5e-8, which is inside 1e-9 + 2.8e-6.
        EXPECT_NEAR(*value, v->get<double>(), 1e-9 + v->get<double>() * 1e-6) << name;
      }
    }
    ++checked;
  }
  // Pins the number of handled samples, so a sample that stops being recognised by its extension
  // fails here instead of going unchecked.
  EXPECT_EQ(checked, 10);
}

TEST(ExifMetadata, SerializesAllKeysInOrderWithShortestFloats) {
  ExifMetadata record;
  record.camera_make = record.camera_make_clean = "Canon";
  record.camera_model = record.camera_model_clean = "EOS";
  record.iso = 400;
  record.aperture = 8.0f;
  record.shutter_seconds = static_cast<float>(1.0 / 250.0);
  // Key order is fixed, absent optionals are written as null, and floats are printed as the
  // shortest decimal that gives the float back: 1/250 stored as a float prints as 0.004, and a
  // whole 8 keeps its ".0".
  EXPECT_EQ(
      record.serialize(),
      R"({"camera_make":"Canon","camera_make_clean":"Canon","camera_model":"EOS","camera_model_clean":"EOS",)"
      R"("camera_serial":null,"capture_time":null,"lens_model":null,"iso":400,"aperture":8.0,)"
      R"("shutter_seconds":0.004,"white_balance_kelvin":null})");
  record.aperture = 2.8f;
  // A NaN shutter time is written as null, the same as an absent one.
  record.shutter_seconds = std::nanf("");
  EXPECT_NE(record.serialize().find(R"("aperture":2.8,"shutter_seconds":null)"), std::string::npos);
  // Small and whole values are written positionally, as the record's readers expect.
  record.aperture = 22.0f;
  record.shutter_seconds = static_cast<float>(1.0 / 32000.0);
  EXPECT_NE(record.serialize().find(R"("aperture":22.0,"shutter_seconds":0.00003125,)"),
            std::string::npos);
  record.shutter_seconds = 30.0f;
  EXPECT_NE(record.serialize().find(R"("shutter_seconds":30.0,)"), std::string::npos);
  // Texts are escaped as JSON strings.
  record.lens_model = "EF 50mm \"f/1.8\"";
  EXPECT_NE(record.serialize().find(R"("lens_model":"EF 50mm \"f/1.8\"")"), std::string::npos);

  // A default record has empty strings for the four make and model texts and null for every
  // optional field.
  EXPECT_EQ(
      ExifMetadata{}.serialize(),
      R"({"camera_make":"","camera_make_clean":"","camera_model":"","camera_model_clean":"",)"
      R"("camera_serial":null,"capture_time":null,"lens_model":null,"iso":null,"aperture":null,)"
      R"("shutter_seconds":null,"white_balance_kelvin":null})");
}

TEST(ExifMetadata, CaptureTimeRules) {
  struct Case {
    const char* original;
    std::optional<std::string> offset;
    std::optional<std::string> expected;
  };
  // The table pins these rules. Dates may use ':' or '-' as separators, but a 'T' between date and
  // time is refused. Dates must be real, a leap day included, and seconds must be present and at
  // most 59; fractional seconds are dropped. Offsets are subtracted to reach UTC and may cross a
  // day or a year. "Z", "" and the colonless "+0530" leave the wall-clock time unchanged. "+99:99"
  // is applied as 99 h 99 min, moving 09:30 on the 17th back to 04:51 on the 13th. A year of
  // "+-24" is refused, while "+024" is read as year 0024.
  const Case cases[] = {
      {"2024:05:17 09:30:00", std::nullopt, "2024-05-17T09:30:00Z"},
      {"2024-05-17 09:30:00", std::nullopt, "2024-05-17T09:30:00Z"},
      {"2024:05:17T09:30:00", std::nullopt, std::nullopt},
      {"2024:02:30 10:00:00", std::nullopt, std::nullopt},
      {"2024:02:29 10:00:00", std::nullopt, "2024-02-29T10:00:00Z"},
      {"2024:05:17 09:30:60", std::nullopt, std::nullopt},
      {"2024:05:17 09:30:00.123", std::nullopt, "2024-05-17T09:30:00Z"},
      {"2024:05:17 09:30", std::nullopt, std::nullopt},
      {"2024:05:17 09:30:00", "+02:00", "2024-05-17T07:30:00Z"},
      {"2024:01:01 01:00:00", "+02:00", "2023-12-31T23:00:00Z"},
      {"2023:12:31 23:00:00", "-01:30", "2024-01-01T00:30:00Z"},
      {"2024:05:17 09:30:00", "Z", "2024-05-17T09:30:00Z"},
      {"2024:05:17 09:30:00", "", "2024-05-17T09:30:00Z"},
      {"2024:05:17 09:30:00", "+0530", "2024-05-17T09:30:00Z"},
      {"2024:05:17 09:30:00", "+99:99", "2024-05-13T04:51:00Z"},
      {"+-24:05:17 09:30:00", std::nullopt, std::nullopt},
      {"+024:05:17 09:30:00", std::nullopt, "0024-05-17T09:30:00Z"},
  };
  for (const Case& c : cases) {
    ExifTags tags;
    tags.date_time_original = c.original;
    tags.offset_time_original = c.offset;
    EXPECT_EQ(summarize_exif(tags).capture_time, c.expected)
        << c.original << " " << c.offset.value_or("-");
  }
  // Offsets come back in seconds east of UTC, so +05:30 is 5*3600 + 30*60 = 19800. Surrounding
  // spaces are trimmed. A seconds part and "Z" are refused here, even though summarize_exif treats
  // "Z" like no offset.
  EXPECT_EQ(parse_exif_offset("+05:30"), 19800);
  EXPECT_EQ(parse_exif_offset(" -08:00 "), -28800);
  EXPECT_EQ(parse_exif_offset("+05:30:00"), std::nullopt);
  EXPECT_EQ(parse_exif_offset("Z"), std::nullopt);
}

TEST(ExifMetadata, SerialRules) {
  struct Case {
    std::optional<std::string> make, model, body, unique;
    std::optional<std::string> expected;
  };
  // A body serial is trimmed and wins, and a blank one falls through to make:model:unique id. A
  // missing model leaves an empty middle part. A make with neither model nor unique id gives none,
  // and no make gives none even with a unique id. The make is trimmed before use.
  const Case cases[] = {
      {"Canon", "EOS R5", "  012345 ", "ABC", "012345"},
      {"Canon", "EOS R5", "   ", "ABC", "Canon:EOS R5:ABC"},
      {"Canon", std::nullopt, std::nullopt, "ABC", "Canon::ABC"},
      {"Canon", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, "ABC", std::nullopt},
      {" Nikon ", "Z6", std::nullopt, std::nullopt, "Nikon:Z6"},
  };
  for (const Case& c : cases) {
    ExifTags tags;
    tags.make = c.make;
    tags.model = c.model;
    tags.body_serial_number = c.body;
    tags.image_unique_id = c.unique;
    EXPECT_EQ(summarize_exif(tags).camera_serial, c.expected);
  }
}

TEST(ExifMetadata, ReadsValueTypesAsTheRecordNeedsThem) {
  // IFD0 with a quoted, padded make and an Exif IFD with unusual value types; IFD1 (the thumbnail
  // directory) has a lens the record must not take.
  fixture::TiffBuilder t;
  // FNumber (0x829D) is stored as SRATIONAL, type 10, with numerator -28 over denominator -10,
  // which must read as 2.8.
  const uint32_t fnumber =
      t.blob(fixture::le32(static_cast<uint32_t>(-28)) + fixture::le32(static_cast<uint32_t>(-10)));
  // ExposureTime is stored as RATIONAL 0/0, which must give no shutter time rather than a division
  // result.
  const uint32_t exposure = t.blob(fixture::le32(0) + fixture::le32(0));
  // ISO is stored as RATIONAL 400/1, a type the reader must refuse for ISO.
  const uint32_t iso = t.blob(fixture::le32(400) + fixture::le32(1));
  // Each entry is {tag, type, count, value or offset}; the blobs above are written before this
  // IFD, so their offsets are already known.
  const uint32_t exif = t.ifd({{0x829D, 10, 1, fnumber},
                               {0x829A, 5, 1, exposure},
                               {0x8827, 5, 1, iso},
                               t.ascii(0xA431, "   ")});
  const uint32_t ifd1 = t.ifd({t.ascii(0xA434, "Thumbnail Lens")});
  // IFD0 carries the make with quotes and padding, the model and the Exif IFD pointer (0x8769,
  // LONG); ifd1 is chained as its next IFD.
  const uint32_t ifd0 = t.ifd(
      {t.ascii(0x010F, " \"Canon\"  "), t.ascii(0x0110, "EOS 5D"), {0x8769, 4, 1, exif}}, ifd1);
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "IMG.CR2", t.finish(ifd0));
  auto record = extract_raw_metadata(dir / "IMG.CR2");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->camera_make, "Canon");
  EXPECT_EQ(record->aperture, 2.8f);                 // SRATIONAL accepted
  EXPECT_EQ(record->shutter_seconds, std::nullopt);  // 0/0
  EXPECT_EQ(record->iso, std::nullopt);              // RATIONAL is not an ISO
  EXPECT_EQ(record->camera_serial, "Canon:EOS 5D");  // blank body serial falls through
  EXPECT_EQ(record->lens_model, std::nullopt);

  // A damaged Exif IFD makes the whole block unreadable: no partial record.
  fixture::TiffBuilder broken;
  const uint32_t broken_ifd0 =
      broken.ifd({broken.ascii(0x010F, "Canon"), {0x8769, 4, 1, 0xFFFFFF}});
  lumivar::testing::write_file(dir / "broken.CR2", broken.finish(broken_ifd0));
  EXPECT_EQ(extract_raw_metadata(dir / "broken.CR2").error().kind, ImagingErrorKind::RawMetadata);
}

TEST(ExifMetadata, MissingFilesFailAndJpegWithoutExifGivesEmptyRecord) {
  testing::TempDir dir;
  auto raw = extract_raw_metadata(dir / "missing.cr2");
  ASSERT_FALSE(raw.has_value());
  // The not-found message carries the path; the missing JPEG below is checked by error kind only.
  EXPECT_EQ(raw.error().message(),
            fmt::format("File I/O error: RAW file not found: {}", (dir / "missing.cr2").string()));
  auto jpeg = extract_jpeg_metadata(dir / "missing.jpg");
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().kind, ImagingErrorKind::FileIo);

  // These four bytes hold no EXIF segment, yet extraction succeeds and yields a record equal to a
  // default one.
  testing::write_file(dir / "plain.jpg", std::string("\xFF\xD8\xFF\xD9", 4));
  auto empty = extract_jpeg_metadata(dir / "plain.jpg");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ExifMetadata{});

  // Sixty-four bytes of 'x' have no TIFF header, so RAW extraction reports no readable EXIF rather
  // than an I/O error.
  testing::write_file(dir / "junk.nef", std::string(64, 'x'));
  auto junk = extract_raw_metadata(dir / "junk.nef");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message(),
            fmt::format("RAW metadata extraction failed: no readable EXIF in {}",
                        (dir / "junk.nef").string()));
}

}  // namespace
}  // namespace lumivar::imaging::media
