/*
 * Decides which file on disk is uploaded for a photo and, when neither the edited JPEG nor a JPEG
 * staging file can be used, renders one from the staging file. resolve_gallery_source tries the
 * edited path, then the staging path, then an existing entry in the source folder, and only then
 * calls render_source. render_source decodes and encodes the image, writes a synced temporary
 * sibling, runs the optional test hook and renames the temporary file over the target. The hook is
 * the only shared state: it sits behind a mutex and is copied out before it is called.
 * last_component supplies the file-name logic for both the JPEG test and the upload name.
 */
#include "imaging/publish/gallery_source.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/media/atomic_file.h"
#include "imaging/media/previews.h"
#include "imaging/media/raw_decode.h"
#include "imaging/media/scanner.h"
#include "imaging/publish/log_target.h"
#include "lib/logging.h"

namespace lumivar::imaging::publish {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;

// Guards only the hook. Rendering itself runs outside this lock, so renders of different photos
// never wait on each other here.
std::mutex g_render_hook_mutex;
std::function<void(const fs::path&)> g_render_hook;  // guarded by g_render_hook_mutex

// The hook is copied under the lock and called after the lock is released. A hook that calls
// set_gallery_render_hook_for_testing therefore does not deadlock on this non-recursive mutex, and
// a concurrent replacement cannot destroy the function while it runs.
void run_render_hook(const fs::path& temp) {
  std::function<void(const fs::path&)> hook;
  {
    std::scoped_lock lock(g_render_hook_mutex);
    hook = g_render_hook;
  }
  if (hook) hook(temp);
}

// The last component of a stored path, as the operating system's bytes.
std::optional<fs::path> last_component(std::string_view text) {
  const fs::path path{std::string(text)};
  std::optional<fs::path> last;
  // relative_path drops any root, so "/" yields no components and the result is nullopt. For
  // example, "a/b/" iterates "a", "b", "" and keeps "b".
  for (const fs::path& part : path.relative_path()) {
    // A trailing separator shows up as an empty component.
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // ".." is refused only as the last kept component: "a/../b" gives "b", while "a/.." gives
  // nothing.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

bool is_jpeg_name(const fs::path& name) { return media::path_has_extension(name, media::JPEG_EXTENSIONS); }

// Renders the staging file of `photo` to `target`, through a flushed temporary sibling.
std::expected<void, ImagingError> render_source(const cache::manifest::PhotoRow& photo, const fs::path& target) {
  log::info(LOG_TARGET,
            fmt::format("rendering RAW gallery source JPEG for photo {} from {}", photo.id, photo.staging_path));
  // Decoding and encoding both happen before anything touches the disk, so a RAW file that fails
  // to decode or render leaves the target folder as it was.
  auto image = media::decode_raw_preview(fs::path(photo.staging_path));
  if (!image) return std::unexpected(std::move(image.error()));
  auto bytes = media::render_preview_jpeg(*image);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A render killed before its rename left its temporary file here; nothing reuses it.
  media::remove_dead_temp_siblings(target);
  auto temp = media::write_temp_sibling(target, *bytes, media::WriteDurability::Synced);
  if (!temp) return std::unexpected(ImagingError::file_io(temp.error()));
  run_render_hook(*temp);
  // Both a failed write and a failed rename are wrapped as FileIo errors. The target name appears
  // only through this rename.
  if (auto placed = media::replace_with_temp(*temp, target); !placed)
    return std::unexpected(ImagingError::file_io(placed.error()));
  log::info(LOG_TARGET, fmt::format("gallery source JPEG rendered: {} bytes at {}", bytes->size(), path_text(target)));
  return {};
}

}  // namespace

std::expected<fs::path, cache::manifest::ManifestError> gallery_source_dir(const fs::path& app_data_dir,
                                                                           std::string_view engagement_id) {
  // The id is checked before it becomes a path component, so an id containing a separator or ".."
  // never reaches the file system.
  if (!cache::manifest::is_valid_engagement_id(engagement_id))
    return std::unexpected(cache::manifest::ManifestError::invalid_engagement_id());
  return app_data_dir / GALLERY_SOURCE_DIR_NAME / std::string(engagement_id);
}

std::expected<fs::path, ImagingError> resolve_gallery_source(const cache::manifest::PhotoRow& photo,
                                                             const fs::path& source_dir) {
  if (photo.edited_jpeg_path) return fs::path(*photo.edited_jpeg_path);
  // The whole staging path is returned, not just its name. A staging path with no usable last
  // component (for example "/") falls through to rendering.
  if (const auto name = last_component(photo.staging_path); name && is_jpeg_name(*name))
    return fs::path(photo.staging_path);

  // The name is derived before the folder is created, so an id that is not a valid digest fails
  // without creating any directory.
  auto name = cache::manifest::photo_file_name(photo.id, ".jpg");
  if (!name) return std::unexpected(ImagingError::from(std::move(name.error())));
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  fs::create_directories(source_dir, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  fs::path target = source_dir / *name;
  // An existing entry is the rendered source, whatever its age: renderings are never refreshed.
  if (const fs::file_status status = fs::status(target, ec); !ec && fs::exists(status)) return target;
  if (auto rendered = render_source(photo, target); !rendered) return std::unexpected(std::move(rendered.error()));
  return target;
}

// For example, staging "cards/IMG_1.CR3" gives "IMG_1.jpg", "cards/B.JPEG" stays "B.JPEG", and "/"
// gives "<id>.jpg".
std::string gallery_upload_filename(const cache::manifest::PhotoRow& photo) {
  const auto name = last_component(photo.staging_path);
  if (!name) return photo.id + ".jpg";
  if (is_jpeg_name(*name)) return path_text(*name);
  const fs::path stem = name->stem();
  if (stem.empty()) return photo.id + ".jpg";
  return path_text(stem) + ".jpg";
}

std::optional<std::string> last_path_component(std::string_view path) {
  const auto name = last_component(path);
  if (!name) return std::nullopt;
  return path_text(*name);
}

// In-flight renders that already copied the old hook finish with it; the new hook applies from the
// next copy.
void set_gallery_render_hook_for_testing(std::function<void(const fs::path& temp)> hook) {
  std::scoped_lock lock(g_render_hook_mutex);
  g_render_hook = std::move(hook);
}

}  // namespace lumivar::imaging::publish
