/*
 * Builds synthetic media for the imaging tests. It makes small two-colour images through libvips
 * and encodes fixed-width integers. A TiffBuilder grows a little-endian TIFF buffer blob by blob,
 * and container builders write RAF, CR3, sensor RAW or DNG, and RW2 files. Editors rewrite a
 * block's offset or byte count in an existing TIFF-structured file, finding the fields with the
 * production TIFF reading functions. Each libvips helper starts the image library itself.
 * TiffBuilder places every blob and IFD at the next even offset; the sensor RAW and RW2 builders
 * predict their IFD and data positions from that rule and throw logic_error if placement differs.
 */
#include "media_fixture.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include <vips/vips.h>

#include "imaging/image_library/image_library.h"
#include "imaging/media/byte_source.h"
#include "imaging/media/decoded_image.h"
#include "imaging/media/tiff_ifd.h"

namespace lumivar::imaging::media::fixture {
namespace {

// Sets the orientation tag only when it is non-zero, then encodes by the suffix, which can carry
// saver options such as "[Q=90]". The GLib-allocated buffer is copied into a string and freed; a
// failed save throws with the libvips error text.
std::string save(VipsImage* image, const char* suffix, int orientation) {
  if (orientation != 0) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t len = 0;
  if (vips_image_write_to_buffer(image, suffix, &buf, &len, nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

// Fills interleaved 8-bit pixels, left half one colour and right half the other: for width 5, x <
// 2 takes the left colour, so the left gets two columns and the right three. Only the first
// `bands` entries of each 4-entry colour are used.
std::string make_image(int width, int height, int bands, const uint8_t left[4],
                       const uint8_t right[4], const char* suffix, int orientation) {
  image_library::start();
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* colour = x < width / 2 ? left : right;
      for (int b = 0; b < bands; ++b)
        pixels[(static_cast<size_t>(y) * width + x) * bands + b] = colour[b];
    }
  }
  // The pixels are copied into the image, so the image does not depend on the vector's storage.
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                     bands, VIPS_FORMAT_UCHAR);
  // Marks the bands as sRGB so savers treat 3 or 4 bands as RGB or RGBA.
  image->Type = VIPS_INTERPRETATION_sRGB;
  std::string out = save(image, suffix, orientation);
  g_object_unref(image);
  return out;
}

// Writes the low `bytes` bytes of v, most significant first when big: 0x0102 in two bytes gives 01
// 02 big-endian and 02 01 little-endian.
void append(std::string& s, uint64_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = big ? (bytes - 1 - i) * 8 : i * 8;
    s.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

}  // namespace

std::string make_jpeg(int width, int height, int orientation) {
  const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
  return make_image(width, height, 3, red, blue, ".jpg[Q=90]", orientation);
}

std::string make_image_as(int width, int height, const std::string& suffix) {
  const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
  if (suffix != ".bmp") return make_image(width, height, 3, red, blue, suffix.c_str(), 0);
  // libvips writes BMP only through ImageMagick.
  image_library::start();
  const std::string png = make_image(width, height, 3, red, blue, ".png", 0);
  // The PNG is decoded back and saved through the ImageMagick saver; a null image or a failed save
  // throws.
  VipsImage* image = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  void* buf = nullptr;
  size_t len = 0;
  if (image == nullptr ||
      vips_magicksave_buffer(image, &buf, &len, "format", "bmp", nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(image);
  return out;
}

// Left half opaque green, right half fully transparent white, giving an alpha band with both
// extremes.
std::string make_png_with_alpha(int width, int height) {
  const uint8_t green[4] = {0, 255, 0, 255}, clear[4] = {255, 255, 255, 0};
  return make_image(width, height, 4, green, clear, ".png", 0);
}

ImageShape image_shape(const std::string& path) {
  image_library::start();
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) throw std::runtime_error(vips_error_buffer());
  ImageShape shape{vips_image_get_width(image), vips_image_get_height(image),
                   vips_image_get_bands(image)};
  g_object_unref(image);
  return shape;
}

std::vector<int> pixel_at(const std::string& path, int x, int y) {
  image_library::start();
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) throw std::runtime_error(vips_error_buffer());
  double* values = nullptr;
  int n = 0;
  vips_getpoint(image, &values, &n, x, y, nullptr);
  std::vector<int> out;
  // Each band value is rounded to the nearest integer by adding 0.5 before truncation, which holds
  // for the non-negative values of 8-bit images.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<int>(values[i] + 0.5));
  g_free(values);
  g_object_unref(image);
  return out;
}

std::string be16(uint16_t v) {
  std::string s;
  append(s, v, 2, true);
  return s;
}
std::string be32(uint32_t v) {
  std::string s;
  append(s, v, 4, true);
  return s;
}
std::string be64(uint64_t v) {
  std::string s;
  append(s, v, 8, true);
  return s;
}
std::string le16(uint16_t v) {
  std::string s;
  append(s, v, 2, false);
  return s;
}
std::string le32(uint32_t v) {
  std::string s;
  append(s, v, 4, false);
  return s;
}

// Starts with the "II" little-endian mark, the given magic and a zero IFD0 offset at bytes 4 to 7,
// which finish fills in; data_ is therefore 8 bytes long before the first blob.
TiffBuilder::TiffBuilder(uint16_t magic) { data_ = "II" + le16(magic) + le32(0); }

uint32_t TiffBuilder::blob(std::string_view bytes) {
  // Pads to an even offset first, so a 9-byte buffer gets one zero byte and the blob starts at 10.
  if (data_.size() % 2 != 0) data_.push_back('\0');
  const auto offset = static_cast<uint32_t>(data_.size());
  data_.append(bytes);
  return offset;
}

// Writes a 2-byte entry count, then 12 bytes per entry (tag, type, count, value) in the order
// given, then the 4-byte next-IFD offset: 2 + 12n + 4 bytes in all. Entries are not sorted here;
// callers sort them when tag order matters.
uint32_t TiffBuilder::ifd(const std::vector<Entry>& entries, uint32_t next) {
  std::string block = le16(static_cast<uint16_t>(entries.size()));
  for (const Entry& e : entries)
    block += le16(e.tag) + le16(e.type) + le32(e.count) + le32(e.value);
  block += le32(next);
  return blob(block);
}

TiffBuilder::Entry TiffBuilder::ascii(uint16_t tag, std::string_view text) {
  std::string value(text);
  value.push_back('\0');
  const auto count = static_cast<uint32_t>(value.size());
  // Text of up to 4 bytes with its NUL is packed into the value field, first byte lowest, as TIFF
  // stores short values inline; "   " plus NUL has count 4 and stays inline.
  if (count <= 4) {
    value.resize(4, '\0');
    return {
        tag, 2, count,
        static_cast<uint32_t>(static_cast<uint8_t>(value[0]) | static_cast<uint8_t>(value[1]) << 8 |
                              static_cast<uint8_t>(value[2]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(value[3])) << 24)};
  }
  // Longer text is appended as a blob right away, before the IFD that refers to it.
  return {tag, 2, count, blob(value)};
}

std::string TiffBuilder::finish(uint32_t ifd0_offset) {
  std::string out = data_;
  // Only a copy is patched, so the builder can still be used after finish.
  out.replace(4, 4, le32(ifd0_offset));
  return out;
}

// Writes a RAF-style file: a fixed header text padded to 84 bytes, the big-endian JPEG offset
// (100) and length, zero padding to byte 100, then the JPEG. A negative length_field writes the
// JPEG's real size; any other value is written as is, so tests can declare a wrong length.
std::string build_raf(std::string_view jpeg, int64_t length_field) {
  std::string out = "FUJIFILMCCD-RAW 0201FF383501";
  out.resize(84, '\0');
  const uint32_t offset = 100;
  out += be32(offset);
  out += be32(length_field < 0 ? static_cast<uint32_t>(jpeg.size())
                               : static_cast<uint32_t>(length_field));
  out.resize(offset, '\0');
  out.append(jpeg);
  return out;
}

// An ISO BMFF box is a 4-byte big-endian size counting the 8-byte header, then the 4-character
// type and the payload; a 10-byte payload gives size 18.
std::string box(std::string_view type, std::string_view payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

// Same as box but with type "uuid" and the 16-byte extended type, so the header is 24 bytes.
std::string uuid_box(const uint8_t (&uuid)[16], std::string_view payload) {
  return be32(static_cast<uint32_t>(24 + payload.size())) + "uuid" +
         std::string(reinterpret_cast<const char*>(uuid), 16) + std::string(payload);
}

// Extended types of the two uuid boxes that build_cr3 writes, the first wrapping the PRVW preview
// and the second the CMT1 and CMT2 boxes.
const uint8_t kPrvwUuid[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                               0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
const uint8_t kCr3MetadataUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                      0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// Lays out ftyp, then the preview uuid box (8 zero bytes, then PRVW), then moov with the metadata
// uuid box and one trak per track JPEG, then mdat holding the track JPEGs back to back.
std::string build_cr3(std::string_view prvw_jpeg, const std::vector<std::string>& track_jpegs,
                      std::string_view cmt1, std::string_view cmt2) {
  const std::string ftyp = box("ftyp", std::string("crx ") + be32(1) + "crx isom");
  // PRVW box: a few header bytes before the JPEG, as cameras write them.
  const std::string prvw = box("PRVW", std::string(12, '\x01') + std::string(prvw_jpeg));
  const std::string prvw_uuid = uuid_box(kPrvwUuid, std::string(8, '\0') + prvw);
  auto build_moov = [&](uint64_t mdat_payload_start) {
    std::string children = uuid_box(kCr3MetadataUuid, box("CMT1", cmt1) + box("CMT2", cmt2));
    uint64_t offset = mdat_payload_start;
    for (const std::string& jpeg : track_jpegs) {
      // stsz holds version and flags 0, a fixed sample size equal to the JPEG size and one sample.
      // stco holds version and flags 0 and one chunk whose offset is where this JPEG starts in the
      // file, cut to 32 bits.
      const std::string stsz =
          box("stsz", be32(0) + be32(static_cast<uint32_t>(jpeg.size())) + be32(1));
      const std::string stco = box("stco", be32(0) + be32(1) + be32(static_cast<uint32_t>(offset)));
      children += box("trak", box("mdia", box("minf", box("stbl", stsz + stco))));
      offset += jpeg.size();
    }
    return box("moov", children);
  };
  const std::string prefix_without_moov = ftyp + prvw_uuid;
  // moov is built once with a dummy start to learn its size, which does not depend on the offsets
  // since each is a fixed 4-byte field. The real start is prefix + moov + the 8-byte mdat header,
  // and moov is rebuilt with it.
  const size_t moov_size = build_moov(0).size();
  const uint64_t mdat_payload_start = prefix_without_moov.size() + moov_size + 8;
  std::string mdat_payload;
  for (const std::string& jpeg : track_jpegs) mdat_payload += jpeg;
  return prefix_without_moov + build_moov(mdat_payload_start) + box("mdat", mdat_payload);
}

// Writes one strip of 16-bit little-endian CFA samples under a single IFD0, or tiles when
// tile_rows is set, adding DNG tags, a preview JPEG and XMP on request.
std::string build_sensor_raw(uint32_t width, uint32_t height, const SensorRawOptions& options) {
  TiffBuilder t;
  std::string pixels;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool out_of_range = options.samples_out_of_range && (x + y) % 7 == 0;
      // Samples follow (x*997 + y*61) % 4000 + 500, so they range from 500 to 4499; x = 1, y = 0
      // gives 1497. With samples_out_of_range, every sample where (x + y) % 7 == 0 becomes 0x7fff.
      pixels += le16(out_of_range ? 0x7fff : static_cast<uint16_t>((x * 997 + y * 61) % 4000 + 500));
    }
  }
  // Sample bits are 16 for DNG and 14 otherwise, and compression is 7 for lossless JPEG and 1
  // otherwise. The last two entries pack a 2x2 repeat (two SHORTs) and four BYTE colour indices 0,
  // 1, 1, 2 into their value fields.
  std::vector<TiffBuilder::Entry> entries = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, 1, options.dng ? 16u : 14u},
      {259, 3, 1, options.lossless_jpeg ? 7u : 1u},
      {262, 3, 1, 32803},
      t.ascii(271, "Lumivar"),
      t.ascii(272, "Test Body"),
      {273, 4, 1, 0},  // the strip offset, known once the IFD is placed
      {274, 3, 1, 1},
      {277, 3, 1, 1},
      {278, 4, 1, height},
      {279, 4, 1, static_cast<uint32_t>(pixels.size())},
      {33421, 3, 2, 2 | (2u << 16)},
      {33422, 1, 4, 0 | (1u << 8) | (1u << 16) | (2u << 24)},
  };
  if (options.dng) {
    // Adds DNG extras: nine SRATIONALs of 10000/10000 forming an identity matrix, and three
    // RATIONALs 1/2, 1/1, 1/2, both stored as blobs before the IFD.
    std::string matrix;
    const int32_t identity[9] = {10000, 0, 0, 0, 10000, 0, 0, 0, 10000};
    for (int32_t v : identity) matrix += le32(static_cast<uint32_t>(v)) + le32(10000);
    const uint32_t matrix_at = t.blob(matrix);
    const uint32_t neutral_at = t.blob(le32(1) + le32(2) + le32(1) + le32(1) + le32(1) + le32(2));
    entries.insert(entries.end(), {{254, 4, 1, 0},
                                   {284, 3, 1, 1},
                                   {50706, 1, 4, 1 | (4u << 8)},
                                   t.ascii(50708, "Lumivar Test Body"),
                                   {50717, 3, 1, 4095},
                                   {50721, 10, 9, matrix_at},
                                   {50728, 5, 3, neutral_at},
                                   {50778, 3, 1, 21}});
  }
  if (!options.preview_jpeg.empty()) {
    // The preview is stored as a blob and pointed to by tags 513 and 514, the offset and length
    // pair that find_block_fields follows.
    const uint32_t preview_at = t.blob(options.preview_jpeg);
    entries.push_back({513, 4, 1, preview_at});
    entries.push_back({514, 4, 1, static_cast<uint32_t>(options.preview_jpeg.size())});
  }
  // XMP goes in as BYTE data whose count is its own length.
  if (!options.xmp.empty())
    entries.push_back({700, 1, static_cast<uint32_t>(options.xmp.size()), t.blob(options.xmp)});
  const auto by_tag = [](const auto& a, const auto& b) { return a.tag < b.tag; };
  if (options.tile_rows != 0) {
    // The two tile tables at the next even offset, the tiles right after them, IFD0 last.
    const uint32_t tile_bytes = width * options.tile_rows * 2;
    const uint32_t tiles = static_cast<uint32_t>(pixels.size() / tile_bytes);
    const uint32_t tables_at = static_cast<uint32_t>((t.size() + 1) / 2 * 2);
    std::string offsets, counts;
    for (uint32_t i = 0; i < tiles; ++i) {
      offsets += le32(tables_at + 8 * tiles + i * tile_bytes);
      counts += le32(tile_bytes);
    }
    const uint32_t offsets_at = t.blob(offsets), counts_at = t.blob(counts);
    // The blobs must land where the offsets were computed; padding that shifted them makes this
    // check throw.
    if (offsets_at != tables_at || t.blob(pixels) != tables_at + 8 * tiles)
      throw std::logic_error("sensor RAW layout moved");
    // Strip tags are removed, so the file describes its data only through the tile tags 322 to
    // 325.
    std::erase_if(entries,
                  [](const auto& e) { return e.tag == 273 || e.tag == 278 || e.tag == 279; });
    entries.insert(entries.end(), {{322, 4, 1, width},
                                   {323, 4, 1, options.tile_rows},
                                   {324, 4, tiles, offsets_at},
                                   {325, 4, tiles, counts_at}});
    std::sort(entries.begin(), entries.end(), by_tag);
    return t.finish(t.ifd(entries));
  }
  std::sort(entries.begin(), entries.end(), by_tag);
  // The IFD goes at the next even offset and the strip right after it.
  const uint32_t ifd_at = static_cast<uint32_t>((t.size() + 1) / 2 * 2);
  // The strip follows the IFD directly: 14 entries at 100 put it at 100 + 2 + 168 + 4 = 274. No
  // blob is added between computing ifd_at and calling t.ifd, so the IFD lands there.
  const uint32_t strip_at = ifd_at + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
  for (auto& e : entries) {
    if (e.tag == 273) e.value = strip_at;
  }
  const uint32_t ifd0 = t.ifd(entries);
  const uint32_t strip = t.blob(pixels);
  if (ifd0 != ifd_at || strip != strip_at) throw std::logic_error("sensor RAW layout moved");
  std::string out = t.finish(ifd0);
  // sensor_bytes_kept cuts the file to that many bytes of sample data, leaving the declared strip
  // byte count larger than what is present.
  if (options.sensor_bytes_kept != 0) out.resize(strip_at + options.sensor_bytes_kept);
  return out;
}

