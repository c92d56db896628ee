// XMP rating sidecars: the small RDF/XML file beside a photo that carries its star rating (and
// optionally a colour label) to the external photo editor. An existing sidecar keeps everything
// else it holds (the editor's develop settings live there); only xmp:Rating and xmp:Label change.
// The file is rewritten in place, never replaced, so hard links to it stay linked.
//
// Functions keep no state; thread-safe (the XMP toolkit is initialised once per process).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/edit_bridge/error.h"

namespace lumivar::imaging::edit_bridge {

// The requested change. Value type; intentionally copyable.
struct XmpSidecarUpdate {
  // Present: the value for xmp:Rating, -1 or 1 to 5. Absent: xmp:Rating is removed.
  std::optional<int32_t> rating;
  // Present: the value for xmp:Label. Absent: xmp:Label is removed.
  std::optional<std::string> label;
};

// The sidecar of `photo`: its last extension replaced by "xmp", or "xmp" added when the file name
// has none ("IMG_0042.CR3" -> "IMG_0042.xmp", "a.b.CR3" -> "a.b.xmp", "IMG" -> "IMG.xmp").
std::filesystem::path xmp_sidecar_path(const std::filesystem::path& photo);

// Writes `update` into the sidecar of `photo` (created when missing); the photo itself is never
// opened. The packet is built in memory and written with one truncating write of the same file,
// without packet wrapper and without formatting whitespace.
// Errors: InvalidRating (nothing touched), ReadFailed (sidecar unreadable, not UTF-8 or not XMP;
// left as it was), WriteFailed (toolkit refusals, a packet that would not read back, the file
// cannot be opened or written).
std::expected<void, XmpSidecarError> write_xmp_sidecar(const std::filesystem::path& photo,
                                                       const XmpSidecarUpdate& update);

// The packet text after `update`: `existing` parsed (nothing: start from an empty packet),
// the two properties changed, and the result serialised. The in-memory half of
// write_xmp_sidecar; `existing` may come from anywhere.
// Errors: InvalidRating, ReadFailed (not UTF-8 or not an XMP packet), WriteFailed (also when the
// serialised packet does not parse again).
std::expected<std::string, XmpSidecarError> update_xmp_packet(
    const std::optional<std::string_view>& existing, const XmpSidecarUpdate& update);

}  // namespace lumivar::imaging::edit_bridge
