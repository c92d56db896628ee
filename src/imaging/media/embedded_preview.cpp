/*
 * Finds embedded JPEG previews and EXIF-bearing blocks in RAW files. scan_embedded_previews reads
 * the first bytes and picks a family by content: the RAF header string, an ftyp box whose brand
 * goes to the CR3 scan, or a TIFF byte-order mark with one of four magics, which
 * scan_tiff_previews walks. Each branch yields unvalidated offset/length pairs, an orientation
 * and, in metadata mode, byte blocks. In previews mode, validate_and_order checks each pair's JPEG
 * header, drops duplicates, ranks the pairs and keeps eight. The path wrappers open a FileSource
 * for one call, and it closes on return.
 */
#include "imaging/media/embedded_preview.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "imaging/media/bmff_internal.h"
#include "imaging/media/exif_reader.h"
#include "imaging/media/tiff_ifd.h"
#include "lib/logging.h"

namespace lumivar::imaging::media {
namespace {

constexpr std::string_view kTarget = "imaging::embedded_preview";

// The detection read must hold the 12 bytes compared for the ftyp box and brand.
constexpr uint64_t kSmallestFile = 12;
constexpr uint64_t kHeaderRead = 16;
// The RAF header read ends with the big-endian JPEG offset at byte 84 and the JPEG length at byte
// 88.
constexpr uint64_t kRafHeader = 92;
// Only this much of a JPEG's start is read, for its EXIF or as a metadata block.
constexpr uint64_t kJpegHeadRead = 1024 * 1024;
constexpr uint64_t kTiffHeadBlock = 16 * 1024 * 1024;
constexpr size_t kMaxIfdsVisited = 32;
// SubIFDs are followed only from IFDs at depths 0 to 2, so the deepest IFD reached is at depth 3.
constexpr uint64_t kMaxSubIfdParentDepth = 2;
constexpr uint32_t kMaxSubIfds = 16;
// Sixteen four-byte offsets fill exactly this 64-byte cap.
constexpr uint64_t kSubIfdListCap = 64;
constexpr uint64_t kMinCandidateBytes = 4;
constexpr int kMaxJpegMarkers = 256;
constexpr uint32_t kMaxJpegSide = 16384;
constexpr uint64_t kMaxJpegPixels = 200'000'000;
constexpr size_t kCandidatesKept = 8;

constexpr uint16_t kMagicTiff = 42;
constexpr uint16_t kMagicRw2 = 85;
constexpr uint16_t kMagicOrfA = 20306;
constexpr uint16_t kMagicOrfB = 21330;

ImagingError raw_decode(std::string text) {
  return ImagingError::make(ImagingErrorKind::RawDecode, std::move(text));
}

// candidate stays empty when the header records length zero. jpeg_head holds up to 1 MiB of the
// preview's start and is parsed for orientation.
struct RafRange {
  std::optional<RawCandidate> candidate;
  Bytes jpeg_head;
  uint8_t orientation = 1;
};

std::expected<RafRange, ImagingError> read_raf_preview_range(const ByteSource& source) {
  auto header = source.read_range(0, kRafHeader, kRafHeader);
  if (!header) return std::unexpected(std::move(header.error()));
  const uint64_t offset = load_be32(header->data() + 84);
  const uint64_t length = load_be32(header->data() + 88);
  RafRange result;
  if (length == 0) return result;
  // Both fields come from 32-bit loads, so their sum cannot wrap in 64 bits.
  if (offset + length > source.length())
    return std::unexpected(raw_decode("RAF JPEG range runs past the end of the file"));
  result.candidate = RawCandidate{offset, length};
  auto head = source.read_range(offset, std::min(length, kJpegHeadRead), kJpegHeadRead);
  if (!head) return std::unexpected(std::move(head.error()));
  result.jpeg_head = std::move(*head);
  BufferSource head_source(result.jpeg_head);
  // EXIF that cannot be read from the head is not an error; the orientation simply stays 1.
  if (auto exif = read_exif_container(head_source)) result.orientation = orientation_of(*exif);
  return result;
}

struct SingleValue {
  uint32_t value = 0;
  bool valid = false;
};

// Only a single SHORT or LONG counts. Arrays and other types leave valid false, so an IFD with
// several strips gives no strip candidate.
SingleValue single_value(ByteOrder order, const IfdEntry& entry) {
  if (entry.count != 1) return {};
  if (entry.type == kTiffShort) return {load_u16(order, entry.field.data()), true};
  if (entry.type == kTiffLong) return {entry.field_u32(order), true};
  return {};
}

// depth counts SubIFD hops from IFD0, and next-IFD links keep the parent's depth. first marks
// IFD0: a failure to read it is fatal, and only IFD0's orientation and tag 46 are used.
struct WorkItem {
  uint64_t depth = 0;
  uint32_t offset = 0;
  bool first = false;
};

// Validates one raw candidate's JPEG header; the frame size on success.
std::optional<std::pair<uint32_t, uint32_t>> validate_candidate(const ByteSource& source,
                                                                const RawCandidate& c) {
  auto soi = source.read_range(c.offset, 2, 2);
  if (!soi || (*soi)[0] != 0xFF || (*soi)[1] != 0xD8) return std::nullopt;
  const uint64_t end = c.offset + c.length;
  uint64_t pos = c.offset + 2;
  // Walks the marker segments, reading four bytes each time, until a frame header gives the size.
  // The walk gives up after 256 markers.
  for (int marker = 0; marker < kMaxJpegMarkers; ++marker) {
    // The second test catches wraparound of pos + 4.
    if (pos + 4 > end || pos + 4 < pos) return std::nullopt;
    auto bytes = source.read_range(pos, 4, 4);
    if (!bytes) return std::nullopt;
    const uint8_t* b = bytes->data();
    if (b[0] != 0xFF) return std::nullopt;
    const uint8_t code = b[1];
    // Codes 01 and D0–D7 stand alone with no length field, so only their two marker bytes are
    // skipped.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      pos += 2;
      continue;
    }
    // An FF following FF is fill; advancing one byte lets that FF start the next marker.
    if (code == 0xFF) {
      pos += 1;
      continue;
    }
    // Another D8, or a D9 or DA, before any frame header means no size can be found.
    if (code == 0xD8 || code == 0xD9 || code == 0xDA) return std::nullopt;
    const uint16_t seg_len = load_be16(b + 2);
    if (seg_len < 2) return std::nullopt;
    // The frame header holds precision (1 byte), then height and width (big-endian 16 bits each).
    // Example: 8, 0x0FA0, 0x1770 gives 6000 x 4000 = 24,000,000 pixels, which is within both
    // limits.
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
      // The segment length counts its own two bytes, plus precision, height, width and one more
      // byte, hence at least 8. The whole segment must also lie inside the candidate.
      if (seg_len < 8 || pos + 2 + seg_len > end) return std::nullopt;
      auto frame = source.read_range(pos + 4, 5, 5);
      if (!frame) return std::nullopt;
      const uint8_t precision = (*frame)[0];
      const uint32_t height = load_be16(frame->data() + 1);
      const uint32_t width = load_be16(frame->data() + 3);
      const bool ok = precision == 8 && width >= 1 && width <= kMaxJpegSide && height >= 1 &&
                      height <= kMaxJpegSide && uint64_t{width} * height <= kMaxJpegPixels;
      if (!ok) return std::nullopt;
      return std::pair{width, height};
    }
    // The other listed codes in the C3–CF range are refused outright.
    if (code == 0xC3 || (code >= 0xC5 && code <= 0xC7) || (code >= 0xC9 && code <= 0xCB) ||
        (code >= 0xCD && code <= 0xCF)) {
      return std::nullopt;
    }
    // Skips the two marker bytes plus the segment, whose length includes its own field. A length
    // of 16 at pos moves to pos + 18.
    pos += uint64_t{seg_len} + 2;
  }
  return std::nullopt;
}

