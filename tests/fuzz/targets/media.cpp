// Fuzz target of the untrusted-byte parsers of the media module: the RAW container scan (RAF, CR3,
// TIFF-structured) in both modes, the EXIF reader's container detection and raw TIFF parse, and
// the metadata record built from whatever parses.
// Fuzz seeds: tests/data/camera-samples
// Fuzz options: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/media/byte_source.h"
#include "imaging/media/embedded_preview.h"
#include "imaging/media/exif_metadata.h"
#include "imaging/media/exif_reader.h"

namespace media = lumivar::imaging::media;

namespace {

void summarise(const media::ExifBlock& block) {
  const std::string json = media::summarize_exif(media::read_exif_fields(block)).serialize();
  if (json.empty() || json.front() != '{') __builtin_trap();
  (void)media::orientation_of(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const media::BufferSource source(std::span<const uint8_t>(data, size));
  for (media::ScanMode mode : {media::ScanMode::Previews, media::ScanMode::Metadata}) {
    auto scan = media::scan_embedded_previews(source, mode);
    if (!scan) continue;
    if (scan->candidates.size() > 8 || scan->orientation < 1 || scan->orientation > 8)
      __builtin_trap();
    for (const auto& c : scan->candidates) {
      if (c.offset + c.length > size || c.width == 0 || c.height == 0) __builtin_trap();
    }
    for (const auto& block : scan->metadata_blocks) {
      const media::BufferSource bytes(block.bytes);
      auto parsed = block.kind == media::MetadataBlockKind::Tiff
                        ? media::parse_tiff_exif(bytes)
                        : media::read_exif_container(bytes);
      if (parsed) summarise(*parsed);
    }
  }
  if (auto block = media::read_exif_container(source)) summarise(*block);
  if (auto block = media::parse_tiff_exif(source)) summarise(*block);
  return 0;
}
