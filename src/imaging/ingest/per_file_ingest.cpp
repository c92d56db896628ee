#include "imaging/ingest/per_file_ingest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "imaging/ingest/staging_folder.h"
#include "imaging/media/exif_metadata.h"
#include "imaging/media/scanner.h"
#include "imaging/media/variants.h"
#include "imaging/timing/timing.h"
#include "lib/logging.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::ingest {
namespace {

using commands::ipc_path::path_text;

constexpr std::string_view kTarget = "imaging::ingest";

// Fresh partial-copy names tried before the copy fails.
constexpr int kPartialNameAttempts = 16;

ImagingError file_io(int err) { return ImagingError::file_io(std::error_code(err, std::generic_category())); }

ImagingError file_io(const file_hash::FileHashError& e) { return ImagingError::make(ImagingErrorKind::FileIo, e.message()); }

// True iff the path's bytes are valid UTF-8, so that its text form names the same file.
bool has_text_form(const std::filesystem::path& path) { return path_text(path) == path.native(); }

// The name a source file is staged under: its own name, with any bytes that are not valid UTF-8
// replaced (U+FFFD), so that the text stored in the manifest names the staged file itself.
std::filesystem::path staging_name(const std::filesystem::path& source) {
  return std::filesystem::path(path_text(source.filename()));
}

// The staging name for the k-th try: the file name itself, then "<stem>-<k><ext>".
std::filesystem::path candidate_name(const std::filesystem::path& name, int k) {
  if (k == 1) return name;
  return fmt::format("{}-{}{}", name.stem().string(), k, name.extension().string());
}

// Moves `temp` to `dest` unless `dest` exists. Returns 0 or an errno value (EEXIST when taken).
int move_no_replace(const std::filesystem::path& temp, const std::filesystem::path& dest) {
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: link() refuses an existing name just the same.
  if (link(temp.c_str(), dest.c_str()) != 0) return errno;
  unlink(temp.c_str());
  return 0;
}

// True iff `path` is a regular file (not a link) of `size` bytes whose content hashes to `sha256`.
bool holds_same_content(const std::filesystem::path& path, off_t size, std::string_view sha256) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  auto existing = file_hash::sha256_file(path);
  return existing && *existing == sha256;
}

PerFileResult failure(const std::filesystem::path& source, std::string reason,
                      std::optional<lib::CommandErrorCode> code = std::nullopt) {
  return IngestFailure{file_name_text(source), std::move(reason), code};
}

std::optional<lib::CommandErrorCode> render_failure_code(const ImagingError& e) {
  if (e.kind == ImagingErrorKind::OrfNeedsRawExtension) return lib::CommandErrorCode::RawExtensionRequired;
  return std::nullopt;
}

}  // namespace

std::string file_name_text(const std::filesystem::path& path) {
  return path.has_filename() ? path_text(path.filename()) : path_text(path);
}

PartialCopy::PartialCopy(int fd, std::filesystem::path path, std::filesystem::path staging_dir,
                         std::filesystem::path name)
    : fd_(fd), path_(std::move(path)), staging_dir_(std::move(staging_dir)), name_(std::move(name)) {}

