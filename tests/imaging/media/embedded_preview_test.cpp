/*
 * Builds RAW containers in memory with the fixture helpers (RAF, plain TIFF, RW2, a CR2-like TIFF
 * and ISO-BMFF CR3) and feeds them to scan_embedded_previews through a BufferSource. In Previews
 * mode the scan returns JPEG preview candidates, given as offset, length, width and height, plus
 * the orientation. In Metadata mode it returns byte blocks for the EXIF reader instead. The tests
 * cover how candidates are validated and ordered, the size and range limits that turn damaged
 * input into error messages, and extract_raw_metadata run on files written to a temporary folder.
 */
#include "imaging/media/embedded_preview.h"

#include <gtest/gtest.h>

#include "imaging/media/byte_source.h"
#include "imaging/media/exif_metadata.h"
#include "media_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

using fixture::TiffBuilder;

// A view over the string's bytes with no copy; the string must outlive every use of the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::expected<EmbeddedScan, ImagingError> scan(const std::string& file,
                                               ScanMode mode = ScanMode::Previews) {
  return scan_embedded_previews(BufferSource(bytes_of(file)), mode);
}

// Mapping success to "<success>" keeps message comparisons readable when a scan that should fail
// succeeds.
std::string error_of(const std::expected<EmbeddedScan, ImagingError>& result) {
  return result ? std::string("<success>") : result.error().message();
}

// A header-only JPEG: start of image, one frame header, padding to `length` bytes.
std::string fake_jpeg(uint16_t width, uint16_t height, uint8_t frame = 0xC0, uint8_t precision = 8,
                      size_t length = 64) {
  // Height is written before width in the frame header.
  std::string s = "\xFF\xD8\xFF\xE0" + fixture::be16(6) + "JFIF";
  s += std::string("\xFF") + static_cast<char>(frame) + fixture::be16(11) +
       static_cast<char>(precision) + fixture::be16(height) + fixture::be16(width) +
       std::string("\x03\x01\x22", 3);
  // Pads with zeros but never shortens, so equal dimensions can be given different candidate
  // lengths.
  s.resize(std::max(length, s.size()), '\0');
  return s;
}

