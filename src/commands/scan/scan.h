// Folder scan: what a folder tree holds, for the front end. Every regular file of the tree is
// listed with its name, path, lower-case extension and size, marked as a photo of a supported
// format (`is_image`) and as a capture (`is_capture`: a RAW file, or an image without a RAW file
// of the same folder and stem in this scan), in natural name order. Names beginning with "." are
// skipped (a folder with everything in it), links below the root are neither listed nor entered,
// and entries that cannot be read are logged and left out. Reads nothing but the file system and
// writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::commands::scan {

inline constexpr std::string_view DIRECTORY_DOES_NOT_EXIST = "Directory does not exist";
inline constexpr std::string_view PATH_IS_NOT_A_DIRECTORY = "Path is not a directory";

// One listed file. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct ScanFileEntry {
  std::string name;       // the file name as UTF-8 (invalid sequences as U+FFFD)
  std::string path;       // the full path, beginning with the scanned root, as UTF-8
  std::string extension;  // after the last "." of the name, Unicode lower case; "" for none
  uint64_t size_bytes = 0;
  bool is_image = false;
  bool is_capture = false;
};

// The scan of one tree. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct ScanResult {
  std::vector<ScanFileEntry> files;
  uint64_t image_count = 0;
  uint64_t capture_count = 0;
};

// {"files": [{"name", "path", "extension", "size_bytes", "is_image", "is_capture"}...],
//  "total_count", "image_count", "capture_count"}.
json::OrderedJson scan_result_json(const ScanResult& result);

// Scans the tree under `root`, which the caller has checked and canonicalised. Errors: file_system
// "Directory does not exist" (no metadata), "Path is not a directory", "Failed to read
// directory: {}" (the root cannot be listed). Below the root nothing fails the scan.
std::expected<ScanResult, lib::CommandError> scan_directory(const std::filesystem::path& root);

// Registers scan_directory: `path` must pass the general path check first.
void register_scan_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::scan
