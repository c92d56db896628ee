/*
 * Renders grid thumbnails from an already decoded image. render_thumbnail sizes it to a fixed
 * height with thumbnail_dimensions, resamples it with Lanczos-3 and checks that the buffer came
 * back at the asked size. write_thumbnail_file then encodes a JPEG and publishes it through a
 * temporary sibling and a rename. The output name comes from thumbnail_cache_key, a hash of the
 * source path, so one path always maps to one file name in the shard folder.
 */
#include "imaging/media/thumbnails.h"

#include <cmath>
#include <unistd.h>

#include <fmt/format.h>

#include "file_hash/file_hash.h"
#include "imaging/media/atomic_file.h"
#include "imaging/media/image_ops_internal.h"
#include "json/strict_json.h"

namespace lumivar::imaging::media {
namespace {

// Wraps free text as a FileIo error, for failures that carry no std::error_code.
ImagingError file_io(std::string text) {
  return ImagingError::make(ImagingErrorKind::FileIo, std::move(text));
}

}  // namespace

std::string thumbnail_cache_key(const std::filesystem::path& source) {
  // The "v2:" prefix is hashed with the path text, so the same path hashed without it gives a
  // different key; invalid UTF-8 is replaced first, so every path yields a key.
  return file_hash::sha256_hex("v2:" + json::to_valid_utf8(source.string()));
}

std::pair<uint32_t, uint32_t> thumbnail_dimensions(uint32_t width, uint32_t height,
                                                   uint32_t target_height) {
  const uint32_t h = target_height == 0 ? 1 : target_height;
  // Worked example: a 6000 x 4000 image at target 256 gives 6000 x 256 / 4000 = 384, so (384,
  // 256); a 100 x 4000 strip gives 6.4, rounded to 6.
  const double w = std::round(static_cast<double>(width) *
                              (static_cast<double>(h) / static_cast<double>(height)));
  // The floor of 1 keeps very tall, thin images from getting zero width: 10 x 10000 at height 256
  // gives 0.256, rounded to 0, raised to 1.
  return {static_cast<uint32_t>(std::max(1.0, w)), h};
}

std::expected<std::filesystem::path, ImagingError> render_thumbnail(
    const std::filesystem::path& source, const DecodedImage& image, uint32_t target_height,
    const std::filesystem::path& shard_dir) {
  const std::filesystem::path path = shard_dir / fmt::format("{}.jpg", thumbnail_cache_key(source));
  std::error_code ec;
  std::filesystem::create_directories(shard_dir, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  const auto [w, h] = thumbnail_dimensions(image.width(), image.height(), target_height);
  auto resized = detail::resize_lanczos3(image, w, h, true);
  if (!resized)
    return std::unexpected(file_io(fmt::format("thumbnail resize: {}", resized.error())));
  // Rejects a resize result whose dimensions differ from the ones asked for, before anything is
  // encoded.
  if (resized->width() != w || resized->height() != h)
    return std::unexpected(file_io("thumbnail buffer size mismatch"));
  if (auto ok = write_thumbnail_file(path, *resized); !ok)
    return std::unexpected(std::move(ok.error()));
  return path;
}

std::expected<void, ImagingError> write_thumbnail_file(const std::filesystem::path& path,
                                                       const DecodedImage& image) {
  auto bytes = detail::encode_jpeg(image, THUMBNAIL_JPEG_QUALITY);
  if (!bytes) return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, bytes.error()));
  const std::filesystem::path temp = temp_sibling_path(path);
  {
    FILE* f = std::fopen(temp.c_str(), "wb");
    const bool written =
        f != nullptr && std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
    // Both results count: a failed fclose can lose buffered data, so the file is written only when
    // the write and the close both succeed.
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (!written || !closed) {
      // errno is captured here, before unlink can overwrite it.
      const std::error_code ec(errno, std::generic_category());
      ::unlink(temp.c_str());
      return std::unexpected(ImagingError::make(ImagingErrorKind::ImageIo, os_error_text(ec)));
    }
  }
  std::error_code ec;
  // The rename replaces any file at path in one step, so readers see the old file or the whole new
  // JPEG, never a partial one; on failure the temporary is removed.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(ImagingError::file_io(ec));
  }
  return {};
}

}  // namespace lumivar::imaging::media