PartialCopy::PartialCopy(PartialCopy&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      staging_dir_(std::move(other.staging_dir_)),
      name_(std::move(other.name_)),
      sha256_(std::move(other.sha256_)),
      size_bytes_(other.size_bytes_) {}

PartialCopy::~PartialCopy() {
  if (fd_ < 0) return;
  // Removed before its lock goes, so nobody can take it for abandoned in between.
  if (unlink(path_.c_str()) != 0) {
    log::warn(kTarget, fmt::format("failed to clean up orphaned staging file {}: {}", path_text(path_),
                                   os_error_text(std::error_code(errno, std::generic_category()))));
  }
  close(fd_);
}

std::expected<StagedCopy, ImagingError> PartialCopy::place() {
  if (fd_ < 0) return std::unexpected(file_io(EBADF));
  if (auto flushed = flush_file(fd_); !flushed) return std::unexpected(ImagingError::file_io(flushed.error()));
  for (int k = 1;; ++k) {
    const std::filesystem::path dest = staging_dir_ / candidate_name(name_, k);
    const int err = move_no_replace(path_, dest);
    if (err == 0) {
      const int fd = std::exchange(fd_, -1);
      if (close(fd) != 0) return std::unexpected(file_io(errno));
      return StagedCopy{dest, sha256_, true};
    }
    if (err != EEXIST) return std::unexpected(file_io(err));
    if (holds_same_content(dest, static_cast<off_t>(size_bytes_), sha256_)) {
      std::filesystem::path kept = dest;
      unlink(path_.c_str());
      close(std::exchange(fd_, -1));
      return StagedCopy{std::move(kept), sha256_, false};
    }
  }
}

std::expected<PartialCopy, ImagingError> copy_and_hash(const std::filesystem::path& source,
                                                       const std::filesystem::path& staging_dir) {
  auto src = file_hash::SourceFile::open(source);
  if (!src) return std::unexpected(file_io(src.error()));

  std::filesystem::path name = staging_name(source);
  std::filesystem::path temp;
  int fd = -1;
  // A partial copy of a process that died may hold this process's next name after a reuse of its id.
  for (int attempt = 0; attempt < kPartialNameAttempts && fd < 0; ++attempt) {
    temp = partial_copy_path(staging_dir, name);
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(file_io(errno));
  // Held until the copy has its name: the mark that its writer is alive (see staging_folder.h).
  // A file system without locks only loses that mark, not the copy.
  flock(fd, LOCK_EX | LOCK_NB);
  // From here the partial copy is removed on every failure.
  PartialCopy partial(fd, std::move(temp), staging_dir, std::move(name));

  file_hash::FdChunkWriter writer(fd);
  auto digest = file_hash::sha256_open_file(std::move(*src), writer);
  if (!digest) return std::unexpected(file_io(digest.error()));
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(file_io(errno));
  // Let the system write the copy to disk while the caller renders it, so that the flush before
  // its naming finds little left to do.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  partial.sha256_ = std::move(*digest);
  partial.size_bytes_ = static_cast<uint64_t>(st.st_size);
  return partial;
}

cache::manifest::NewPhoto build_new_photo(std::string_view engagement_id, std::string_view content_hash,
                                          const std::filesystem::path& staged_path,
                                          const std::filesystem::path& thumbnail_path,
                                          const std::filesystem::path& preview_path,
                                          const std::optional<std::string>& camera_offset_id,
                                          cache::manifest::IngestMode mode) {
  std::optional<media::ExifMetadata> exif;
  {
    auto timer = timing::start_timer(content_hash, "ingest.exif_extract");
    std::expected<media::ExifMetadata, ImagingError> read = std::unexpected(ImagingError{});
    if (media::path_has_extension(staged_path, media::RAW_EXTENSIONS)) {
      read = media::extract_raw_metadata(staged_path);
    } else if (media::path_has_extension(staged_path, media::JPEG_EXTENSIONS)) {
      read = media::extract_jpeg_metadata(staged_path);
    }
    if (read) exif = std::move(*read);
  }
  cache::manifest::NewPhoto photo;
  photo.id = std::string(content_hash);
  photo.engagement_id = std::string(engagement_id);
  photo.staging_path = path_text(staged_path);
  photo.thumbnail_path = path_text(thumbnail_path);
  photo.preview_path = path_text(preview_path);
  photo.capture_time = exif && exif->capture_time ? *exif->capture_time : time_fmt::now_utc_timestamp();
  photo.camera_serial = exif ? exif->camera_serial : std::nullopt;
  photo.exif_json = exif ? exif->serialize() : "{}";
  photo.camera_offset_id = camera_offset_id;
  photo.ingest_mode = mode;
  return photo;
}

PerFileResult copy_ingest_one(const std::filesystem::path& source, const IngestRunContext& context) {
  const std::string name = file_name_text(source);
  auto total_timer = timing::start_timer(name, "ingest.process_one_file_total");

  auto partial = [&] {
    auto timer = timing::start_timer(name, "ingest.copy_sha");
    return copy_and_hash(source, context.staging_dir);
  }();
  if (!partial) {
    log::warn(kTarget, fmt::format("copy failed for {}: {}", path_text(source), partial.error().message()));
    return failure(source, fmt::format("copy failed: {}", partial.error().message()));
  }

  // Rendered from the partial copy: a copy that cannot be rendered never gets a staging name.
  const auto variants = [&] {
    auto timer = timing::start_timer(partial->sha256(), "ingest.render_variants");
    return media::render_variants(partial->path(), partial->sha256(), context.thumbnails_dir, context.previews_dir);
  }();
  if (variants) {
    auto staged = partial->place();
    if (!staged) {
      log::warn(kTarget, fmt::format("copy failed for {}: {}", path_text(source), staged.error().message()));
      return failure(source, fmt::format("copy failed: {}", staged.error().message()));
    }
    return build_new_photo(context.engagement_id, staged->sha256, staged->path, variants->thumbnail_path,
                           variants->preview_path, context.camera_offset_id, cache::manifest::IngestMode::Copy);
  }

  log::warn(kTarget, fmt::format("variant render failed for {}: {}", path_text(source), variants.error().message()));
  partial = std::unexpected(ImagingError{});  // removes the partial copy
  if (auto sibling = media::find_camera_jpeg_sibling(source)) {
    log::warn(kTarget, fmt::format("falling back to camera JPEG sibling {} for undecodable RAW {}",
                                   path_text(*sibling), path_text(source)));
    return copy_ingest_one(*sibling, context);
  }
  return failure(source, fmt::format("variant render failed: {}", variants.error().message()),
                 render_failure_code(variants.error()));
}

PerFileResult reference_ingest_one(const std::filesystem::path& source, const IngestRunContext& context) {
  const std::string name = file_name_text(source);
  auto total_timer = timing::start_timer(name, "ingest.reference_total");

  // A referenced file keeps its own path, and a path that is not valid UTF-8 has no text form
  // that names it: the stored path would point at no file.
  if (!has_text_form(source)) {
    log::warn(kTarget, fmt::format("path is not valid UTF-8, not indexed: {}", path_text(source)));
    return failure(source, std::string(NON_UTF8_PATH_REASON), lib::CommandErrorCode::FileSystem);
  }

  std::expected<std::string, file_hash::FileHashError> digest = std::unexpected(file_hash::FileHashError{});
  {
    auto timer = timing::start_timer(name, "ingest.reference_sha");
    digest = file_hash::sha256_file(source);
  }
  if (!digest) {
    const std::string text = file_io(digest.error()).message();
    log::warn(kTarget, fmt::format("content hash failed for {}: {}", path_text(source), text));
    return failure(source, fmt::format("content hash failed: {}", text));
  }

  auto variants = media::render_variants(source, *digest, context.thumbnails_dir, context.previews_dir);
  if (variants) {
    return build_new_photo(context.engagement_id, *digest, source, variants->thumbnail_path, variants->preview_path,
                           context.camera_offset_id, cache::manifest::IngestMode::Reference);
  }
  log::warn(kTarget, fmt::format("variant render failed for {}: {}", path_text(source), variants.error().message()));
  if (auto sibling = media::find_camera_jpeg_sibling(source)) {
    log::warn(kTarget, fmt::format("falling back to camera JPEG sibling {} for undecodable RAW {}",
                                   path_text(*sibling), path_text(source)));
    return reference_ingest_one(*sibling, context);
  }
  return failure(source, fmt::format("variant render failed: {}", variants.error().message()),
                 render_failure_code(variants.error()));
}

}  // namespace lumivar::imaging::ingest