std::vector<PreviewCandidate> validate_and_order(const ByteSource& source,
                                                 const std::vector<RawCandidate>& raw) {
  std::vector<PreviewCandidate> accepted;
  std::vector<RawCandidate> seen;
  for (const RawCandidate& c : raw) {
    // Only accepted pairs enter seen, so a repeat of an accepted pair is skipped without being
    // read again.
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    uint64_t end = 0;
    // Lengths under 4 or over 64 MiB, and ranges whose end overflows, are dropped without a log
    // entry.
    if (c.length < kMinCandidateBytes || c.length > RAW_CANDIDATE_MAX_BYTES ||
        __builtin_add_overflow(c.offset, c.length, &end)) {
      continue;
    }
    if (end > source.length()) {
      log::warn(kTarget, "embedded JPEG candidate runs past the end of the file; skipped");
      continue;
    }
    auto size = validate_candidate(source, c);
    if (!size) continue;
    seen.push_back(c);
    accepted.push_back(PreviewCandidate{c.offset, c.length, size->first, size->second});
  }
  // Larger pixel area ranks first, and a longer byte length breaks ties. stable_sort keeps
  // discovery order on full ties. Example: 6000x4000 ranks above 1620x1080 whatever their lengths.
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const PreviewCandidate& a, const PreviewCandidate& b) {
                     const uint64_t area_a = uint64_t{a.width} * a.height;
                     const uint64_t area_b = uint64_t{b.width} * b.height;
                     if (area_a != area_b) return area_a > area_b;
                     return a.length > b.length;
                   });
  if (accepted.size() > kCandidatesKept) accepted.resize(kCandidatesKept);
  return accepted;
}