TEST(EmbeddedPreview, RafYieldsItsJpegOrientationAndMetadataBlock) {
  const std::string jpeg = fixture::make_jpeg(320, 240, 6);
  const std::string raf = fixture::build_raf(jpeg);
  auto previews = scan(raf);
  ASSERT_TRUE(previews) << error_of(previews);
  ASSERT_EQ(previews->candidates.size(), 1u);
  // The fixture places the JPEG at offset 100. Its orientation, 6, is reported even though
  // Previews mode returns no blocks.
  EXPECT_EQ(previews->candidates[0], (PreviewCandidate{100, jpeg.size(), 320, 240}));
  EXPECT_EQ(previews->orientation, 6);
  EXPECT_TRUE(previews->metadata_blocks.empty());

  auto metadata = scan(raf, ScanMode::Metadata);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->candidates.empty());
  ASSERT_EQ(metadata->metadata_blocks.size(), 1u);
  EXPECT_EQ(metadata->metadata_blocks[0].kind, MetadataBlockKind::Jpeg);
  EXPECT_EQ(metadata->metadata_blocks[0].bytes.size(), jpeg.size());

  // A declared length of 0 yields no candidate, and the orientation falls back to 1. A length one
  // byte past the JPEG fails the whole scan instead.
  auto empty = scan(fixture::build_raf(jpeg, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_EQ(empty->orientation, 1);

  EXPECT_EQ(error_of(scan(fixture::build_raf(jpeg, static_cast<int64_t>(jpeg.size()) + 1))),
            "RAW decode failed: RAF JPEG range runs past the end of the file");
}

TEST(EmbeddedPreview, TiffWalkKeepsJpegPreviewsAndSkipsSensorStrips) {
  TiffBuilder t;
  const std::string small = fixture::make_jpeg(160, 120);
  const std::string ycbcr = fixture::make_jpeg(640, 480);
  const std::string cfa = fixture::make_jpeg(800, 600);
  const uint32_t small_at = t.blob(small), ycbcr_at = t.blob(ycbcr), cfa_at = t.blob(cfa);
  // Both SubIFDs hold a valid JPEG strip and differ only in the value of tag 262. The one named
  // cfa is a sensor strip and must give no candidate.
  const uint32_t sub_ycbcr = t.ifd({{259, 3, 1, 7},
                                    {262, 3, 1, 6},
                                    {273, 4, 1, ycbcr_at},
                                    {279, 4, 1, static_cast<uint32_t>(ycbcr.size())}});
  const uint32_t sub_cfa = t.ifd({{259, 3, 1, 7},
                                  {262, 3, 1, 32803},
                                  {273, 4, 1, cfa_at},
                                  {279, 4, 1, static_cast<uint32_t>(cfa.size())}});
  // A SubIFD declaring too many entries is skipped quietly.
  const uint32_t sub_bad = t.blob(fixture::le16(1025) + std::string(64, '\0'));
  // Tag 330 in IFD0 points here with a count of 3: one 32-bit offset per SubIFD.
  const uint32_t list =
      t.blob(fixture::le32(sub_ycbcr) + fixture::le32(sub_cfa) + fixture::le32(sub_bad));
  // IFD1 points back at IFD0: the loop ends without repeating it.
  const uint32_t ifd1_placeholder_next = 8;
  const uint32_t ifd1 =
      t.ifd({{513, 4, 1, small_at}, {514, 4, 1, static_cast<uint32_t>(small.size())}},
            ifd1_placeholder_next);
  const uint32_t ifd0 = t.ifd({{274, 3, 1, 8}, {330, 4, 3, list}}, ifd1);
  // Once finished, ifd1 + 2 + 2 * 12 is IFD1's next-offset field, just past its 2-byte entry count
  // and its two 12-byte entries.
  std::string file = t.finish(ifd0);
  // Point IFD1's next offset at IFD0 (it was written before IFD0's offset was known).
  file.replace(ifd1 + 2 + 2 * 12, 4, fixture::le32(ifd0));

  auto result = scan(file);
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_EQ(result->orientation, 8);
  // Larger area comes first: the 640x480 SubIFD JPEG, then the 160x120 IFD1 one. The 800x600 strip
  // and the oversized SubIFD give nothing.
  ASSERT_EQ(result->candidates.size(), 2u);
  EXPECT_EQ(result->candidates[0], (PreviewCandidate{ycbcr_at, ycbcr.size(), 640, 480}));
  EXPECT_EQ(result->candidates[1], (PreviewCandidate{small_at, small.size(), 160, 120}));

  auto metadata = scan(file, ScanMode::Metadata);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(
      metadata->metadata_blocks.empty());  // a plain TIFF is read directly by the EXIF reader
}

TEST(EmbeddedPreview, Rw2MetadataIsItsHeadBlockThenItsJpgFromRaw) {
  const std::string jpeg = fixture::make_jpeg(96, 64, 3);
  // The builder gets 85 here where the other files use its default. The head block still comes
  // back with 42 in bytes 2 and 3, as checked below.
  TiffBuilder t(85);
  const uint32_t jpeg_at = t.blob(jpeg);
  // Entry 46 holds the JPEG as a type-7 value whose count is its byte length.
  const uint32_t ifd0 = t.ifd({t.ascii(0x010F, "Panasonic"),
                               t.ascii(0x0110, "DC-G9"),
                               {46, 7, static_cast<uint32_t>(jpeg.size()), jpeg_at}});
  const std::string file = t.finish(ifd0);

  auto previews = scan(file);
  ASSERT_TRUE(previews) << error_of(previews);
  ASSERT_EQ(previews->candidates.size(), 1u);
  EXPECT_EQ(previews->candidates[0], (PreviewCandidate{jpeg_at, jpeg.size(), 96, 64}));

  auto metadata = scan(file, ScanMode::Metadata);
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->metadata_blocks.size(), 2u);
  EXPECT_EQ(metadata->metadata_blocks[0].kind, MetadataBlockKind::Tiff);
  EXPECT_EQ(metadata->metadata_blocks[0].bytes.size(), file.size());
  EXPECT_EQ(metadata->metadata_blocks[0].bytes[2], 0x2A);
  EXPECT_EQ(metadata->metadata_blocks[0].bytes[3], 0x00);
  EXPECT_EQ(metadata->metadata_blocks[1].kind, MetadataBlockKind::Jpeg);
  EXPECT_EQ(metadata->metadata_blocks[1].bytes.size(), jpeg.size());

  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "P1000001.RW2", file);
  auto record = extract_raw_metadata(dir / "P1000001.RW2");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->camera_make, "Panasonic");
  // No serial tag is given, so the serial is built from make and model joined by a colon.
  EXPECT_EQ(record->camera_serial, "Panasonic:DC-G9");

  // A CR2-like TIFF (magic 42, no JpgFromRaw) offers no blocks: the EXIF reader reads it directly.
  TiffBuilder cr2;
  const uint32_t cr2_jpeg = cr2.blob(jpeg);
  const std::string cr2_file =
      cr2.finish(cr2.ifd({cr2.ascii(0x010F, "Canon"),
                          {513, 4, 1, cr2_jpeg},
                          {514, 4, 1, static_cast<uint32_t>(jpeg.size())}}));
  auto none = scan(cr2_file, ScanMode::Metadata);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->metadata_blocks.empty());
}

