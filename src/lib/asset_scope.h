// The asset scope: the files on disk that the web view may load through the asset protocol. It
// holds folders (everything below them is allowed) and single files. A request is answered only
// for the canonical form of the requested path, so ".." segments and symbolic links cannot lead
// out of an allowed folder. Folders that do not exist yet are allowed as soon as they appear.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace lumivar::lib {

// Thread-safe.
class AssetScope {
 public:
  AssetScope() = default;
  AssetScope(const AssetScope&) = delete;
  AssetScope& operator=(const AssetScope&) = delete;

  // Allows `folder` and everything below it. The folder need not exist yet; it is canonicalised
  // each time a request is checked.
  void allow_directory(std::filesystem::path folder);

  // Allows one file alone.
  void allow_file(std::filesystem::path file);

  // Allows a canonical path granted at run time: a directory with everything below it, any other
  // file alone. A path that does not exist is not added; returns whether it was.
  bool allow_granted(const std::filesystem::path& canonical);

  // The canonical form of `requested` when it is absolute, exists and lies in the scope; empty
  // otherwise.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

 private:
  struct Entry {
    std::filesystem::path path;
    bool recursive = false;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

// True iff `path` equals `root` or lies below it, compared component by component. Both paths
// are expected in canonical form.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace lumivar::lib
