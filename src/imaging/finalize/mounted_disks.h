// The disks the system has mounted, as the rejected-photo cleanup needs them to tell whether a
// file's volume keeps what is moved to the trash: each mount of a block device with its mount
// point, file-system name and whether its drive is removable. Read afresh on every call from the
// mount table and the block devices' "removable" attribute.
//
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace lumivar::imaging::finalize {

// One mounted disk. Value type; intentionally copyable.
struct MountedDisk {
  std::string mount_point;
  std::string file_system;  // as the mount table names it: "ext4", "vfat", "exfat", ...
  bool removable = false;

  friend bool operator==(const MountedDisk&, const MountedDisk&) = default;
};

// The mounts whose source is a device under /dev, in mount-table order. A table that cannot be
// read gives none; a drive whose removable attribute cannot be read counts as fixed.
std::vector<MountedDisk> list_mounted_disks();

}  // namespace lumivar::imaging::finalize
