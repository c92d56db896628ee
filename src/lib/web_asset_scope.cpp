/*
 * Keeps the allowed folders and files as raw paths and checks each request against their canonical
 * forms at lookup time.
 */
#include "lib/web_asset_scope.h"

#include <system_error>

namespace lumivar::lib {
namespace fs = std::filesystem;

std::expected<void, std::string> WebAssetScope::allow_directory(const fs::path& dir) {
  std::scoped_lock lock(mutex_);
  entries_.push_back({dir, true});
  return {};
}

std::expected<void, std::string> WebAssetScope::allow_file(const fs::path& file) {
  std::scoped_lock lock(mutex_);
  entries_.push_back({file, false});
  return {};
}

std::optional<fs::path> WebAssetScope::resolve(const fs::path& requested) const {
  if (requested.empty() || !requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  // The entries are copied out so that the filesystem calls below run without holding the mutex.
  std::vector<Entry> entries;
  {
    std::scoped_lock lock(mutex_);
    entries = entries_;
  }
  for (const auto& entry : entries) {
    const fs::path root = fs::canonical(entry.path, ec);
    // An entry whose path does not exist yet fails to canonicalise and is skipped rather than
    // treated as an error.
    if (ec) continue;
    if (entry.recursive ? commands::ipc_path::is_path_under(canonical, root) : canonical == root)
      return canonical;
  }
  return std::nullopt;
}

}  // namespace lumivar::lib