TEST(EmbeddedPreview, CandidateValidationAndOrder) {
  // One JPEGInterchangeFormat candidate per IFD of a chain.
  struct Item {
    std::string jpeg;
    bool accepted;
  };
  // One more row of 16384 raises the area from 199,999,488 to 200,015,872 pixels, and that
  // candidate is refused. Frame bytes 0xC0 to 0xC2 pass, while 0xC3, a precision of 12 and a JPEG
  // with no frame header are refused.
  std::vector<Item> items = {
      {fake_jpeg(16384, 12207), true},
      {fake_jpeg(16384, 12208), false},
      {fake_jpeg(100, 100, 0xC3), false},
      {fake_jpeg(100, 100, 0xC0, 12), false},
      {fake_jpeg(300, 200, 0xC2), true},
      {fake_jpeg(200, 300, 0xC1, 8, 200), true},
      {fake_jpeg(200, 300, 0xC0, 8, 100), true},
      {fake_jpeg(50, 50), true},
      {fake_jpeg(40, 40), true},
      {fake_jpeg(30, 30), true},
      {fake_jpeg(20, 20), true},
      {fake_jpeg(10, 10), true},
      {"\xFF\xD8\xFF\xD9" + std::string(60, '\0'), false},
  };
  TiffBuilder t;
  std::vector<uint32_t> offsets;
  for (const Item& item : items) offsets.push_back(t.blob(item.jpeg));
  // The same (offset, length) twice is one candidate.
  offsets.push_back(offsets[7]);
  items.push_back(items[7]);
  uint32_t next = 0;
  // The chain is built from the last IFD back, so each IFD can name the already-written next one.
  // Item 0 ends up first, and 0 ends the chain.
  for (size_t i = items.size(); i-- > 0;) {
    next = t.ifd(
        {{513, 4, 1, offsets[i]}, {514, 4, 1, static_cast<uint32_t>(items[i].jpeg.size())}}, next);
  }
  auto result = scan(t.finish(next));
  ASSERT_TRUE(result) << error_of(result);
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& c : result->candidates) sizes.emplace_back(c.width, c.height);
  // Nine distinct candidates are accepted by the rules above, but eight come back, sorted by area;
  // the 10x10 one is not among them.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {16384, 12207}, {200, 300}, {200, 300}, {300, 200}, {50, 50}, {40, 40}, {30, 30}, {20, 20}};
  EXPECT_EQ(sizes, expected);
  // Equal areas: the longer candidate first.
  EXPECT_EQ(result->candidates[1].length, 200u);
  EXPECT_EQ(result->candidates[2].length, 100u);
  EXPECT_EQ(result->candidates[3].length, 64u);
}