std::expected<MetadataBlock, ImagingError> read_tiff_head_block(const ByteSource& source,
                                                                ByteOrder order) {
  // A file shorter than 16 MiB is read whole.
  const uint64_t length = std::min(source.length(), kTiffHeadBlock);
  auto bytes = source.read_range(0, length, kTiffHeadBlock);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Bytes 2–3 hold the ORF or RW2 magic. Rewriting them as 42 in the file's byte order lets the
  // block parse as an ordinary TIFF header.
  if (bytes->size() >= 4) {
    (*bytes)[2] = order == ByteOrder::Big ? 0x00 : 0x2A;
    (*bytes)[3] = order == ByteOrder::Big ? 0x2A : 0x00;
  }
  return MetadataBlock{MetadataBlockKind::Tiff, std::move(*bytes)};
}

// Opens the file, runs fn on it, and closes it when the unique_ptr leaves scope. An opening
// failure is returned as fn's own expected type.
template <typename Fn>
auto with_open_file(const std::filesystem::path& path, Fn&& fn)
    -> decltype(fn(std::declval<const FileSource&>())) {
  auto source = FileSource::open(path);
  if (!source) return std::unexpected(std::move(source.error()));
  return fn(**source);
}

}  // namespace

std::expected<TiffPreviewScan, ImagingError> scan_tiff_previews(const ByteSource& source) {
  auto header = read_tiff_header(source);
  // A bad byte-order mark is reported with the same text as an unknown magic.
  if (!header) {
    if (header.error().kind == ImagingErrorKind::RawDecode &&
        header.error().text == "unrecognised TIFF byte order") {
      return std::unexpected(raw_decode("unrecognised RAW container"));
    }
    return std::unexpected(std::move(header.error()));
  }
  const ByteOrder order = header->order;
  TiffPreviewScan result;
  switch (header->magic) {
    case kMagicTiff:
      result.variant = TiffVariant::Tiff;
      break;
    case kMagicRw2:
      result.variant = TiffVariant::Rw2;
      break;
    case kMagicOrfA:
    case kMagicOrfB:
      result.variant = TiffVariant::Orf;
      break;
    default:
      return std::unexpected(raw_decode("unrecognised RAW container"));
  }

  // A depth-first walk with an explicit stack, starting at IFD0.
  std::vector<WorkItem> stack{{0, header->ifd0_offset, true}};
  std::set<uint32_t> visited;
  while (!stack.empty()) {
    const WorkItem item = stack.back();
    stack.pop_back();
    // Stops after 32 distinct IFDs. The visited set also breaks loops where an offset points back
    // to an earlier IFD.
    if (visited.size() >= kMaxIfdsVisited) break;
    if (!visited.insert(item.offset).second) continue;

    auto ifd = read_ifd(source, order, item.offset);
    if (!ifd) {
      // Only an unreadable IFD0 fails the scan; any other unreadable IFD is skipped.
      if (item.first) return std::unexpected(std::move(ifd.error()));
      continue;
    }
    SingleValue compression, photometric, strip_offsets, strip_counts, jpeg_offset, jpeg_length,
        orientation;
    std::optional<RawCandidate> jpg_from_raw;
    std::vector<uint32_t> sub_ifds;
    for (const IfdEntry& entry : ifd->entries) {
      switch (entry.tag) {
        case 259:
          compression = single_value(order, entry);
          break;
        case 262:
          photometric = single_value(order, entry);
          break;
        case 273:
          strip_offsets = single_value(order, entry);
          break;
        case 279:
          strip_counts = single_value(order, entry);
          break;
        case 513:
          jpeg_offset = single_value(order, entry);
          break;
        case 514:
          jpeg_length = single_value(order, entry);
          break;
        case 274:
          if (item.first) {
            orientation = single_value(order, entry);
            orientation.valid =
                orientation.valid && orientation.value >= 1 && orientation.value <= 8;
          }
          break;
        case 46:
          // Tag 46 is taken as an inline range: the field value is the offset and the count is the
          // length, which must be at least 5.
          if (item.first && entry.type == kTiffUndefined && entry.count >= 5) {
            jpg_from_raw = RawCandidate{entry.field_u32(order), entry.count};
          }
          break;
        case 330:
          // A later tag 330 replaces an earlier list, and more than 16 offsets are ignored. A
          // single offset sits in the entry's field; otherwise the field points to the list, and a
          // failed read leaves the list empty.
          if ((entry.type == kTiffLong || entry.type == kTiffIfd) && entry.count >= 1 &&
              entry.count <= kMaxSubIfds) {
            sub_ifds.clear();
            if (entry.count == 1) {
              sub_ifds.push_back(entry.field_u32(order));
            } else if (auto list = source.read_range(entry.field_u32(order),
                                                     uint64_t{entry.count} * 4, kSubIfdListCap)) {
              for (uint32_t i = 0; i < entry.count; ++i)
                sub_ifds.push_back(load_u32(order, list->data() + i * 4));
            }
          }
          break;
        default:
          break;
      }
    }
    if (jpeg_offset.valid && jpeg_length.valid)
      result.candidates.push_back({jpeg_offset.value, jpeg_length.value});
    // The strip pair becomes a candidate only when compression is 6 or 7 and photometric is absent
    // or neither 32803 nor 34892.
    if (strip_offsets.valid && strip_counts.valid && compression.valid &&
        (compression.value == 6 || compression.value == 7) &&
        (!photometric.valid || (photometric.value != 32803 && photometric.value != 34892))) {
      result.candidates.push_back({strip_offsets.value, strip_counts.value});
    }
    if (jpg_from_raw) result.candidates.push_back(*jpg_from_raw);
    if (item.first) {
      if (orientation.valid) result.orientation = static_cast<uint8_t>(orientation.value);
      result.jpg_from_raw = jpg_from_raw;
    }
    // The next IFD is pushed before the SubIFDs, so the SubIFDs are popped and visited first.
    if (ifd->next_offset != 0) stack.push_back({item.depth, ifd->next_offset, false});
    if (item.depth <= kMaxSubIfdParentDepth) {
      for (uint32_t sub : sub_ifds) stack.push_back({item.depth + 1, sub, false});
    }
  }
  return result;
}

