// The EXIF reader: finds the EXIF of a JPEG stream (its APP1 "Exif" segment) or of a
// TIFF-structured file, and reads the fields of the primary image (IFD0 and its Exif sub-IFD) that
// the metadata record and the orientation need. It walks directories with the shared bounded TIFF
// reader, so a hostile block can never force a large read. A block either parses completely or not
// at all.
//
// Pure functions; parsed blocks are immutable values, safe to share.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "imaging/error.h"
#include "imaging/media/byte_source.h"
#include "imaging/media/tiff_ifd.h"

namespace lumivar::imaging::media {

enum class ExifDirectory : uint8_t { Ifd0, Exif };

inline constexpr uint16_t kTagOrientation = 0x0112;
inline constexpr uint16_t kTagMake = 0x010F;
inline constexpr uint16_t kTagModel = 0x0110;
inline constexpr uint16_t kTagExifIfdPointer = 0x8769;
inline constexpr uint16_t kTagBodySerialNumber = 0xA431;
inline constexpr uint16_t kTagImageUniqueId = 0xA420;
inline constexpr uint16_t kTagDateTimeOriginal = 0x9003;
inline constexpr uint16_t kTagOffsetTimeOriginal = 0x9011;
inline constexpr uint16_t kTagLensModel = 0xA434;
inline constexpr uint16_t kTagPhotographicSensitivity = 0x8827;
inline constexpr uint16_t kTagFNumber = 0x829D;
inline constexpr uint16_t kTagExposureTime = 0x829A;

// One field's type and value bytes. Intentionally copyable value.
struct ExifField {
  uint16_t type = 0;
  uint32_t count = 0;
  ByteOrder order = ByteOrder::Little;
  Bytes value;

  // First component of a BYTE, SHORT or LONG value.
  std::optional<uint32_t> first_unsigned() const;
  // First component of a RATIONAL or SRATIONAL value as (numerator, denominator).
  std::optional<std::pair<int64_t, int64_t>> first_rational() const;
  // The value as text: an ASCII value's first string, otherwise a rendering of the components
  // (numbers joined by ", ", rationals as "n/d", undefined bytes as text when printable, else hex).
  std::string display_text() const;
};

// The fields of the primary image read from one EXIF block; filled by the reader, read-only after.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class ExifBlock {
 public:
  const ExifField* find(ExifDirectory directory, uint16_t tag) const;
  void put_for_reader(ExifDirectory directory, uint16_t tag, ExifField field);

 private:
  std::map<std::pair<ExifDirectory, uint16_t>, ExifField> fields_;
};

// Parses TIFF-structured EXIF bytes (byte-order mark, magic 42, offsets relative to the first
// byte). Errors: RawMetadata with the reader's message.
std::expected<ExifBlock, ImagingError> parse_tiff_exif(const ByteSource& source);

// Container detection: a JPEG stream (EXIF in its first APP1 "Exif" segment before the scan) or a
// TIFF-structured file with magic 42. Errors: RawMetadata ("unknown image format", "no EXIF data
// in JPEG", or the parse error).
std::expected<ExifBlock, ImagingError> read_exif_container(const ByteSource& source);

// The Orientation of IFD0 when it is a BYTE, SHORT or LONG from 1 to 8, else 1.
uint8_t orientation_of(const ExifBlock& block);

}  // namespace lumivar::imaging::media