TEST(EmbeddedPreview, Cr3YieldsPreviewTracksBlocksAndOrientation) {
  TiffBuilder cmt1;
  // CMT1 gives make, model and orientation 6.
  const uint32_t cmt1_ifd0 =
      cmt1.ifd({cmt1.ascii(0x010F, "Canon"), cmt1.ascii(0x0110, "Canon EOS R7"), {274, 3, 1, 6}});
  TiffBuilder cmt2;
  // CMT2 also names a make: the first block's make wins, the lens only the second block has is
  // used.
  const uint32_t cmt2_ifd0 = cmt2.ifd({cmt2.ascii(0x010F, "Other"),
                                       cmt2.ascii(0x9003, "2024:05:17 09:30:00"),
                                       cmt2.ascii(0x9011, "+02:00"),
                                       {0x8827, 3, 1, 800},
                                       cmt2.ascii(0xA431, "0123456789"),
                                       cmt2.ascii(0xA434, "RF24-70mm F2.8")});
  // The PRVW JPEG plus three preview tracks. Candidates are merged by area, so PRVW lands third.
  const std::string prvw = fixture::make_jpeg(200, 150);
  const std::vector<std::string> tracks = {
      fixture::make_jpeg(400, 300), fixture::make_jpeg(300, 200), fixture::make_jpeg(100, 80)};
  const std::string file =
      fixture::build_cr3(prvw, tracks, cmt1.finish(cmt1_ifd0), cmt2.finish(cmt2_ifd0));

  auto previews = scan(file);
  ASSERT_TRUE(previews) << error_of(previews);
  EXPECT_EQ(previews->orientation, 6);
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& c : previews->candidates) sizes.emplace_back(c.width, c.height);
  EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {400, 300}, {300, 200}, {200, 150}, {100, 80}}));
  const auto& prvw_candidate = previews->candidates[2];
  // The candidate's offset and length slice exactly the PRVW JPEG out of the file.
  EXPECT_EQ(file.substr(prvw_candidate.offset, prvw_candidate.length), prvw);

  auto metadata = scan(file, ScanMode::Metadata);
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->metadata_blocks.size(), 2u);
  // The first block is CMT1's bytes.
  EXPECT_EQ(metadata->metadata_blocks[0].bytes.size(), cmt1.finish(cmt1_ifd0).size());

  // The RAW EXIF reader merges CMT1 and CMT2.
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "IMG_0001.CR3", file);
  auto record = extract_raw_metadata(dir / "IMG_0001.CR3");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->camera_make, "Canon");
  EXPECT_EQ(record->camera_model, "Canon EOS R7");
  EXPECT_EQ(record->lens_model, "RF24-70mm F2.8");
  EXPECT_EQ(record->camera_serial, "0123456789");
  // 09:30 at +02:00 becomes 07:30 UTC.
  EXPECT_EQ(record->capture_time, "2024-05-17T07:30:00Z");
  EXPECT_EQ(record->iso, 800u);
}

TEST(EmbeddedPreview, RefusesDamagedAndHostileContainers) {
  const std::string zeros12(12, '\0');
  std::string too_many_boxes = fixture::box("ftyp", "crx " + fixture::be32(1));
  // 4100 empty free boxes follow ftyp.
  for (int i = 0; i < 4100; ++i) too_many_boxes += fixture::box("free", "");
  std::string ifd0_too_large = "II" + fixture::le16(42) + fixture::le32(8) + fixture::le16(1025);
  ifd0_too_large.resize(64, '\0');
  // IFD0 declaring 1000 entries in a 40-byte file: refused before anything is allocated.
  std::string ifd0_truncated = "II" + fixture::le16(42) + fixture::le32(8) + fixture::le16(1000);
  ifd0_truncated.resize(40, '\0');
  // An IFD offset of 0xFFFFFFF0, that is 4294967280, in a 16-byte file; reading its 2-byte entry
  // count fails.
  const std::string big_endian_ifd_past_end =
      "MM" + fixture::be16(42) + fixture::be32(0xFFFFFFF0u) + "12345678";

  // A plain box header is 8 bytes, so a size of 4 is refused. A size of 1 means a 64-bit size
  // follows, making the header 16 bytes, so 12 is refused. The 12004-byte read is 1000 entries of
  // 12 bytes plus a 4-byte next offset, starting at 10, right after the count at 8. The recognised
  // 36-byte RAF header still needs 92 bytes from the start.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(11, 'x'), "RAW decode failed: file too small to be a RAW container"},
      {zeros12, "RAW decode failed: unrecognised RAW container"},
      {"FUJIFILMCCD-", "RAW decode failed: unrecognised RAW container"},
      {fixture::make_jpeg(8, 8), "RAW decode failed: unrecognised RAW container"},
      {fixture::make_png_with_alpha(8, 8), "RAW decode failed: unrecognised RAW container"},
      {fixture::box("ftyp", "crx " + fixture::be32(1)) + fixture::be32(4) + "free" +
           std::string(8, '\0'),
       "RAW decode failed: box size 4 smaller than its header"},
      {fixture::box("ftyp", "crx " + fixture::be32(1)) + fixture::be32(1) + "free" +
           fixture::be64(12) + std::string(8, '\0'),
       "RAW decode failed: box size 12 smaller than its header"},
      {too_many_boxes, "RAW decode failed: too many ISO-BMFF boxes"},
      {ifd0_too_large, "RAW decode failed: IFD declares 1025 entries"},
      {ifd0_truncated,
       "RAW decode failed: read of 12004 bytes at 10 runs past the end of the file (40)"},
      {big_endian_ifd_past_end,
       "RAW decode failed: read of 2 bytes at 4294967280 runs past the end of the file (16)"},
      {"FUJIFILMCCD-RAW " + std::string(20, '\0'),
       "RAW decode failed: read of 92 bytes at 0 runs past the end of the file (36)"},
  };
  for (const auto& [file, message] : cases) {
    EXPECT_EQ(error_of(scan(file)), message);
  }
}

