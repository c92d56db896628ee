/*
 * Produces and stores photo previews. preview_dimensions sizes the image. render_preview_jpeg
 * converts the image to RGB, resizes it with Lanczos3 to those sizes and encodes a JPEG.
 * write_preview places the bytes in a folder sharded by the first two characters of the hash.
 * Rendering and writing are separate calls, so the caller holds the encoded bytes between them.
 */
#include "imaging/media/previews.h"

#include <cmath>

#include <fmt/format.h>

#include "cache/manifest/photo_record.h"
#include "imaging/media/atomic_file.h"
#include "imaging/media/image_ops_internal.h"

namespace lumivar::imaging::media {
namespace {

ImagingError file_io(std::string text) {
  return ImagingError::make(ImagingErrorKind::FileIo, std::move(text));
}

}  // namespace

// Example: 6000 x 4000 gives a scale of 1600 / 6000, so the result is 1600 x 1067 (4000 x 0.2667 =
// 1066.7, rounded). A 1200 x 800 image comes back unchanged.
std::pair<uint32_t, uint32_t> preview_dimensions(uint32_t width, uint32_t height) {
  const uint32_t m = std::max(width, height);
  if (m <= PREVIEW_MAX_EDGE) return {width, height};
  const double scale = static_cast<double>(PREVIEW_MAX_EDGE) / static_cast<double>(m);
  return {static_cast<uint32_t>(std::max(1.0, std::round(width * scale))),
          static_cast<uint32_t>(std::max(1.0, std::round(height * scale)))};
}

std::expected<std::vector<uint8_t>, ImagingError> render_preview_jpeg(const DecodedImage& image) {
  auto rgb = detail::to_rgb(image);
  if (!rgb) return std::unexpected(file_io(fmt::format("preview src: {}", rgb.error())));
  const auto [w, h] = preview_dimensions(rgb->width(), rgb->height());
  auto resized = detail::resize_lanczos3(*rgb, w, h, false);
  if (!resized) return std::unexpected(file_io(fmt::format("preview resize: {}", resized.error())));
  auto bytes = detail::encode_jpeg(*resized, PREVIEW_JPEG_QUALITY);
  if (!bytes) return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, bytes.error()));
  return std::move(*bytes);
}

std::expected<std::filesystem::path, ImagingError> write_preview(
    std::span<const uint8_t> bytes, std::string_view content_hash,
    const std::filesystem::path& previews_dir) {
  const auto name = cache::manifest::photo_file_name(content_hash, ".jpg");
  if (!name) return std::unexpected(file_io("sha256 prefix unavailable"));
  // The shard name is taken only after photo_file_name has accepted the hash.
  const std::filesystem::path shard = previews_dir / std::string(content_hash.substr(0, 2));
  std::error_code ec;
  std::filesystem::create_directories(shard, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  const std::filesystem::path path = shard / *name;
  // An existing file is returned without being compared or rewritten. If the check itself fails,
  // it reports false and the write is attempted.
  if (std::filesystem::exists(path, ec)) return path;
  if (auto ok = write_file_atomically(path, bytes); !ok)
    return std::unexpected(ImagingError::file_io(ok.error()));
  return path;
}

}  // namespace lumivar::imaging::media
