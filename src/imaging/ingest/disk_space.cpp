/*
 * Estimates the disk space an import needs and checks it against the free space of the volumes
 * involved. probe_volume picks the deepest mount containing a path from /proc/self/mountinfo and
 * reads that mount's space through a replaceable source. compute_footprint turns a photo count and
 * source size into required bytes, a headroom margin and an Ok/Tight/Insufficient verdict per
 * volume, keeping the worst. verify_ingest_disk_space runs both steps and fails only on
 * Insufficient, naming the short volume. A volume it cannot probe skips the check.
 */
#include "imaging/ingest/disk_space.h"

#include <stdlib.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::ingest {
namespace {

constexpr std::string_view kTarget = "imaging::disk_space";

// Clamps at the largest uint64 instead of wrapping: max - 1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing first keeps the test itself from overflowing; a zero factor always gives 0.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Example: available 10 GB, required 9.5 GB, headroom 1 GB leaves 0.5 GB after the import, so the
// verdict is Tight; with 11 GB it would be Ok.
DiskSufficiency verdict(uint64_t available, uint64_t required, uint64_t headroom) {
  if (available < required) return DiskSufficiency::Insufficient;
  if (available - required < headroom) return DiskSufficiency::Tight;
  return DiskSufficiency::Ok;
}

DiskSufficiency worse(DiskSufficiency a, DiskSufficiency b) {
  // Picks the value with the larger underlying number, so the enum's declaration order is the
  // order of severity.
  return static_cast<uint8_t>(a) > static_cast<uint8_t>(b) ? a : b;
}

// Undoes the octal escapes (\040 for a blank, \011, \012, \134) of /proc/self/mountinfo.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto is_octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // An escape needs a backslash and three octal digits, all inside the string; the digits 0, 4,
    // 0 give 0*64 + 4*8 + 0 = 32. A lone backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Mount points in the order the kernel lists them.
std::vector<std::string> list_mounts() {
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    // The mount point is the fifth field of each line, after mount id, parent id, major:minor and
    // root; a line with fewer fields is skipped.
    if (fields >> id >> parent >> devno >> root >> mount_point) mounts.push_back(unescape_mount(mount_point));
  }
  return mounts;
}

std::optional<FilesystemSpace> statvfs_space(const std::string& mount) {
  struct statvfs s {};
  if (statvfs(mount.c_str(), &s) != 0) return std::nullopt;
  return FilesystemSpace{s.f_frsize, s.f_bfree, s.f_bavail};
}

// Held in an atomic so that a test can swap the source while probes run on other threads.
std::atomic<FilesystemSpaceSource> space_source{statvfs_space};

// The bytes this process can write: the blocks available to unprivileged users, not the free
// blocks, which include those reserved for the superuser and would promise room a copy cannot use.
uint64_t available_bytes(const std::string& mount) {
  const auto space = space_source.load()(mount);
  // A mount whose space cannot be read counts as having 0 bytes available.
  return space ? saturating_mul(space->available_blocks, space->fragment_bytes) : 0;
}

size_t component_count(const std::filesystem::path& p) {
  size_t n = 0;
  // Empty components from a trailing slash are not counted: "/" counts 1 and "/media/card" counts
  // 3.
  for (const auto& c : p) n += c.empty() ? 0 : 1;
  return n;
}

json::OrderedJson volume_json(const VolumeRequirement& v) {
  json::OrderedJson o;
  o["mount"] = json::to_valid_utf8(v.mount);
  o["requiredBytes"] = v.required_bytes;
  o["availableBytes"] = v.available_bytes;
  return o;
}

}  // namespace

std::string_view disk_sufficiency_text(DiskSufficiency s) {
  switch (s) {
    case DiskSufficiency::Ok:
      return "ok";
    case DiskSufficiency::Tight:
      return "tight";
    case DiskSufficiency::Insufficient:
      return "insufficient";
  }
  // Reached only by a value outside the three listed, which is shown as "ok".
  return "ok";
}

std::string ImportFootprint::to_json_text() const {
  json::OrderedJson o;
  o["mode"] = mode == FootprintMode::Copy ? "copy" : "reference";
  o["photoCount"] = photo_count;
  o["totalSourceBytes"] = total_source_bytes;
  o["totalRequiredBytes"] = total_required_bytes;
  o["headroomBytes"] = headroom_bytes;
  o["stagingVolume"] = staging_volume ? volume_json(*staging_volume) : json::OrderedJson(nullptr);
  o["appDataVolume"] = volume_json(app_data_volume);
  o["sufficiency"] = disk_sufficiency_text(sufficiency);
  return json::dump_compact(o);
}