TEST(EmbeddedPreview, Cr3BoxesPastTheirParentEndOnlyTheirWalk) {
  const std::string ftyp = fixture::box("ftyp", "crx " + fixture::be32(1));
  // The PRVW box sits 8 bytes into the uuid payload, with 4 bytes before its JPEG. The last case
  // shows those 8 bytes are required.
  const std::string prvw = fixture::uuid_box(
      fixture::kPrvwUuid,
      std::string(8, '\0') +
          fixture::box("PRVW", std::string(4, '\0') + fixture::make_jpeg(64, 48)));
  // A top-level box running past the end of the file ends the walk and keeps what came before.
  auto kept = scan(ftyp + prvw + fixture::be32(1000) + "mdat" + std::string(16, '\0'));
  ASSERT_TRUE(kept) << error_of(kept);
  EXPECT_EQ(kept->candidates.size(), 1u);
  // A child running past "moov" drops the whole "moov" silently.
  const std::string bad_moov =
      fixture::box("moov", fixture::be32(500) + "trak" + std::string(8, '\0'));
  auto dropped = scan(ftyp + bad_moov + prvw);
  ASSERT_TRUE(dropped) << error_of(dropped);
  EXPECT_EQ(dropped->candidates.size(), 1u);
  // "PRVW" at the very start of the uuid payload gives no candidate.
  auto none =
      scan(ftyp + fixture::uuid_box(fixture::kPrvwUuid, "PRVW" + fixture::make_jpeg(64, 48)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->candidates.empty());
}

TEST(BoundedRead, RefusesOverCapOverflowAndPastEnd) {
  // The arguments are offset, length, cap and file size, as the messages show. A read ending
  // exactly at both the cap and the file end is allowed.
  EXPECT_TRUE(check_read_range(0, 16, 16, 16));
  EXPECT_EQ(check_read_range(0, 17, 16, 100).error().message(),
            "RAW decode failed: read of 17 bytes exceeds the 16 cap");
  // UINT64_MAX plus 2 wraps, so the range is refused before any bounds check.
  EXPECT_EQ(check_read_range(UINT64_MAX, 2, 16, 100).error().message(),
            "RAW decode failed: read range overflows");
  EXPECT_EQ(check_read_range(90, 11, 16, 100).error().message(),
            "RAW decode failed: read of 11 bytes at 90 runs past the end of the file (100)");
  const std::string data = "0123456789";
  // Reads 4 bytes at offset 3 with a cap of 4, the largest read the cap allows.
  auto read = read_buffer_range(bytes_of(data), 3, 4, 4);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "3456");
}

}  // namespace
}  // namespace lumivar::imaging::media