// Writes an RW2-style file with magic 85: the JPEG blob first, then one IFD with its entries
// already in ascending tag order, then, when bytes_kept is non-zero, that many zero bytes of
// sensor data. declared_bytes goes into the strip byte count unchanged, so it can differ from the
// bytes present.
std::string build_rw2(uint32_t width, uint32_t height, std::string_view jpeg,
                      uint32_t declared_bytes, uint32_t bytes_kept) {
  TiffBuilder t(85);
  const uint32_t jpeg_at = t.blob(jpeg);
  std::vector<TiffBuilder::Entry> entries = {
      {1, 7, 4, 0x30313330},  // PanasonicRawVersion "0310"
      {2, 3, 1, width},       // SensorWidth
      {3, 3, 1, height},      // SensorHeight
      {4, 3, 1, 0},
      {5, 3, 1, 0},
      {6, 3, 1, height},
      {7, 3, 1, width},
      {10, 3, 1, 12},  // BitsPerSample
      {23, 3, 1, 100},
      {46, 7, static_cast<uint32_t>(jpeg.size()), jpeg_at},  // JpgFromRaw
      t.ascii(271, "Panasonic"),
      t.ascii(272, "DMC-GH4"),
      {273, 4, 1, 0},  // StripOffsets, known once the IFD is placed
      {274, 3, 1, 1},
      {278, 3, 1, height},
      {279, 4, 1, declared_bytes},
      {280, 4, 1, 0},  // RawDataOffset, the same
  };
  // Both the strip offset and tag 280 point just past the IFD, computed as in build_sensor_raw.
  const uint32_t ifd_at = static_cast<uint32_t>((t.size() + 1) / 2 * 2);
  const uint32_t data_at = ifd_at + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
  for (auto& e : entries) {
    if (e.tag == 273 || e.tag == 280) e.value = data_at;
  }
  if (t.ifd(entries) != ifd_at) throw std::logic_error("RW2 layout moved");
  if (bytes_kept != 0 && t.blob(std::string(bytes_kept, '\0')) != data_at)
    throw std::logic_error("RW2 layout moved");
  return t.finish(ifd_at);
}

