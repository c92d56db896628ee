// The web view's asset scope: the files on disk that the page may load through the asset
// protocol. It holds folders (everything below them is allowed) and single files. A request is
// answered only for the canonical form of the requested path, so ".." segments and symbolic links
// cannot lead out of an allowed folder. Folders that do not exist yet are allowed as soon as they
// appear.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/ipc_path/ipc_path.h"

namespace lumivar::lib {

// Thread-safe.
class WebAssetScope final : public commands::ipc_path::AssetScope {
 public:
  WebAssetScope() = default;
  WebAssetScope(const WebAssetScope&) = delete;
  WebAssetScope& operator=(const WebAssetScope&) = delete;

  // Allows `dir` and everything below it. The folder need not exist yet; it is canonicalised
  // each time a request is checked. Never fails.
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir) override;

  // Allows one file alone. Never fails.
  std::expected<void, std::string> allow_file(const std::filesystem::path& file) override;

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

}  // namespace lumivar::lib
