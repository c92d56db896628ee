// The ISO base media box walker and the CR3 branch of the embedded-preview scan: the "PRVW"
// preview, the first sample of each track, and the CMT1/CMT2 EXIF blocks with CMT1's orientation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "imaging/error.h"
#include "imaging/media/byte_source.h"
#include "imaging/media/embedded_preview.h"

namespace lumivar::imaging::media::detail {

struct BoxRecord {
  uint64_t payload_start = 0;  // past the header (and the user type of a "uuid" box)
  uint64_t end = 0;            // one past the box
  std::array<uint8_t, 4> type{};
  bool has_uuid = false;
  std::array<uint8_t, 16> uuid{};
};

enum class BoxWalkMode : uint8_t { Tolerant, Strict };

// Box header reads allowed in one CR3 scan, shared by all its walks.
inline constexpr uint32_t CR3_BOX_BUDGET = 4096;

// The boxes of [start, end) in file order. Errors (RawDecode): "too many ISO-BMFF boxes", "box size
// {} smaller than its header", "truncated uuid box", "uuid box smaller than its header", a box past
// the range end (strict mode only), or a bounded-read error.
std::expected<std::vector<BoxRecord>, ImagingError> walk_bmff_boxes(const ByteSource& source,
                                                                    uint64_t start, uint64_t end,
                                                                    uint32_t& budget,
                                                                    BoxWalkMode mode);

struct Cr3Scan {
  std::vector<RawCandidate> candidates;
  std::vector<MetadataBlock> blocks;
  uint8_t orientation = 1;
};

std::expected<Cr3Scan, ImagingError> scan_cr3_previews(const ByteSource& source);

}  // namespace lumivar::imaging::media::detail
