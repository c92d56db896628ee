/*
 * Reads the raw structure of TIFF files. read_tiff_header finds the byte order and the first
 * directory offset; read_ifd parses one directory's fixed 12-byte entries and the link to the
 * next; read_entry_value fetches an entry's payload from the entry itself or from the offset it
 * names. The byte order from the header must be passed to every later call. The loaders here do
 * all integer decoding, and every file read goes through ByteSource::read_range with an explicit
 * cap.
 */
#include "imaging/media/tiff_ifd.h"

#include <fmt/format.h>

namespace lumivar::imaging::media {

uint16_t load_u16(ByteOrder order, const uint8_t* p) {
  // Example: bytes 12 34 read as 0x1234 big-endian and 0x3412 little-endian.
  return order == ByteOrder::Big ? static_cast<uint16_t>(p[0] << 8 | p[1])
                                 : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t load_u32(ByteOrder order, const uint8_t* p) {
  if (order == ByteOrder::Big)
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

uint16_t load_be16(const uint8_t* p) { return load_u16(ByteOrder::Big, p); }
uint32_t load_be32(const uint8_t* p) { return load_u32(ByteOrder::Big, p); }
// Two big-endian 32-bit halves, high word first.
uint64_t load_be64(const uint8_t* p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }

uint32_t tiff_type_size(uint16_t type) {
  switch (type) {
    case kTiffByte:
    case kTiffAscii:
    case kTiffSByte:
    case kTiffUndefined:
      return 1;
    case kTiffShort:
    case kTiffSShort:
      return 2;
    case kTiffLong:
    case kTiffSLong:
    case kTiffFloat:
    case kTiffIfd:
      return 4;
    case kTiffRational:
    case kTiffSRational:
    case kTiffDouble:
      return 8;
    // An unknown type gives 0; read_entry_value turns that into an error, and value_size into a
    // zero size.
    default:
      return 0;
  }
}

std::expected<TiffHeader, ImagingError> read_tiff_header(const ByteSource& source) {
  // All 8 header bytes are needed: 2 of byte order, 2 of magic, 4 of first offset.
  auto head = source.read_range(0, 8, 8);
  if (!head) return std::unexpected(std::move(head.error()));
  const uint8_t* p = head->data();
  TiffHeader header;
  if (p[0] == 'I' && p[1] == 'I') {
    header.order = ByteOrder::Little;
  } else if (p[0] == 'M' && p[1] == 'M') {
    header.order = ByteOrder::Big;
  } else {
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::RawDecode, "unrecognised TIFF byte order"));
  }
  header.magic = load_u16(header.order, p + 2);
  header.ifd0_offset = load_u32(header.order, p + 4);
  return header;
}

std::expected<Ifd, ImagingError> read_ifd(const ByteSource& source, ByteOrder order,
                                          uint64_t offset) {
  auto count_bytes = source.read_range(offset, 2, 2);
  if (!count_bytes) return std::unexpected(std::move(count_bytes.error()));
  const uint16_t count = load_u16(order, count_bytes->data());
  // A large count is rejected before the block is read, so a bogus count never sizes a read.
  if (count > MAX_IFD_ENTRIES) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::RawDecode,
                                              fmt::format("IFD declares {} entries", count)));
  }
  // Each entry is 12 bytes, and 4 trailing bytes hold the next offset: 3 entries read 3 x 12 + 4 =
  // 40 bytes, with the next offset at byte 36 of the block. Because the count is at most 1024, the
  // size stays well under IFD_BLOCK_CAP.
  auto block = source.read_range(offset + 2, uint64_t{count} * 12 + 4, IFD_BLOCK_CAP);
  if (!block) return std::unexpected(std::move(block.error()));
  Ifd ifd;
  ifd.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = block->data() + i * 12;
    IfdEntry entry;
    entry.tag = load_u16(order, e);
    entry.type = load_u16(order, e + 2);
    entry.count = load_u32(order, e + 4);
    // The value field is kept as raw bytes, since whether it is an inline value or an offset
    // depends on the type and count.
    std::copy(e + 8, e + 12, entry.field.begin());
    ifd.entries.push_back(entry);
  }
  ifd.next_offset = load_u32(order, block->data() + uint64_t{count} * 12);
  return ifd;
}

std::expected<Bytes, ImagingError> read_entry_value(const ByteSource& source, ByteOrder order,
                                                    const IfdEntry& entry, uint64_t cap) {
  // Checked first: an unknown type has value_size 0 and would otherwise come back as an empty
  // inline value.
  if (tiff_type_size(entry.type) == 0) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::RawDecode,
                                              fmt::format("unknown TIFF type {}", entry.type)));
  }
  const uint64_t size = entry.value_size();
  // Values of up to 4 bytes sit in the field itself. A SHORT with count 2 fills all 4 bytes, while
  // a SHORT with count 3 (6 bytes) is read from the offset. A count of 0 gives empty bytes.
  if (size <= 4)
    return Bytes(entry.field.begin(), entry.field.begin() + static_cast<ptrdiff_t>(size));
  return source.read_range(entry.field_u32(order), size, cap);
}

}  // namespace lumivar::imaging::media