namespace {

// Where, in a TIFF-structured file, the offset and the byte count of the one block at `offset`
// are stored: the single StripOffsets, TileOffsets or JPEGInterchangeFormat value of one IFD (in
// the IFD0 chain or its SubIFDs) and its StripByteCounts, TileByteCounts or
// JPEGInterchangeFormatLength. Throws unless exactly one IFD holds that block.
struct BlockFields {
  // Byte order of the file, used when the fields are rewritten.
  ByteOrder order;
  // File position of the offset entry's 4-byte value field.
  size_t offset_at;
  // File position of the matching count entry's 4-byte value field.
  size_t count_at;
};
// Walks every IFD reachable from IFD0 through next offsets and SubIFDs (tag 330) with a stack. It
// records each IFD holding a single LONG offset equal to `offset` together with its single LONG
// count tag.
BlockFields find_block_fields(std::string_view file, uint32_t offset) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  const BufferSource source(bytes);
  auto header = read_tiff_header(source);
  if (!header) throw std::runtime_error(header.error().message());
  const ByteOrder order = header->order;
  const auto count_tag = [](uint16_t offset_tag) -> uint16_t {
    switch (offset_tag) {
      case 273:
        return 279;
      case 324:
        return 325;
      case 513:
        return 514;
      default:
        return 0;
    }
  };
  std::vector<uint32_t> pending = {header->ifd0_offset};
  std::set<uint32_t> seen;
  std::vector<BlockFields> found;
  while (!pending.empty()) {
    const uint32_t at = pending.back();
    pending.pop_back();
    // Offset 0 ends a chain, and the seen set stops IFDs that point back to one already visited;
    // an unreadable IFD is skipped along with its links.
    if (at == 0 || !seen.insert(at).second) continue;
    auto ifd = read_ifd(source, order, at);
    if (!ifd) continue;
    pending.push_back(ifd->next_offset);
    // An entry's value field sits after the 2-byte count and 8 bytes of tag, type and count: entry
    // 3 of an IFD at 100 has its value at 100 + 2 + 36 + 8 = 146.
    const auto field_at = [&](size_t i) { return at + 2 + 12 * i + 8; };
    std::optional<size_t> offset_field;
    uint16_t wanted_count = 0;
    for (size_t i = 0; i < ifd->entries.size(); ++i) {
      const IfdEntry& e = ifd->entries[i];
      if (e.tag == 330) {
        auto list = read_entry_value(source, order, e, 1024);
        // Each 4-byte SubIFD offset is queued, read in the file's byte order.
        for (size_t k = 0; list && k + 4 <= list->size(); k += 4)
          pending.push_back(load_u32(order, list->data() + k));
      }
      // Only a single LONG offset value matches; if several offset tags in one IFD match, the last
      // one sets the count tag looked for.
      if (count_tag(e.tag) != 0 && e.count == 1 && e.type == kTiffLong &&
          e.field_u32(order) == offset) {
        offset_field = field_at(i);
        wanted_count = count_tag(e.tag);
      }
    }
    // The count must be a single LONG in the same IFD, so an offset without its count adds nothing
    // to found.
    for (size_t i = 0; offset_field && i < ifd->entries.size(); ++i) {
      const IfdEntry& e = ifd->entries[i];
      if (e.tag == wanted_count && e.count == 1 && e.type == kTiffLong)
        found.push_back({order, *offset_field, field_at(i)});
    }
  }
  // Zero matches, or matches in several IFDs, throw, so an edit never touches an ambiguous block.
  if (found.size() != 1) throw std::logic_error("no single IFD holds a block at that offset");
  return found[0];
}

void store_u32(std::string& file, const BlockFields& fields, size_t at, uint32_t value) {
  // Overwrites the four bytes in place in the file's own byte order.
  file.replace(at, 4, fields.order == ByteOrder::Big ? be32(value) : le32(value));
}

}  // namespace

std::string with_declared_data_bytes(std::string file, uint32_t data_offset,
                                     uint32_t declared_bytes) {
  // Only the byte count is rewritten; the data and its offset stay as they are.
  const BlockFields fields = find_block_fields(file, data_offset);
  store_u32(file, fields, fields.count_at, declared_bytes);
  return file;
}

std::string with_embedded_jpeg(std::string file, uint32_t preview_offset, std::string_view jpeg) {
  const BlockFields fields = find_block_fields(file, preview_offset);
  // The new JPEG goes at the current end of the file, so its offset is the size before appending;
  // the old block's bytes stay in the file but this field no longer points to them.
  store_u32(file, fields, fields.offset_at, static_cast<uint32_t>(file.size()));
  store_u32(file, fields, fields.count_at, static_cast<uint32_t>(jpeg.size()));
  file += jpeg;
  return file;
}

}  // namespace lumivar::imaging::media::fixture
