// Builders of small test files: JPEG and PNG images made with libvips, and RAF, CR3 and TIFF
// containers laid out byte by byte with real JPEG payloads inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::imaging::media::fixture {

// A w x h JPEG whose left half is red and right half blue, with an EXIF Orientation tag when
// `orientation` is not 0.
std::string make_jpeg(int width, int height, int orientation = 0);

// A w x h image in the format of `suffix` (".png", ".webp", ".tif", ".gif", ".bmp", ...), left half
// red and right half blue.
std::string make_image_as(int width, int height, const std::string& suffix);

// A w x h RGBA PNG: opaque green on the left half, fully transparent on the right.
std::string make_png_with_alpha(int width, int height);

// Width, height and bands of an image file, and the RGB value of one of its pixels.
struct ImageShape {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool operator==(const ImageShape&) const = default;
};
ImageShape image_shape(const std::string& path);
std::vector<int> pixel_at(const std::string& path, int x, int y);

// Big-endian and little-endian integer text.
std::string be16(uint16_t v);
std::string be32(uint32_t v);
std::string be64(uint64_t v);
std::string le16(uint16_t v);
std::string le32(uint32_t v);

// A little-endian TIFF structure assembled bottom-up: blobs and IFDs are appended in order and
// return their offsets; finish() writes the header pointing at IFD0.
class TiffBuilder {
 public:
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;  // a SHORT value sits in the low 16 bits
  };
  explicit TiffBuilder(uint16_t magic = 42);
  uint32_t blob(std::string_view bytes);
  uint32_t ifd(const std::vector<Entry>& entries, uint32_t next = 0);
  // An ASCII entry (value stored inline when it fits).
  Entry ascii(uint16_t tag, std::string_view text);
  std::string finish(uint32_t ifd0_offset);
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

// A RAF file whose header points at `jpeg` (or at `length_field` bytes when given).
std::string build_raf(std::string_view jpeg, int64_t length_field = -1);

// ISO base media boxes.
std::string box(std::string_view type, std::string_view payload);
std::string uuid_box(const uint8_t (&uuid)[16], std::string_view payload);

extern const uint8_t kPrvwUuid[16];
extern const uint8_t kCr3MetadataUuid[16];

// A CR3 file: a PRVW preview box holding `prvw_jpeg`, then a "moov" with the metadata uuid (CMT1,
// CMT2) and one "trak" per track JPEG, whose first sample points into a trailing "mdat".
std::string build_cr3(std::string_view prvw_jpeg, const std::vector<std::string>& track_jpegs,
                      std::string_view cmt1, std::string_view cmt2);

// A minimal uncompressed colour-filter-array RAW file of width x height pixels that only the
// system RAW decoder can render: a DNG of 16-bit samples, or a plain TIFF RAW of 14-bit samples in
// 16-bit words. The sensor strip is the last thing in the file (the tiles come before IFD0).
struct SensorRawOptions {
  std::string preview_jpeg = {};   // embedded in IFD0 as JPEGInterchangeFormat when not empty
  std::string xmp = {};            // an XMP packet in IFD0 when not empty
  uint32_t sensor_bytes_kept = 0;  // when not 0, the file ends after this many strip bytes
  bool dng = true;                 // false: the plain 14-bit TIFF RAW
  bool samples_out_of_range = false;  // plain TIFF RAW only: some samples exceed 14 bits
  // When not 0 (a divisor of the height): the samples are tiles of width x tile_rows pixels,
  // right after their two tables, with IFD0 last (sensor_bytes_kept is then ignored).
  uint32_t tile_rows = 0;
  // Declares lossless JPEG compression. The samples are no JPEG stream: only a file cut short
  // makes sense.
  bool lossless_jpeg = false;
};
std::string build_sensor_raw(uint32_t width, uint32_t height, const SensorRawOptions& options = {});

// A Panasonic RW2 of a width x height sensor with `jpeg` as its embedded JPEG (IFD0 tag 46),
// whose raw data (zeros: a black frame) declares `declared_bytes` and holds `bytes_kept` of them.
// The data is the last thing in the file, so fewer bytes kept than declared is a file cut short.
std::string build_rw2(uint32_t width, uint32_t height, std::string_view jpeg,
                      uint32_t declared_bytes, uint32_t bytes_kept);

// A TIFF-structured camera file (either byte order) whose image data at `data_offset` (the single
// StripOffsets or TileOffsets value of one IFD, found in the IFD0 chain or its SubIFDs) declares
// `declared_bytes` in its StripByteCounts or TileByteCounts. Throws unless exactly one IFD matches.
std::string with_declared_data_bytes(std::string file, uint32_t data_offset,
                                     uint32_t declared_bytes);

// The same kind of file with `jpeg` appended and the embedded preview at `preview_offset` (the
// single StripOffsets or JPEGInterchangeFormat value of one IFD) pointing at it. Throws unless
// exactly one IFD matches.
std::string with_embedded_jpeg(std::string file, uint32_t preview_offset, std::string_view jpeg);

}  // namespace lumivar::imaging::media::fixture
