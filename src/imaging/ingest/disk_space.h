// Disk-space estimate of an import. Before an import the front end shows how much space it will
// take on the app data volume (previews and thumbnails) and, in copy mode, on the staging volume
// (the copied originals); the ingest bodies run the same arithmetic just before they copy and
// refuse an import that does not fit.
//
// Pure arithmetic plus a probe of the mounted volumes; thread-safe, keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/error.h"

namespace lumivar::imaging::ingest {

// Previews and thumbnails counted per photo.
inline constexpr uint64_t FOOTPRINT_BYTES_PER_PHOTO = 500'000;
// The least free space (5 GiB) that must remain beyond the requirement for a volume to be "ok".
inline constexpr uint64_t MIN_HEADROOM_BYTES = 5'368'709'120;

enum class FootprintMode : uint8_t { Copy, Reference };

// The mounted volume that holds a folder.
struct VolumeProbe {
  std::string mount;
  uint64_t available_bytes = 0;  // bytes available to this user (blocks reserved for the superuser excluded)
};

struct VolumeRequirement {
  std::string mount;
  uint64_t required_bytes = 0;
  uint64_t available_bytes = 0;
};

enum class DiskSufficiency : uint8_t { Ok, Tight, Insufficient };

// "ok", "tight", "insufficient".
std::string_view disk_sufficiency_text(DiskSufficiency s);

struct ImportFootprint {
  FootprintMode mode = FootprintMode::Copy;
  uint32_t photo_count = 0;
  uint64_t total_source_bytes = 0;
  uint64_t total_required_bytes = 0;
  uint64_t headroom_bytes = 0;
  std::optional<VolumeRequirement> staging_volume;
  VolumeRequirement app_data_volume;
  DiskSufficiency sufficiency = DiskSufficiency::Ok;

  // {"mode","photoCount","totalSourceBytes","totalRequiredBytes","headroomBytes",
  //  "stagingVolume","appDataVolume","sufficiency"} as compact JSON text.
  std::string to_json_text() const;
};

// The volume whose mount point is the longest component-wise prefix of the canonical form of
// `path` (the path unchanged when it cannot be canonicalised), with its free bytes.
// Errors: PathResolve when the mount list is empty or no mount point contains the path.
std::expected<VolumeProbe, ImagingError> probe_volume(const std::filesystem::path& path);

// As probe_volume, over a given mount list (mount points in the system's order) and a free-bytes
// function. Exposed for tests.
std::expected<VolumeProbe, ImagingError> probe_volume_in_for_testing(
    const std::filesystem::path& path, const std::vector<std::string>& mounts,
    uint64_t (*free_bytes)(const std::string& mount));

// What the file system reports of its space, in blocks of `fragment_bytes`: `free_blocks` counts
// the blocks reserved for the superuser, `available_blocks` only those an ordinary user can fill.
struct FilesystemSpace {
  uint64_t fragment_bytes = 0;
  uint64_t free_blocks = 0;
  uint64_t available_blocks = 0;
};
// The space of the file system mounted at `mount`, or nothing when it cannot be read.
using FilesystemSpaceSource = std::optional<FilesystemSpace> (*)(const std::string& mount);

// Replaces the operating system's space query behind probe_volume (and so behind
// verify_ingest_disk_space); nullptr restores it. For tests.
void set_filesystem_space_source_for_testing(FilesystemSpaceSource source);

// The estimate for `photo_count` photos of `source_bytes` bytes. Never fails.
ImportFootprint compute_footprint(FootprintMode mode, uint32_t photo_count, uint64_t source_bytes,
                                  const std::optional<VolumeProbe>& staging,
                                  const VolumeProbe& app_data);

// The check an ingest runs before it copies or indexes: succeeds unless a volume is
// "insufficient" (InsufficientDiskSpace naming the staging volume first when it is short). A
// volume that cannot be probed only logs a warning and the check succeeds.
std::expected<void, ImagingError> verify_ingest_disk_space(
    FootprintMode mode, uint32_t photo_count, uint64_t source_bytes,
    const std::optional<std::filesystem::path>& staging_folder, const std::filesystem::path& app_data);

}  // namespace lumivar::imaging::ingest
