/*
 * Counts, within one process, how many registrations each manifest path has, and moves a damaged
 * manifest aside only when nothing else appears to use it. register_open_manifest raises a path's
 * count under the registry mutex and returns a guard; release, called from the guard's destructor
 * or move assignment, lowers the count and erases the entry when it reaches zero.
 * quarantine_if_unshared checks that count, then scans /proc for other processes holding the same
 * file, and only then calls quarantine_manifest, which renames the database and any -wal and -shm
 * sidecars to a timestamped name.
 */
#include "cache/manifest/open_registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "json/strict_json.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::cache::manifest {
namespace {

// An empty name is rejected. Used to pick process ids and descriptor numbers out of /proc
// listings, which skips entries like "." and "..".
bool is_all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// "20250314T092653589Z": the compact UTC stamp of quarantine names.
std::string quarantine_stamp() {
  const time_fmt::Instant t = time_fmt::now();
  // Splits epoch seconds into whole days and seconds of the day. Negative remainders are shifted
  // so the time of day stays in 0..86399; seconds = -1 gives day -1 at 23:59:59. Milliseconds come
  // from nanos, so 589000000 becomes 589.
  int64_t days = t.seconds / 86400;
  int64_t rem = t.seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  time_fmt::civil_from_days(days, year, month, day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}Z", year, month, day, rem / 3600, (rem / 60) % 60,
                     rem % 60, t.nanos / 1000000);
}

// Any stat failure, not only a missing file, counts as absent.
bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Builds a sibling path in the same directory with a different final component.
std::filesystem::path with_last_component(const std::filesystem::path& path, const std::string& name) {
  std::filesystem::path out = path;
  out.replace_filename(name);
  return out;
}

}  // namespace

// Paths are looked up exactly as given, with no normalisation. An unregistered path counts as 0.
uint64_t OpenManifestRegistry::count(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

OpenManifestRegistry& open_manifests() {
  static auto* registry = new OpenManifestRegistry();  // never destroyed: guards may outlive statics
  return *registry;
}

OpenManifestGuard register_open_manifest(OpenManifestRegistry& registry, const std::filesystem::path& path) {
  {
    std::lock_guard lock(registry.mutex_);
    uint64_t& count = registry.counts_[path];
    // The count saturates at its maximum instead of wrapping to zero.
    if (count < std::numeric_limits<uint64_t>::max()) ++count;
  }
  return OpenManifestGuard(&registry, path);
}

// Nulling the source's registry means only one guard ever releases a registration.
OpenManifestGuard::OpenManifestGuard(OpenManifestGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), path_(std::move(other.path_)) {}

OpenManifestGuard& OpenManifestGuard::operator=(OpenManifestGuard&& other) noexcept {
  if (this != &other) {
    // Drops this guard's own registration before taking over the other's.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenManifestGuard::~OpenManifestGuard() { release(); }

void OpenManifestGuard::release() {
  // Taking the pointer out first makes a second release a no-op. A count of 3 becomes 2, a count
  // of 1 erases the entry, and a missing entry is ignored.
  OpenManifestRegistry* registry = std::exchange(registry_, nullptr);
  if (registry == nullptr) return;
  std::lock_guard lock(registry->mutex_);
  if (registry->counts_.empty()) return;
  auto it = registry->counts_.find(path_);
  if (it == registry->counts_.end()) return;
  const uint64_t c = it->second;
  if (c <= 1) {
    registry->counts_.erase(it);
  } else {
    it->second = c - 1;
  }
}

// Matches by device and inode, because stat on /proc/<pid>/fd/<n> follows the link to the open
// file. A missing target or an unreadable /proc gives false. This process is skipped, and the scan
// stops at the first match.
bool is_open_in_other_process(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  // Only stat() through the /proc links: opening the file ourselves and closing it again would
  // drop the POSIX locks that SQLite connections of this process hold on it.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (!found) {
    const dirent* process = ::readdir(proc);
    if (process == nullptr) break;
    if (!is_all_digits(process->d_name) || self == process->d_name) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", process->d_name);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's process
    while (const dirent* fd = ::readdir(fds)) {
      if (!is_all_digits(fd->d_name)) continue;
      struct stat st {};
      const std::string link = fmt::format("{}/{}", fd_dir, fd->d_name);
      if (::stat(link.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::expected<std::optional<std::filesystem::path>, ManifestError> quarantine_if_unshared(
    OpenManifestRegistry& registry, const std::filesystem::path& path) {
  // The mutex is held across the count check, the /proc scan and the rename, so no registration in
  // this process can start in between. A count of 1 is tolerated as the caller's own registration.
  // An empty optional means nothing was moved.
  std::lock_guard lock(registry.mutex_);
  auto it = registry.counts_.find(path);
  if (it != registry.counts_.end() && it->second >= 2) return std::optional<std::filesystem::path>();
  if (is_open_in_other_process(path)) return std::optional<std::filesystem::path>();
  auto moved = quarantine_manifest(path);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return std::optional<std::filesystem::path>(std::move(*moved));
}

std::expected<std::filesystem::path, ManifestError> quarantine_manifest(const std::filesystem::path& path) {
  // Falls back to "manifest.sqlite" when the path has no filename or json::to_valid_utf8 would
  // change it. The target then looks like "manifest.sqlite.corrupt-20250314T092653589Z".
  std::string name = "manifest.sqlite";
  if (path.has_filename()) {
    std::string last = path.filename().string();
    if (json::to_valid_utf8(last) == last) name = std::move(last);
  }
  const std::string target_name = name + ".corrupt-" + quarantine_stamp();
  const std::filesystem::path target = with_last_component(path, target_name);
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  if (ec) return std::unexpected(ManifestError::io(ec.message()));
  // Sidecars are moved on a best-effort basis: missing ones are skipped and rename errors are
  // ignored. Only a failure to move the database itself is reported.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path sidecar = with_last_component(path, name + suffix);
    if (!has_metadata(sidecar)) continue;
    std::error_code ignored;
    std::filesystem::rename(sidecar, with_last_component(path, target_name + suffix), ignored);
  }
  return target;
}

}  // namespace lumivar::cache::manifest
