/*
 * Lists the mounts whose source is a device under /dev by walking /proc/self/mounts with the
 * reentrant getmntent_r, and asks sysfs whether each one's drive is removable. The sysfs lookup
 * goes from the mount point's device number to its /sys/dev/block folder, and climbs from a
 * partition to the whole drive.
 */
#include "imaging/finalize/mounted_disks.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace lumivar::imaging::finalize {
namespace {

// Whether the drive behind the device of `mount_point` is removable. The attribute belongs to
// the whole drive, so a partition asks its parent.
bool is_removable(const std::string& mount_point) {
  struct stat info {};
  if (::stat(mount_point.c_str(), &info) != 0) return false;
  std::error_code error;
  std::filesystem::path device = std::filesystem::canonical(
      fmt::format("/sys/dev/block/{}:{}", major(info.st_dev), minor(info.st_dev)), error);
  if (error) return false;
  // A partition's folder holds a "partition" file, and its parent folder is the drive that carries
  // the "removable" attribute.
  if (std::filesystem::exists(device / "partition", error)) device = device.parent_path();
  std::ifstream attribute(device / "removable");
  char flag = '0';
  // An attribute that cannot be opened or read makes get fail, so the drive counts as fixed.
  return attribute.get(flag) && flag == '1';
}

}  // namespace

std::vector<MountedDisk> list_mounted_disks() {
  std::vector<MountedDisk> disks;
  const std::unique_ptr<FILE, decltype(&endmntent)> table(setmntent("/proc/self/mounts", "r"), &endmntent);
  if (!table) return disks;
  mntent entry {};
  char buffer[4096];
  while (getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
    if (!std::string_view(entry.mnt_fsname).starts_with("/dev/")) continue;
    disks.push_back(MountedDisk{entry.mnt_dir, entry.mnt_type, is_removable(entry.mnt_dir)});
  }
  return disks;
}

}  // namespace lumivar::imaging::finalize