std::expected<EmbeddedScan, ImagingError> scan_embedded_previews(const ByteSource& source,
                                                                 ScanMode mode) {
  // Twelve bytes are enough for every detection test below.
  if (source.length() < kSmallestFile)
    return std::unexpected(raw_decode("file too small to be a RAW container"));
  auto head = source.read_range(0, std::min(source.length(), kHeaderRead), kHeaderRead);
  if (!head) return std::unexpected(std::move(head.error()));
  const Bytes& h = *head;

  EmbeddedScan scan;
  std::vector<RawCandidate> raw;
  // RAF: the JPEG range comes from fixed header fields, not from a structure walk.
  if (h.size() >= 15 && std::memcmp(h.data(), "FUJIFILMCCD-RAW", 15) == 0) {
    auto raf = read_raf_preview_range(source);
    if (!raf) return std::unexpected(std::move(raf.error()));
    scan.orientation = raf->orientation;
    if (raf->candidate) raw.push_back(*raf->candidate);
    if (mode == ScanMode::Metadata && !raf->jpeg_head.empty()) {
      scan.metadata_blocks.push_back({MetadataBlockKind::Jpeg, std::move(raf->jpeg_head)});
    }
  } else if (std::memcmp(h.data() + 4, "ftyp", 4) == 0 &&
             std::memcmp(h.data() + 8, "crx ", 4) == 0) {
    auto cr3 = detail::scan_cr3_previews(source);
    if (!cr3) return std::unexpected(std::move(cr3.error()));
    scan.orientation = cr3->orientation;
    raw = std::move(cr3->candidates);
    if (mode == ScanMode::Metadata) scan.metadata_blocks = std::move(cr3->blocks);
  } else {
    // Whatever is neither RAF nor CR3 must begin with MM or II and carry one of the four known
    // magics.
    const bool mm = h[0] == 'M' && h[1] == 'M';
    const bool ii = h[0] == 'I' && h[1] == 'I';
    const uint16_t magic = mm ? load_be16(h.data() + 2) : load_u16(ByteOrder::Little, h.data() + 2);
    if (!(mm || ii) ||
        (magic != kMagicTiff && magic != kMagicRw2 && magic != kMagicOrfA && magic != kMagicOrfB)) {
      return std::unexpected(raw_decode("unrecognised RAW container"));
    }
    auto tiff = scan_tiff_previews(source);
    if (!tiff) return std::unexpected(std::move(tiff.error()));
    scan.orientation = tiff->orientation;
    raw = std::move(tiff->candidates);
    if (mode == ScanMode::Metadata) {
      // ORF and RW2 get the whole head block as TIFF; a plain TIFF contributes only the tag-46
      // head.
      if (tiff->variant == TiffVariant::Orf || tiff->variant == TiffVariant::Rw2) {
        auto block = read_tiff_head_block(source, mm ? ByteOrder::Big : ByteOrder::Little);
        if (!block) return std::unexpected(std::move(block.error()));
        scan.metadata_blocks.push_back(std::move(*block));
      }
      if (tiff->jpg_from_raw) {
        const RawCandidate& j = *tiff->jpg_from_raw;
        // A failed read of the tag-46 head is ignored, and that block is simply left out.
        if (auto bytes =
                source.read_range(j.offset, std::min(j.length, kJpegHeadRead), kJpegHeadRead)) {
          scan.metadata_blocks.push_back({MetadataBlockKind::Jpeg, std::move(*bytes)});
        }
      }
    }
  }
  // Validation runs only in previews mode, so a metadata scan returns no candidates.
  if (mode == ScanMode::Previews) scan.candidates = validate_and_order(source, raw);
  return scan;
}

std::expected<EmbeddedScan, ImagingError> scan_raw_previews(const std::filesystem::path& path) {
  return with_open_file(
      path, [](const FileSource& s) { return scan_embedded_previews(s, ScanMode::Previews); });
}

std::expected<EmbeddedScan, ImagingError> scan_raw_exif_blocks(const std::filesystem::path& path) {
  return with_open_file(
      path, [](const FileSource& s) { return scan_embedded_previews(s, ScanMode::Metadata); });
}

std::expected<Bytes, ImagingError> read_preview_candidate(const std::filesystem::path& path,
                                                          const PreviewCandidate& candidate) {
  return with_open_file(path, [&](const FileSource& s) {
    return read_file_range(s, candidate.offset, candidate.length, RAW_CANDIDATE_MAX_BYTES);
  });
}

}  // namespace lumivar::imaging::media
