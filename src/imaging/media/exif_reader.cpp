/*
 * Reads a fixed set of EXIF fields from a byte source. read_exif_container decides between a
 * TIFF-structured file and a JPEG stream, walking JPEG segments to the first APP1 segment that
 * carries an Exif header. Both paths end in parse_tiff_exif, which reads IFD0, follows the Exif
 * sub-IFD pointer when one is present, and stores each wanted field in an ExifBlock keyed by
 * directory and tag. A read error in either directory fails the whole parse. ExifField's accessors
 * decode the stored bytes on demand, using the byte order saved with each field.
 */
#include "imaging/media/exif_reader.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "json/strict_json.h"

namespace lumivar::imaging::media {
namespace {

// Only these tags are stored; lookups of any other tag in a parsed block return null.
constexpr std::array<uint16_t, 11> kWantedTags = {kTagOrientation,
                                                  kTagMake,
                                                  kTagModel,
                                                  kTagBodySerialNumber,
                                                  kTagImageUniqueId,
                                                  kTagDateTimeOriginal,
                                                  kTagOffsetTimeOriginal,
                                                  kTagLensModel,
                                                  kTagPhotographicSensitivity,
                                                  kTagFNumber,
                                                  kTagExposureTime};

// Largest value read for one field; the wanted fields are short texts and single numbers.
constexpr uint64_t kFieldValueCap = 64 * 1024;
// Largest APP1 segment (its length field is 16 bits).
constexpr uint64_t kApp1Cap = 65535;
// JPEG segments examined before the EXIF search gives up.
constexpr int kMaxJpegSegments = 4096;

ImagingError reader_error(std::string text) {
  return ImagingError::make(ImagingErrorKind::RawMetadata, std::move(text));
}

bool is_wanted(uint16_t tag) {
  for (uint16_t t : kWantedTags) {
    if (t == tag) return true;
  }
  return false;
}

// When `exif_pointer` is non-null, the Exif sub-IFD pointer is captured there and never stored as
// a field. When it is null, as for the sub-IFD itself, that tag is skipped like any other unwanted
// tag.
std::expected<void, ImagingError> read_directory(const ByteSource& source, ByteOrder order,
                                                 uint32_t offset, ExifDirectory directory,
                                                 ExifBlock& block,
                                                 std::optional<uint32_t>* exif_pointer) {
  auto ifd = read_ifd(source, order, offset);
  if (!ifd) return std::unexpected(reader_error(ifd.error().text));
  for (const IfdEntry& entry : ifd->entries) {
    if (exif_pointer != nullptr && entry.tag == kTagExifIfdPointer) {
      // The pointer is taken only from a single LONG or IFD value. Any other form is ignored, and
      // the sub-IFD is then not read.
      if ((entry.type == kTiffLong || entry.type == kTiffIfd) && entry.count == 1) {
        *exif_pointer = entry.field_u32(order);
      }
      continue;
    }
    // A type of unknown size cannot be read into bytes, so the entry is skipped instead of failing
    // the block.
    if (!is_wanted(entry.tag) || tiff_type_size(entry.type) == 0) continue;
    auto value = read_entry_value(source, order, entry, kFieldValueCap);
    // One unreadable value fails the directory and with it the whole block.
    if (!value) return std::unexpected(reader_error(value.error().text));
    block.put_for_reader(directory, entry.tag,
                         ExifField{entry.type, entry.count, order, std::move(*value)});
  }
  return {};
}

// Reinterprets the 32-bit pattern as two's complement: 0xFFFFFFFF gives -1.
int64_t load_signed32(ByteOrder order, const uint8_t* p) {
  return static_cast<int32_t>(load_u32(order, p));
}

}  // namespace

// Reads only the first component and needs enough bytes for it. A SHORT with value bytes of fewer
// than 2 gives nullopt, as does any non-integer type.
std::optional<uint32_t> ExifField::first_unsigned() const {
  if (count == 0) return std::nullopt;
  switch (type) {
    case kTiffByte:
      return value.empty() ? std::nullopt : std::optional<uint32_t>(value[0]);
    case kTiffShort:
      return value.size() < 2 ? std::nullopt
                              : std::optional<uint32_t>(load_u16(order, value.data()));
    case kTiffLong:
      return value.size() < 4 ? std::nullopt
                              : std::optional<uint32_t>(load_u32(order, value.data()));
    default:
      return std::nullopt;
  }
}

std::optional<std::pair<int64_t, int64_t>> ExifField::first_rational() const {
  // Both types need 8 bytes: a 4-byte numerator followed by a 4-byte denominator. Unsigned values
  // up to 4294967295 fit in the int64_t pair.
  if (count == 0 || value.size() < 8) return std::nullopt;
  if (type == kTiffRational) {
    return std::pair<int64_t, int64_t>(load_u32(order, value.data()),
                                       load_u32(order, value.data() + 4));
  }
  if (type == kTiffSRational) {
    return std::pair<int64_t, int64_t>(load_signed32(order, value.data()),
                                       load_signed32(order, value.data() + 4));
  }
  return std::nullopt;
}

std::string ExifField::display_text() const {
  // ASCII stops at the first NUL and is made valid UTF-8, so only the first string of a
  // multi-string value is returned.
  if (type == kTiffAscii) {
    const auto nul = std::find(value.begin(), value.end(), uint8_t{0});
    return json::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(value.data()),
                                                static_cast<size_t>(nul - value.begin())));
  }
  if (type == kTiffUndefined || type == kTiffByte) {
    auto end = std::find(value.begin(), value.end(), uint8_t{0});
    // Only UNDEFINED can come back as text, and only when every byte before the first NUL is
    // printable ASCII; BYTE always falls through to numbers. An empty UNDEFINED value gives empty
    // text.
    const bool printable = type == kTiffUndefined && std::all_of(value.begin(), end, [](uint8_t c) {
                             return c >= 0x20 && c < 0x7F;
                           });
    if (printable) return std::string(value.begin(), end);
  }
  const uint32_t size = tiff_type_size(type);
  if (size == 0) return {};
  std::string out;
  // Trailing bytes that do not fill a whole component are ignored. SHORT values 1 and 2 give "1,
  // 2", RATIONAL 1/250 gives "1/250", and UNDEFINED bytes 01 02 give "0x01, 0x02".
  const size_t n = value.size() / size;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = value.data() + i * size;
    if (i > 0) out += ", ";
    switch (type) {
      case kTiffByte:
        out += fmt::format("{}", p[0]);
        break;
      case kTiffUndefined:
        out += fmt::format("0x{:02x}", p[0]);
        break;
      case kTiffSByte:
        out += fmt::format("{}", static_cast<int8_t>(p[0]));
        break;
      case kTiffShort:
        out += fmt::format("{}", load_u16(order, p));
        break;
      case kTiffSShort:
        out += fmt::format("{}", static_cast<int16_t>(load_u16(order, p)));
        break;
      case kTiffLong:
      case kTiffIfd:
        out += fmt::format("{}", load_u32(order, p));
        break;
      case kTiffSLong:
        out += fmt::format("{}", static_cast<int32_t>(load_u32(order, p)));
        break;
      case kTiffRational:
        out += fmt::format("{}/{}", load_u32(order, p), load_u32(order, p + 4));
        break;
      case kTiffSRational:
        out += fmt::format("{}/{}", load_signed32(order, p), load_signed32(order, p + 4));
        break;
      case kTiffFloat: {
        float f = 0;
        const uint32_t bits = load_u32(order, p);
        std::memcpy(&f, &bits, 4);
        out += fmt::format("{}", f);
        break;
      }
      case kTiffDouble: {
        // Each 32-bit half is loaded in the field's byte order; the halves are then ordered so
        // that the most significant half comes first before the bits are copied into a double.
        const uint64_t bits = order == ByteOrder::Big
                                  ? uint64_t{load_u32(order, p)} << 32 | load_u32(order, p + 4)
                                  : uint64_t{load_u32(order, p + 4)} << 32 | load_u32(order, p);
        double d = 0;
        std::memcpy(&d, &bits, 8);
        out += fmt::format("{}", d);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

const ExifField* ExifBlock::find(ExifDirectory directory, uint16_t tag) const {
  auto it = fields_.find({directory, tag});
  return it == fields_.end() ? nullptr : &it->second;
}

void ExifBlock::put_for_reader(ExifDirectory directory, uint16_t tag, ExifField field) {
  // insert_or_assign keeps the last entry when a directory repeats a tag.
  fields_.insert_or_assign({directory, tag}, std::move(field));
}

std::expected<ExifBlock, ImagingError> parse_tiff_exif(const ByteSource& source) {
  auto header = read_tiff_header(source);
  if (!header) return std::unexpected(reader_error(header.error().text));
  // The byte-order mark has already given `order`; a wrong magic number means the bytes are not
  // TIFF-structured, so nothing else is read.
  if (header->magic != 42) return std::unexpected(reader_error("invalid TIFF magic"));
  ExifBlock block;
  std::optional<uint32_t> exif_pointer;
  if (auto ok = read_directory(source, header->order, header->ifd0_offset, ExifDirectory::Ifd0,
                               block, &exif_pointer);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Without a pointer the block holds IFD0 fields only, and lookups in the Exif directory fall
  // back as their callers decide.
  if (exif_pointer) {
    if (auto ok = read_directory(source, header->order, *exif_pointer, ExifDirectory::Exif, block,
                                 nullptr);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return block;
}

std::expected<ExifBlock, ImagingError> read_exif_container(const ByteSource& source) {
  // Reads up to 4 bytes; a shorter source gives a shorter head, and the size checks below then
  // reject it.
  auto head = source.read_range(0, std::min<uint64_t>(source.length(), 4), 4);
  if (!head) return std::unexpected(reader_error(head.error().text));
  const Bytes& h = *head;
  // "II" with 42 little-endian or "MM" with 42 big-endian marks a TIFF-structured file, which is
  // parsed from offset 0.
  if (h.size() >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 0x2A && h[3] == 0) ||
                        (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 0x2A))) {
    return parse_tiff_exif(source);
  }
  if (h.size() < 2 || h[0] != 0xFF || h[1] != 0xD8)
    return std::unexpected(reader_error("unknown image format"));

  uint64_t pos = 2;
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    auto marker = source.read_range(pos, 2, 2);
    if (!marker) return std::unexpected(reader_error("truncated JPEG"));
    if ((*marker)[0] != 0xFF) return std::unexpected(reader_error("invalid JPEG marker"));
    const uint8_t code = (*marker)[1];
    // A 0xFF after 0xFF is a fill byte, so the search moves by one byte and reads the marker
    // again.
    if (code == 0xFF) {
      pos += 1;
      continue;
    }
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      pos += 2;
      continue;
    }
    // End of image or start of scan: EXIF appears only before the scan, so the search stops and
    // reports no EXIF.
    if (code == 0xD9 || code == 0xDA) break;
    auto len_bytes = source.read_range(pos + 2, 2, 2);
    if (!len_bytes) return std::unexpected(reader_error("truncated JPEG"));
    const uint16_t len = load_be16(len_bytes->data());
    // The length counts its own two bytes, so a value below 2 cannot describe a segment. The
    // payload is len - 2 bytes starting at pos + 4.
    if (len < 2) return std::unexpected(reader_error("invalid JPEG segment length"));
    // At least 8 means room for the 2 length bytes and the 6-byte "Exif\0\0" header. APP1 segments
    // with another header are skipped.
    if (code == 0xE1 && len >= 8) {
      auto payload = source.read_range(pos + 4, len - 2u, kApp1Cap);
      if (!payload) return std::unexpected(reader_error("truncated JPEG"));
      if (std::memcmp(payload->data(), "Exif\0\0", 6) == 0) {
        // TIFF offsets inside the segment are relative to the byte after the 6-byte header, so the
        // view starts there. The first Exif segment decides the result, including its parse error.
        BufferSource tiff(std::span<const uint8_t>(*payload).subspan(6));
        return parse_tiff_exif(tiff);
      }
    }
    // Skips the marker (2 bytes) and the segment (len bytes, which include the length field).
    pos += 2u + len;
  }
  // Also reached after kMaxJpegSegments segments, so a stream of endless segments cannot keep the
  // loop going.
  return std::unexpected(reader_error("no EXIF data in JPEG"));
}

uint8_t orientation_of(const ExifBlock& block) {
  const ExifField* field = block.find(ExifDirectory::Ifd0, kTagOrientation);
  if (field == nullptr) return 1;
  const auto value = field->first_unsigned();
  // A missing field, a non-integer type or a value outside 1 to 8 (for example 9) gives 1.
  return value && *value >= 1 && *value <= 8 ? static_cast<uint8_t>(*value) : 1;
}

}  // namespace lumivar::imaging::media
