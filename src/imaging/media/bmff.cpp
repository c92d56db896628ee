/*
 * Finds embedded JPEG previews and TIFF metadata blocks in a CR3 file by walking its ISO-BMFF
 * boxes. walk_bmff_boxes lists the boxes of one byte range without descending, and each box costs
 * one unit of a budget that the whole scan shares across all levels. scan_cr3_previews walks the
 * top level tolerantly, takes a candidate from the preview uuid box by finding a PRVW marker and a
 * JPEG start, and inside moov reads CMT1 and CMT2 from the metadata uuid child and a first-chunk
 * candidate from each of up to eight trak children. Reads are bounded by fixed caps, and a nested
 * part that fails only loses its own candidate or block.
 */
#include <cstring>

#include <fmt/format.h>

#include "imaging/media/bmff_internal.h"
#include "imaging/media/tiff_ifd.h"

namespace lumivar::imaging::media::detail {
namespace {

// Compared with a top-level box's uuid to pick the box searched for a PRVW preview.
constexpr std::array<uint8_t, 16> kPrvwUuid = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                               0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
// Compared with moov children's uuids to pick the box whose CMT children are read as metadata.
constexpr std::array<uint8_t, 16> kCr3MetadataUuid = {
    0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
// Bytes searched for the PRVW marker, and then for the JPEG start in the preview body.
constexpr uint64_t kPreviewHeadRead = 96;
// At most this many trak children of one moov are examined.
constexpr uint32_t kMaxTracks = 8;
// Each read size covers the fields used: stsz needs up to offset 16, stco and co64 their first
// offset at byte 8.
constexpr uint64_t kStszRead = 16;
constexpr uint64_t kStcoRead = 12;
constexpr uint64_t kCo64Read = 16;
// CMT payloads longer than this are not read in full.
constexpr uint64_t kCmtCap = 1024 * 1024;

ImagingError raw_decode(std::string text) {
  return ImagingError::make(ImagingErrorKind::RawDecode, std::move(text));
}

// `type` must point to at least four characters.
bool is_type(const BoxRecord& box, const char* type) {
  return std::memcmp(box.type.data(), type, 4) == 0;
}

// The pointer refers into `boxes` and is valid only while that vector lives.
const BoxRecord* first_of(const std::vector<BoxRecord>& boxes, const char* type) {
  for (const auto& box : boxes) {
    if (is_type(box, type)) return &box;
  }
  return nullptr;
}

// Reads up to `limit` bytes from the start of a box's payload.
std::expected<Bytes, ImagingError> read_payload_head(const ByteSource& source, const BoxRecord& box,
                                                     uint64_t limit) {
  // The walk guarantees payload_start is not past end, so this cannot underflow.
  const uint64_t available = box.end - box.payload_start;
  return source.read_range(box.payload_start, std::min(available, limit), limit);
}

std::optional<RawCandidate> prvw_candidate(const ByteSource& source, const BoxRecord& box) {
  auto head = read_payload_head(source, box, kPreviewHeadRead);
  if (!head || head->size() < 4) return std::nullopt;
  size_t i = 0;
  bool found = false;
  for (; i + 4 <= head->size(); ++i) {
    if (std::memcmp(head->data() + i, "PRVW", 4) == 0) {
      found = true;
      break;
    }
  }
  // The marker must sit at offset 4 or later so the four bytes before it can hold the PRVW size;
  // e.g. a marker at 12 puts the PRVW box at payload offset 8.
  if (!found || i < 4) return std::nullopt;
  const uint64_t prvw_start = box.payload_start + i - 4;
  const uint64_t size = load_be32(head->data() + i - 4);
  uint64_t prvw_end = 0;
  // A size below 8, an overflow or an end past the enclosing box all fall back to the box's end.
  if (size < 8 || __builtin_add_overflow(prvw_start, size, &prvw_end) || prvw_end > box.end)
    prvw_end = box.end;
  const uint64_t body = box.payload_start + i + 4;
  if (body >= prvw_end) return std::nullopt;
  auto body_head = source.read_range(body, std::min<uint64_t>(kPreviewHeadRead, prvw_end - body),
                                     kPreviewHeadRead);
  if (!body_head) return std::nullopt;
  // Looks for the JPEG start-of-image bytes FF D8 FF; the candidate runs from there to the end of
  // the PRVW box.
  for (size_t k = 0; k + 3 <= body_head->size(); ++k) {
    const uint8_t* p = body_head->data() + k;
    if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF)
      return RawCandidate{body + k, prvw_end - (body + k)};
  }
  return std::nullopt;
}

std::optional<std::vector<BoxRecord>> children(const ByteSource& source, const BoxRecord& box,
                                               uint32_t& budget) {
  // Strict mode makes a child running past its parent fail, which turns into no children.
  auto boxes = walk_bmff_boxes(source, box.payload_start, box.end, budget, BoxWalkMode::Strict);
  if (!boxes) return std::nullopt;
  return std::move(*boxes);
}

std::optional<RawCandidate> track_candidate(const ByteSource& source, const BoxRecord& trak,
                                            uint32_t& budget) {
  BoxRecord current = trak;
  // Descends trak, mdia, minf, stbl by the first child of each type; any missing level gives no
  // candidate.
  for (const char* type : {"mdia", "minf", "stbl"}) {
    auto kids = children(source, current, budget);
    if (!kids) return std::nullopt;
    const BoxRecord* next = first_of(*kids, type);
    if (next == nullptr) return std::nullopt;
    current = *next;
  }
  auto stbl = children(source, current, budget);
  if (!stbl) return std::nullopt;
  const BoxRecord* stsz = first_of(*stbl, "stsz");
  if (stsz == nullptr) return std::nullopt;
  auto sizes = read_payload_head(source, *stsz, kStszRead);
  if (!sizes || sizes->size() < 8) return std::nullopt;
  // After four bytes of version and flags comes the common sample size; 0 means sizes are per
  // sample, and the first entry follows the count at byte 12.
  uint64_t sample_size = load_be32(sizes->data() + 4);
  if (sample_size == 0) {
    if (sizes->size() < 16) return std::nullopt;
    sample_size = load_be32(sizes->data() + 12);
  }
  uint64_t chunk_offset = 0;
  // stco is used when present, co64 only otherwise; both hold the first chunk offset at byte 8,
  // after version, flags and entry count.
  if (const BoxRecord* stco = first_of(*stbl, "stco")) {
    auto bytes = read_payload_head(source, *stco, kStcoRead);
    if (!bytes || bytes->size() < 12) return std::nullopt;
    chunk_offset = load_be32(bytes->data() + 8);
  } else if (const BoxRecord* co64 = first_of(*stbl, "co64")) {
    auto bytes = read_payload_head(source, *co64, kCo64Read);
    if (!bytes || bytes->size() < 16) return std::nullopt;
    chunk_offset = load_be64(bytes->data() + 8);
  } else {
    return std::nullopt;
  }
  // The candidate is the first sample: the first chunk's offset with the first sample's size.
  return RawCandidate{chunk_offset, sample_size};
}

void read_metadata_uuid(const ByteSource& source, const BoxRecord& box, uint32_t& budget,
                        Cr3Scan& scan) {
  auto kids = children(source, box, budget);
  if (!kids) return;
  for (const char* type : {"CMT1", "CMT2"}) {
    const BoxRecord* cmt = first_of(*kids, type);
    if (cmt == nullptr) continue;
    // A payload that cannot be read skips only that block.
    auto payload = source.read_range(cmt->payload_start, cmt->end - cmt->payload_start, kCmtCap);
    if (!payload) continue;
    // Only CMT1 is parsed for the orientation; both blocks are stored as TIFF blocks.
    if (std::strcmp(type, "CMT1") == 0) {
      BufferSource tiff(*payload);
      if (auto walk = scan_tiff_previews(tiff)) scan.orientation = walk->orientation;
    }
    scan.blocks.push_back({MetadataBlockKind::Tiff, std::move(*payload)});
  }
}

}  // namespace

std::expected<std::vector<BoxRecord>, ImagingError> walk_bmff_boxes(const ByteSource& source,
                                                                    uint64_t start, uint64_t end,
                                                                    uint32_t& budget,
                                                                    BoxWalkMode mode) {
  std::vector<BoxRecord> boxes;
  uint64_t pos = start;
  // Fewer than 8 bytes left ends the walk without an error.
  while (pos < end && end - pos >= 8) {
    // Each header read costs one unit, so a file with too many boxes fails instead of being walked
    // further.
    if (budget == 0) return std::unexpected(raw_decode("too many ISO-BMFF boxes"));
    --budget;
    auto header = source.read_range(pos, 8, 8);
    if (!header) return std::unexpected(std::move(header.error()));
    uint64_t size = load_be32(header->data());
    uint64_t header_len = 8;
    // Size 0 means the box runs to the end of the range being walked.
    if (size == 0) {
      size = end - pos;
    } else if (size == 1) {
      auto large = source.read_range(pos + 8, 8, 8);
      if (!large) return std::unexpected(std::move(large.error()));
      size = load_be64(large->data());
      header_len = 16;
      if (size < 16)
        return std::unexpected(
            raw_decode(fmt::format("box size {} smaller than its header", size)));
    } else if (size < 8) {
      return std::unexpected(raw_decode(fmt::format("box size {} smaller than its header", size)));
    }
    uint64_t box_end = 0;
    if (__builtin_add_overflow(pos, size, &box_end) || box_end > end) {
      // The tolerant walk keeps the boxes found before the one that overruns.
      if (mode == BoxWalkMode::Tolerant) return boxes;
      return std::unexpected(raw_decode("ISO-BMFF box runs past its parent"));
    }
    BoxRecord box;
    // The box type is bytes 4 to 7 of the header.
    std::copy(header->begin() + 4, header->begin() + 8, box.type.begin());
    // A uuid box carries a 16-byte extended type after its header; the payload starts after it.
    if (is_type(box, "uuid")) {
      auto uuid = source.read_range(pos + header_len, 16, 16);
      if (!uuid) return std::unexpected(raw_decode("truncated uuid box"));
      header_len += 16;
      if (size < header_len) return std::unexpected(raw_decode("uuid box smaller than its header"));
      box.has_uuid = true;
      std::copy(uuid->begin(), uuid->end(), box.uuid.begin());
    }
    box.payload_start = pos + header_len;
    box.end = box_end;
    boxes.push_back(box);
    // Moves to the next sibling; the box's children are not walked here.
    pos = box_end;
  }
  return boxes;
}

std::expected<Cr3Scan, ImagingError> scan_cr3_previews(const ByteSource& source) {
  uint32_t budget = CR3_BOX_BUDGET;
  // Tolerant at the top, so a truncated last box still leaves the earlier boxes usable.
  auto top = walk_bmff_boxes(source, 0, source.length(), budget, BoxWalkMode::Tolerant);
  if (!top) return std::unexpected(std::move(top.error()));
  Cr3Scan scan;
  for (const BoxRecord& box : *top) {
    if (box.has_uuid && box.uuid == kPrvwUuid) {
      if (auto c = prvw_candidate(source, box)) scan.candidates.push_back(*c);
    } else if (is_type(box, "moov")) {
      auto kids = children(source, box, budget);
      // A moov whose children fail the strict walk is skipped; the scan goes on with the next
      // top-level box.
      if (!kids) continue;
      uint32_t tracks = 0;
      for (const BoxRecord& child : *kids) {
        if (child.has_uuid && child.uuid == kCr3MetadataUuid) {
          read_metadata_uuid(source, child, budget, scan);
        } else if (is_type(child, "trak") && tracks < kMaxTracks) {
          ++tracks;
          if (auto c = track_candidate(source, child, budget)) scan.candidates.push_back(*c);
        }
      }
    }
  }
  return scan;
}

}  // namespace lumivar::imaging::media::detail
