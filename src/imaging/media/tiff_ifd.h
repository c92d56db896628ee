// The bounded TIFF directory reader shared by the RAW container scan and the EXIF reader: the TIFF
// header (byte order, magic, first IFD offset), one IFD's 12-byte entries and next-IFD offset, and
// an entry's value bytes. Every read goes through ByteSource with a cap, so declared counts and
// offsets never cause a read or allocation beyond the caps below.
//
// Pure functions over a caller-owned source; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "imaging/error.h"
#include "imaging/media/byte_source.h"

namespace lumivar::imaging::media {

enum class ByteOrder : uint8_t { Little, Big };

uint16_t load_u16(ByteOrder order, const uint8_t* p);
uint32_t load_u32(ByteOrder order, const uint8_t* p);
uint16_t load_be16(const uint8_t* p);
uint32_t load_be32(const uint8_t* p);
uint64_t load_be64(const uint8_t* p);

// TIFF field types.
enum TiffType : uint16_t {
  kTiffByte = 1,
  kTiffAscii = 2,
  kTiffShort = 3,
  kTiffLong = 4,
  kTiffRational = 5,
  kTiffSByte = 6,
  kTiffUndefined = 7,
  kTiffSShort = 8,
  kTiffSLong = 9,
  kTiffSRational = 10,
  kTiffFloat = 11,
  kTiffDouble = 12,
  kTiffIfd = 13,
};

// Bytes of one component of a type; 0 for an unknown type.
uint32_t tiff_type_size(uint16_t type);

inline constexpr uint32_t MAX_IFD_ENTRIES = 1024;
// Cap of one IFD's entry block (1024 entries need 12,292 bytes; the cap is generous but bounded).
inline constexpr uint64_t IFD_BLOCK_CAP = 1024 * 1024;

struct TiffHeader {
  ByteOrder order = ByteOrder::Little;
  uint16_t magic = 0;
  uint32_t ifd0_offset = 0;
};

// Reads bytes 0 to 7. Errors: a bounded-read error (RawDecode) or FileIo; "unrecognised TIFF
// byte order" (RawDecode) when bytes 0 and 1 are neither "II" nor "MM". The magic is not checked.
std::expected<TiffHeader, ImagingError> read_tiff_header(const ByteSource& source);

struct IfdEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> field{};  // the value-or-offset field as stored

  // The field as a 32-bit value in the file's byte order.
  uint32_t field_u32(ByteOrder order) const { return load_u32(order, field.data()); }
  // Total value size in bytes (count x component size), or 0 for an unknown type.
  uint64_t value_size() const { return uint64_t{count} * tiff_type_size(type); }
};

struct Ifd {
  std::vector<IfdEntry> entries;  // file order
  uint32_t next_offset = 0;
};

// Reads the IFD at `offset`: its entry count ("IFD declares {} entries" above MAX_IFD_ENTRIES),
// then count x 12 + 4 bytes with the cap IFD_BLOCK_CAP. Errors: RawDecode or FileIo.
std::expected<Ifd, ImagingError> read_ifd(const ByteSource& source, ByteOrder order,
                                          uint64_t offset);

// The value bytes of an entry: the field itself when the value fits in 4 bytes, else the bytes at
// the field's offset, read with `cap`. Errors: RawDecode ("unknown TIFF type {}" or a bounded-read
// error) or FileIo.
std::expected<Bytes, ImagingError> read_entry_value(const ByteSource& source, ByteOrder order,
                                                    const IfdEntry& entry, uint64_t cap);

}  // namespace lumivar::imaging::media
