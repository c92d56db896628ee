// Embedded previews in RAW containers: reads the structure of a RAF, CR3 (ISO base media) or
// TIFF-structured RAW file (CR2, NEF, ARW, PEF, DNG, ORF, RW2) without touching sensor data, and
// reports the embedded JPEG previews worth decoding (validated from their JPEG headers, best
// first), the blocks of bytes that hold the container's EXIF, and the recorded orientation. The
// family is chosen by content, never by extension. Every read is bounded (see byte_source.h).
//
// Pure functions over a caller-owned source; many scans may run at once. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "imaging/error.h"
#include "imaging/media/byte_source.h"

namespace lumivar::imaging::media {

// Largest embedded JPEG that is examined or read.
inline constexpr uint64_t RAW_CANDIDATE_MAX_BYTES = 64ull * 1024 * 1024;

// One validated embedded JPEG. Intentionally copyable value.
struct PreviewCandidate {
  uint64_t offset = 0;  // start-of-image marker
  uint64_t length = 0;
  uint32_t width = 0;  // from the JPEG frame header
  uint32_t height = 0;
  bool operator==(const PreviewCandidate&) const = default;
};

enum class MetadataBlockKind : uint8_t { Tiff, Jpeg };

// Bytes holding the container's EXIF: a TIFF structure (offsets relative to its first byte) or the
// beginning of a JPEG stream whose APP1 segment holds EXIF. Intentionally copyable value.
struct MetadataBlock {
  MetadataBlockKind kind = MetadataBlockKind::Tiff;
  Bytes bytes;
};

struct EmbeddedScan {
  std::vector<PreviewCandidate> candidates;    // at most 8, best first (previews mode)
  std::vector<MetadataBlock> metadata_blocks;  // discovery order (metadata mode)
  uint8_t orientation = 1;                     // EXIF orientation 1..8
};

enum class ScanMode : uint8_t { Previews, Metadata };

// Scans a RAW container. Errors (RawDecode unless noted): "file too small to be a RAW container",
// "unrecognised RAW container", "RAF JPEG range runs past the end of the file", "IFD declares {}
// entries" or a bounded-read error concerning IFD0, the CR3 top-level walk errors, the bounded-read
// errors of the detection read, RAF header, RAF JPEG head and ORF/RW2 head block; FileIo for a
// failed read. A scan whose candidates all fail validation succeeds with no candidates.
std::expected<EmbeddedScan, ImagingError> scan_embedded_previews(const ByteSource& source,
                                                                 ScanMode mode);

// Opens `path` and scans it in previews mode; opening failures are FileIo.
std::expected<EmbeddedScan, ImagingError> scan_raw_previews(const std::filesystem::path& path);
// Opens `path` and scans it in metadata mode; opening failures are FileIo.
std::expected<EmbeddedScan, ImagingError> scan_raw_exif_blocks(const std::filesystem::path& path);
// Opens `path` and reads one candidate's bytes with the cap RAW_CANDIDATE_MAX_BYTES.
std::expected<Bytes, ImagingError> read_preview_candidate(const std::filesystem::path& path,
                                                          const PreviewCandidate& candidate);

// An (offset, length) pair before validation.
struct RawCandidate {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const RawCandidate&) const = default;
};

enum class TiffVariant : uint8_t { Tiff, Rw2, Orf };

struct TiffPreviewScan {
  std::vector<RawCandidate> candidates;
  uint8_t orientation = 1;
  std::optional<RawCandidate> jpg_from_raw;  // IFD0 tag 46
  TiffVariant variant = TiffVariant::Tiff;
};

// The bounded walk of a TIFF structure's IFDs (at most 32 IFDs, 1024 entries each, SubIFDs followed
// from depths 0 to 2). Errors concern IFD0 only: RawDecode or FileIo; "unrecognised RAW container"
// for a header that is not one of the TIFF, RW2 or ORF forms.
std::expected<TiffPreviewScan, ImagingError> scan_tiff_previews(const ByteSource& source);

}  // namespace lumivar::imaging::media
