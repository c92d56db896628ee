/*
 * Produces both cached variants of one photo from a single decode. The file name and shard come
 * from the content hash, and the source is decoded as RAW or as an ordinary image by its
 * extension. The preview is encoded and written, and both sets of dimensions are computed from the
 * decoded size. The thumbnail is rendered only when no file is at its content-hash path;
 * render_thumbnail writes it under a path-derived name in the same shard, which is then renamed to
 * the content-hash name.
 */
#include "imaging/media/variants.h"

#include <fmt/format.h>

#include "cache/manifest/photo_record.h"
#include "imaging/media/decoded_image.h"
#include "imaging/media/previews.h"
#include "imaging/media/raw_decode.h"
#include "imaging/media/scanner.h"
#include "imaging/media/thumbnails.h"

namespace lumivar::imaging::media {

std::filesystem::path previews_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "previews";
}
std::filesystem::path thumbnails_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "thumbnails";
}

std::expected<RenderedVariants, ImagingError> render_variants(
    const std::filesystem::path& source, std::string_view content_hash,
    const std::filesystem::path& thumbnails_dir, const std::filesystem::path& previews_dir) {
  // Fails before any folder work or decode when photo_file_name refuses the hash.
  const auto name = cache::manifest::photo_file_name(content_hash, ".jpg");
  if (!name) {
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::FileIo, "sha256 prefix unavailable"));
  }
  // The shard folder is named by the hash's first two characters, e.g. "ab" for a hash starting
  // "ab".
  const std::filesystem::path shard = thumbnails_dir / std::string(content_hash.substr(0, 2));
  std::error_code ec;
  std::filesystem::create_directories(shard, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  RenderedVariants result;
  result.thumbnail_path = shard / *name;

  auto decoded = path_has_extension(source, RAW_EXTENSIONS) ? decode_raw_preview(source)
                                                            : decode_image_file(source);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  auto preview = render_preview_jpeg(*decoded);
  if (!preview) return std::unexpected(std::move(preview.error()));
  auto preview_path = write_preview(*preview, content_hash, previews_dir);
  if (!preview_path) return std::unexpected(std::move(preview_path.error()));
  result.preview_path = std::move(*preview_path);
  // Dimensions come from the decoded size, not from the written files, so they are filled even
  // when the thumbnail step below is skipped.
  std::tie(result.preview_width, result.preview_height) =
      preview_dimensions(decoded->width(), decoded->height());
  std::tie(result.thumbnail_width, result.thumbnail_height) =
      thumbnail_dimensions(decoded->width(), decoded->height(), THUMBNAIL_HEIGHT);

  // An error from exists leaves the answer false, so a path that cannot be checked falls through
  // to rendering.
  if (std::filesystem::exists(result.thumbnail_path, ec)) return result;
  auto rendered = render_thumbnail(source, *decoded, THUMBNAIL_HEIGHT, shard);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // Both names are in the same shard folder, so the content-hash name appears complete or not at
  // all.
  if (*rendered != result.thumbnail_path) {
    std::filesystem::rename(*rendered, result.thumbnail_path, ec);
    // Two runs rendering the same source at once share its cache-key name: when the other one
    // moved the file first, its thumbnail of the same content is already in place.
    std::error_code exists_ec;
    if (ec && !(ec == std::errc::no_such_file_or_directory &&
                std::filesystem::exists(result.thumbnail_path, exists_ec))) {
      return std::unexpected(ImagingError::file_io(ec));
    }
  }
  return result;
}

}  // namespace lumivar::imaging::media
