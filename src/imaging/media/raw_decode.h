// RAW decoding: turns a camera RAW file into an upright 8-bit RGB image whose long side is at most
// 1600 pixels, the size of a preview. Sensor data is never demosaiced here: the JPEG renderings
// embedded by the camera come first (the smallest one that still covers 1600 pixels), then the
// system RAW decoder (LibRaw: its embedded thumbnail when large enough, else a half-size decode),
// and only then a smaller embedded JPEG, unless it is far smaller than a preview. A RAW whose
// sensor data, as its container declares it, runs past the end of the file renders nothing at all,
// even when an embedded JPEG survived: the file was cut short.
//
// Functions keep no state between calls; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/error.h"
#include "imaging/media/decoded_image.h"
#include "imaging/media/embedded_preview.h"
#include "imaging/media/previews.h"

namespace lumivar::imaging::media {

// The shortest long side of an embedded JPEG that still serves as a preview when nothing larger
// renders: a sixteenth of the preview size. The 160 x 120 EXIF thumbnail qualifies; the 8 x 8
// placeholder a damaged or stripped file may carry does not.
inline constexpr uint32_t MIN_EMBEDDED_PREVIEW_EDGE = PREVIEW_MAX_EDGE / 16;

// Decodes a RAW file to preview size. Errors: FileIo ("RAW file not found: {}") when the file's
// metadata cannot be read; OrfNeedsRawExtension for an ORF file without a full-size preview that
// the system decoder cannot render either; RawDecode ("no decodable preview in {}") when nothing
// decodes (embedded JPEGs whose long side is below MIN_EMBEDDED_PREVIEW_EDGE are not tried) and
// before any is tried when raw_sensor_data_past_end finds the file cut short, or the
// fit_preview_image text when the system decoder's image cannot be fitted.
std::expected<DecodedImage, ImagingError> decode_raw_preview(const std::filesystem::path& path);

// The first candidate (in the given order) that reads, decodes as JPEG within 512 MiB and fits,
// turned by `orientation`; nothing when every candidate fails (each failure is logged).
std::optional<DecodedImage> decode_preview_candidates(
    const std::vector<PreviewCandidate>& candidates, uint8_t orientation,
    const std::filesystem::path& path);

// The image with its long side at most 1600 pixels: new sides (side x 1600 + m / 2) / m in integer
// arithmetic, at least 1, Lanczos3. Errors: RawDecode ("preview resize: {}", "preview buffer size
// mismatch").
std::expected<DecodedImage, ImagingError> fit_preview_image(const DecodedImage& image);

// (candidates whose longer side is at least `limit`, the others), each in the given order.
std::pair<std::vector<PreviewCandidate>, std::vector<PreviewCandidate>>
split_candidates_by_long_side(const std::vector<PreviewCandidate>& candidates, uint32_t limit);

// The system RAW decoder: renders `path` with its long side at most `target_long_side`
// (truncating division), turned by `orientation`. Failures are logged only and give nothing; so
// does a file whose image data the decoder reports as damaged (corrupt or ending early), or whose
// sensor data as the container declares it runs past the end of the file, either of which would
// otherwise come back as a blank or striped picture.
std::optional<DecodedImage> decode_raw_with_os_codec(const std::filesystem::path& path,
                                                     uint32_t target_long_side,
                                                     uint8_t orientation);

// Why the sensor data of the RAW file at `path`, where its container places it, cannot all be in
// the file (as text for a log line); nothing when it can, and nothing when the system RAW decoder
// does not open the file (a format it does not know is left to the embedded JPEGs). Reads the
// container only, never the sensor data.
std::optional<std::string> raw_sensor_data_past_end(const std::filesystem::path& path);

}  // namespace lumivar::imaging::media
