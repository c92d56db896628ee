// The ingest step of one source file: copy it into the engagement's staging folder while hashing
// it (copy mode) or hash it where it lies (reference mode), render its preview and thumbnail,
// read its EXIF and build the row to insert. A RAW file that cannot be rendered is replaced by
// the JPEG the camera wrote beside it.
//
// A copy is written to a partial copy, rendered from there while the system writes it to disk,
// then flushed and only then given its name: a staged name never stands for bytes a power cut
// could still lose. Staged originals are never overwritten or truncated: a copy takes its name
// only when that name is free; a name taken by a file of the same content is reused, and a name
// taken by different content gets a free variant ("IMG_0001-2.CR2").
// A file name that is not valid UTF-8 is staged with those bytes replaced (U+FFFD), so that the
// path stored in the manifest names the staged file; a referenced file cannot be renamed, so a
// path that is not valid UTF-8 fails in reference mode with NON_UTF8_PATH_REASON.
//
// Functions keep no shared state; thread-safe (the ingest run calls them on many workers).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/error.h"
#include "imaging/ingest/ingest_summary.h"

namespace lumivar::imaging::ingest {

// The failure reason of a referenced file whose path is not valid UTF-8.
inline constexpr std::string_view NON_UTF8_PATH_REASON =
    "path is not valid UTF-8, so it cannot be recorded: rename the file (or its folder) and ingest "
    "it again";

// What every file of a run shares. Value type.
struct IngestRunContext {
  std::string engagement_id;
  std::filesystem::path staging_dir;  // copy mode only: staging root / engagement id
  std::filesystem::path thumbnails_dir;
  std::filesystem::path previews_dir;
  std::optional<std::string> camera_offset_id;
};

// Where a copy was staged.
struct StagedCopy {
  std::filesystem::path path;  // the staged file holding the source's bytes
  std::string sha256;          // lowercase hex of those bytes
  bool created = false;        // true when the copy got a new name (false: an identical file was there)
};

// A source's bytes written and hashed into a partial copy in the staging folder, neither flushed
// nor named yet; its writeback to disk has begun. The partial copy's name ends in the staging name
// of the source, so it can be read by extension like the file it will become. Removes the partial
// copy when destroyed unless it was placed. Move-only.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class PartialCopy {
 public:
  ~PartialCopy();
  PartialCopy(PartialCopy&& other) noexcept;
  PartialCopy& operator=(PartialCopy&&) = delete;
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& sha256() const { return sha256_; }

  // Flushes the copy to disk, then gives it its staging name: the source's file name made valid
  // UTF-8, or a free variant of it ("IMG_0001-2.CR2") when a file of other content holds that
  // name; a name already holding the same content is reused and the partial copy dropped. Staged
  // files are never overwritten. Errors: FileIo.
  std::expected<StagedCopy, ImagingError> place();

 private:
  friend std::expected<PartialCopy, ImagingError> copy_and_hash(const std::filesystem::path& source,
                                                                const std::filesystem::path& staging_dir);
  // Takes ownership of `fd`, open on the partial copy at `path`.
  PartialCopy(int fd, std::filesystem::path path, std::filesystem::path staging_dir, std::filesystem::path name);

  int fd_ = -1;  // open while the copy is partial; holds the writer's lock
  std::filesystem::path path_;
  std::filesystem::path staging_dir_;
  std::filesystem::path name_;
  std::string sha256_;
  uint64_t size_bytes_ = 0;
};

// Copies `source` into a partial copy in `staging_dir`, hashing while copying, and starts its
// writeback. Errors: FileIo.
std::expected<PartialCopy, ImagingError> copy_and_hash(const std::filesystem::path& source,
                                                       const std::filesystem::path& staging_dir);

// The row of a photo whose bytes hash to `content_hash`, staged (or referenced) at
// `staged_path`, with its variants. The EXIF is read from the staged file.
cache::manifest::NewPhoto build_new_photo(std::string_view engagement_id, std::string_view content_hash,
                                          const std::filesystem::path& staged_path,
                                          const std::filesystem::path& thumbnail_path,
                                          const std::filesystem::path& preview_path,
                                          const std::optional<std::string>& camera_offset_id,
                                          cache::manifest::IngestMode mode);

// Copy mode. Never fails as a whole: every problem is an IngestFailure.
PerFileResult copy_ingest_one(const std::filesystem::path& source, const IngestRunContext& context);

// Reference mode: nothing is written next to the source. Never fails as a whole; a path that is
// not valid UTF-8 is the failure NON_UTF8_PATH_REASON with the code file_system.
PerFileResult reference_ingest_one(const std::filesystem::path& source, const IngestRunContext& context);

// The file name of a path as text for messages (the whole path when it has none).
std::string file_name_text(const std::filesystem::path& path);

}  // namespace lumivar::imaging::ingest
