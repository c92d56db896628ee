/*
 * Finds an upright, preview-size image inside a RAW file without demosaicing it.
 * decode_raw_preview first rejects missing or cut-short files, then scans the embedded JPEGs and
 * splits them by long side around 1600. The large ones go through decode_preview_candidates, which
 * reads, decodes, converts, fits, turns and materialises each candidate in turn. After them comes
 * the system decoder's image, fitted, and then, except for ORF files, the small candidates one by
 * one.
 */
#include "imaging/media/raw_decode.h"

#include <algorithm>

#include <fmt/format.h>

#include "imaging/media/byte_source.h"
#include "imaging/media/exif_reader.h"
#include "imaging/media/image_ops_internal.h"
#include "imaging/media/scanner.h"
#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::media {
namespace {

constexpr std::string_view kTarget = "imaging::raw_decode";

ImagingError raw_decode(std::string text) {
  return ImagingError::make(ImagingErrorKind::RawDecode, std::move(text));
}

std::string path_text(const std::filesystem::path& path) {
  return json::to_valid_utf8(path.string());
}

// Orientation 1 (no turn) is used when the file cannot be opened or carries no EXIF block. This is
// called only when the preview scan failed.
uint8_t orientation_from_file(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return 1;
  auto block = read_exif_container(**source);
  return block ? orientation_of(*block) : 1;
}

}  // namespace

std::pair<std::vector<PreviewCandidate>, std::vector<PreviewCandidate>>
split_candidates_by_long_side(const std::vector<PreviewCandidate>& candidates, uint32_t limit) {
  // A candidate whose long side is exactly `limit` goes to the first vector, so a 1600 x 1067 JPEG
  // counts as large.
  std::pair<std::vector<PreviewCandidate>, std::vector<PreviewCandidate>> split;
  for (const PreviewCandidate& c : candidates) {
    (std::max(c.width, c.height) >= limit ? split.first : split.second).push_back(c);
  }
  return split;
}

std::expected<DecodedImage, ImagingError> fit_preview_image(const DecodedImage& image) {
  // Sides are widened to 64 bits so that side x 1600 cannot overflow. Example: 6000 x 4000 gives
  // (6000 x 1600 + 3000) / 6000 = 1600 and (4000 x 1600 + 3000) / 6000 = 1067.
  const uint64_t w = image.width(), h = image.height();
  const uint64_t m = std::max(w, h);
  if (m <= PREVIEW_MAX_EDGE) return image;
  const uint64_t nw = std::max<uint64_t>(1, (w * PREVIEW_MAX_EDGE + m / 2) / m);
  const uint64_t nh = std::max<uint64_t>(1, (h * PREVIEW_MAX_EDGE + m / 2) / m);
  auto resized =
      detail::resize_lanczos3(image, static_cast<uint32_t>(nw), static_cast<uint32_t>(nh), false);
  if (!resized)
    return std::unexpected(raw_decode(fmt::format("preview {}: {}", "resize", resized.error())));
  // Callers rely on the exact computed sizes, so a resizer that returns other sizes is an error.
  if (resized->width() != nw || resized->height() != nh)
    return std::unexpected(raw_decode("preview buffer size mismatch"));
  return *resized;
}

std::optional<DecodedImage> decode_preview_candidates(
    const std::vector<PreviewCandidate>& candidates, uint8_t orientation,
    const std::filesystem::path& path) {
  for (const PreviewCandidate& c : candidates) {
    auto bytes = read_preview_candidate(path, c);
    if (!bytes) {
      log::warn(kTarget, fmt::format("embedded {}x{} JPEG could not be read: {}", c.width, c.height,
                                     bytes.error().message()));
      continue;
    }
    auto decoded = detail::decode_jpeg_bytes(*bytes, IMAGE_DECODE_LIMIT_BYTES, PREVIEW_MAX_EDGE);
    if (!decoded) {
      log::warn(kTarget, fmt::format("embedded {}x{} JPEG did not decode: {}", c.width, c.height,
                                     decoded.error()));
      continue;
    }
    auto rgb = detail::to_rgb(*decoded);
    // From here on, a failing step skips the candidate without a log line.
    if (!rgb) continue;
    auto fitted = fit_preview_image(*rgb);
    if (!fitted) continue;
    auto upright = detail::apply_orientation(*fitted, orientation);
    if (!upright) continue;
    auto materialised = detail::materialize(*upright);
    if (!materialised) continue;
    return *materialised;
  }
  return std::nullopt;
}

std::expected<DecodedImage, ImagingError> decode_raw_preview(const std::filesystem::path& path) {
  log::debug(kTarget, fmt::format("extracting preview from {}", path_text(path)));
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) {
    return std::unexpected(ImagingError::make(
        ImagingErrorKind::FileIo, fmt::format("RAW file not found: {}", path_text(path))));
  }
  // This check runs before any candidate is tried, so a truncated file fails even when an embedded
  // JPEG survived.
  if (auto past_end = raw_sensor_data_past_end(path)) {
    log::warn(kTarget, fmt::format("RAW {} is cut short: {}", path_text(path), *past_end));
    return std::unexpected(raw_decode(fmt::format("no decodable preview in {}", path_text(path))));
  }
  std::vector<PreviewCandidate> candidates;
  uint8_t orientation = 1;
  if (auto scan = scan_raw_previews(path)) {
    candidates = std::move(scan->candidates);
    orientation = scan->orientation;
  } else {
    log::warn(kTarget, fmt::format("embedded preview scan failed for {}: {}", path_text(path),
                                   scan.error().message()));
    // With the scan failed there are no candidates, so only the system decoder remains, turned by
    // the EXIF orientation.
    orientation = orientation_from_file(path);
  }
  auto [large, small] = split_candidates_by_long_side(candidates, PREVIEW_MAX_EDGE);
  // Large candidates are tried in the reverse of the scan's order.
  std::reverse(large.begin(), large.end());
  if (auto image = decode_preview_candidates(large, orientation, path)) return *image;

  if (auto image = decode_raw_with_os_codec(path, PREVIEW_MAX_EDGE, orientation))
    return fit_preview_image(*image);

  const std::string_view orf[] = {"orf"};
  // ORF files stop here with their own error kind, so small embedded JPEGs are never used for
  // them.
  if (path_has_extension(path, orf)) {
    log::warn(kTarget,
              "ORF has no full-size preview and LibRaw could not decode it; a JPEG of the same "
              "name beside it, or the file converted to DNG, can be ingested instead");
    return std::unexpected(ImagingError::make(ImagingErrorKind::OrfNeedsRawExtension));
  }
  for (const PreviewCandidate& c : small) {
    if (std::max(c.width, c.height) < MIN_EMBEDDED_PREVIEW_EDGE) {
      log::warn(kTarget, fmt::format("embedded {}x{} JPEG is too small to serve as a preview",
                                     c.width, c.height));
      continue;
    }
    // Each small candidate is tried alone, so the warning can name the one that was used.
    if (auto image = decode_preview_candidates({c}, orientation, path)) {
      log::warn(kTarget,
                fmt::format(
                    "using a {}x{} embedded preview for {}: no full-size preview and LibRaw could "
                    "not decode the file",
                    c.width, c.height, path_text(path)));
      return *image;
    }
  }
  log::warn(kTarget, fmt::format("no usable preview in {}", path_text(path)));
  return std::unexpected(raw_decode(fmt::format("no decodable preview in {}", path_text(path))));
}

}  // namespace lumivar::imaging::media