std::expected<VolumeProbe, ImagingError> probe_volume_in_for_testing(
    const std::filesystem::path& path, const std::vector<std::string>& mounts,
    uint64_t (*free_bytes)(const std::string& mount)) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // canonical fails for a path that does not exist yet; the path as given is then matched against
  // the mounts.
  if (ec) resolved = path;
  if (mounts.empty()) {
    return std::unexpected(ImagingError::make(
        ImagingErrorKind::PathResolve, fmt::format("the system's disk list was empty (path: {})", path.string())));
  }
  const std::string* best = nullptr;
  size_t best_components = 0;
  for (const auto& mount : mounts) {
    if (!commands::ipc_path::is_path_under(resolved, mount)) continue;
    const size_t n = component_count(mount);
    // The deepest containing mount wins: for "/home/u/photos" with "/" (1) and "/home" (2),
    // "/home" is chosen. Equal depths keep the one listed first.
    if (best == nullptr || n > best_components) {
      best = &mount;
      best_components = n;
    }
  }
  if (best == nullptr) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::PathResolve,
                                              fmt::format("no mounted volume contains path: {}", path.string())));
  }
  return VolumeProbe{*best, free_bytes(*best)};
}

void set_filesystem_space_source_for_testing(FilesystemSpaceSource source) {
  // A null source restores the statvfs reader.
  space_source.store(source != nullptr ? source : statvfs_space);
}

std::expected<VolumeProbe, ImagingError> probe_volume(const std::filesystem::path& path) {
  return probe_volume_in_for_testing(path, list_mounts(), available_bytes);
}

ImportFootprint compute_footprint(FootprintMode mode, uint32_t photo_count, uint64_t source_bytes,
                                  const std::optional<VolumeProbe>& staging, const VolumeProbe& app_data) {
  ImportFootprint f;
  f.mode = mode;
  f.photo_count = photo_count;
  f.total_source_bytes = source_bytes;
  const uint64_t derived = static_cast<uint64_t>(photo_count) * FOOTPRINT_BYTES_PER_PHOTO;
  const uint64_t copied = mode == FootprintMode::Copy ? source_bytes : 0;
  f.total_required_bytes = saturating_add(derived, copied);
  // Headroom is 10% of the required bytes, but never below MIN_HEADROOM_BYTES; 50 GB required
  // gives 5 GB of headroom.
  f.headroom_bytes = std::max(saturating_mul(f.total_required_bytes, 10) / 100, MIN_HEADROOM_BYTES);

  // A copy to a separate staging volume puts the copies there and the derived files on the app
  // data volume; each volume is judged on its own share and the worse verdict stands.
  if (mode == FootprintMode::Copy && staging && staging->mount != app_data.mount) {
    f.staging_volume = VolumeRequirement{staging->mount, copied, staging->available_bytes};
    f.app_data_volume = VolumeRequirement{app_data.mount, derived, app_data.available_bytes};
    f.sufficiency = worse(verdict(staging->available_bytes, copied, f.headroom_bytes),
                          verdict(app_data.available_bytes, derived, f.headroom_bytes));
  } else if (mode == FootprintMode::Copy && staging) {
    // Staging and app data share one volume, so both shares together are judged against that
    // volume's free space.
    f.app_data_volume = VolumeRequirement{app_data.mount, f.total_required_bytes, staging->available_bytes};
    f.sufficiency = verdict(staging->available_bytes, f.total_required_bytes, f.headroom_bytes);
  } else {
    // Reference mode, or a copy without a staging folder: only the derived files are written, all
    // on the app data volume.
    f.app_data_volume = VolumeRequirement{app_data.mount, derived, app_data.available_bytes};
    f.sufficiency = verdict(app_data.available_bytes, derived, f.headroom_bytes);
  }
  return f;
}

std::expected<void, ImagingError> verify_ingest_disk_space(
    FootprintMode mode, uint32_t photo_count, uint64_t source_bytes,
    const std::optional<std::filesystem::path>& staging_folder, const std::filesystem::path& app_data) {
  auto app_probe = probe_volume(app_data);
  if (!app_probe) {
    log::warn(kTarget, fmt::format("Skipping disk-space verification — could not probe app_data_dir: {}",
                                   app_probe.error().message()));
    return {};
  }
  std::optional<VolumeProbe> staging_probe;
  if (mode == FootprintMode::Copy && staging_folder) {
    auto probe = probe_volume(*staging_folder);
    if (!probe) {
      log::warn(kTarget, fmt::format("Skipping disk-space verification — could not probe staging_root: {}",
                                     probe.error().message()));
      return {};
    }
    staging_probe = std::move(*probe);
  }
  const ImportFootprint f = compute_footprint(mode, photo_count, source_bytes, staging_probe, *app_probe);
  // Tight passes: only a volume with less space than required stops the import.
  if (f.sufficiency != DiskSufficiency::Insufficient) return {};
  // The staging volume is named when it lacks its required bytes; otherwise the app data volume is
  // the short one.
  const VolumeRequirement& short_volume =
      f.staging_volume && f.staging_volume->available_bytes < f.staging_volume->required_bytes
          ? *f.staging_volume
          : f.app_data_volume;
  return std::unexpected(ImagingError::insufficient_disk_space(short_volume.mount, short_volume.required_bytes,
                                                               short_volume.available_bytes));
}

}  // namespace lumivar::imaging::ingest
