/*
 * Keeps an append-only list of allowed folders and files under a mutex and answers resolve by
 * canonicalising both the request and each entry at check time, so an entry may name a folder that
 * appears later. A recursive entry matches by component prefix, a file entry only by equality, and
 * the first match wins.
 */
#include "lib/asset_scope.h"

#include <system_error>

namespace lumivar::lib {
namespace fs = std::filesystem;

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component of the root.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void AssetScope::allow_directory(fs::path folder) {
  std::scoped_lock lock(mutex_);
  entries_.push_back({std::move(folder), true});
}

void AssetScope::allow_file(fs::path file) {
  std::scoped_lock lock(mutex_);
  entries_.push_back({std::move(file), false});
}

bool AssetScope::allow_granted(const fs::path& canonical) {
  std::error_code ec;
  const auto status = fs::status(canonical, ec);
  if (ec || !fs::exists(status)) return false;
  std::scoped_lock lock(mutex_);
  entries_.push_back({canonical, fs::is_directory(status)});
  return true;
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (requested.empty() || !requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> entries;
  {
    std::scoped_lock lock(mutex_);
    // Entries are copied so the canonical calls below, which touch the disk, run without holding
    // the lock.
    entries = entries_;
  }
  for (const auto& entry : entries) {
    const fs::path root = fs::canonical(entry.path, ec);
    if (ec) continue;
    if (entry.recursive ? is_within(canonical, root) : canonical == root) return canonical;
  }
  return std::nullopt;
}

}  // namespace lumivar::lib
