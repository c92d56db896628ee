// The process-wide registries behind Manifest::open:
// - OPEN_MANIFESTS counts, per manifest path, the handles of this process that hold it, so that
//   a corrupt file is never moved while another handle uses it;
// - VERIFIED_MANIFESTS remembers the paths that passed the full verification in this process;
// - VERIFY_LOCK lets one full verification run at a time.
// Lock order: VERIFY_LOCK before the OPEN_MANIFESTS lock; the VERIFIED_MANIFESTS lock is never
// held together with another. Paths are keys exactly as the caller passed them (not made
// absolute), compared component by component.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "cache/manifest/error.h"

namespace lumivar::cache::manifest {

class OpenManifestGuard;

struct PathHash {
  size_t operator()(const std::filesystem::path& path) const { return std::filesystem::hash_value(path); }
};

// Path -> number of live handles. Thread-safe.
class OpenManifestRegistry {
 public:
  OpenManifestRegistry() = default;
  OpenManifestRegistry(const OpenManifestRegistry&) = delete;
  OpenManifestRegistry& operator=(const OpenManifestRegistry&) = delete;

  // The count of `path` (0 when it has no entry).
  uint64_t count(const std::filesystem::path& path) const;

 private:
  friend class OpenManifestGuard;
  friend OpenManifestGuard register_open_manifest(OpenManifestRegistry& registry,
                                                  const std::filesystem::path& path);
  friend std::expected<std::optional<std::filesystem::path>, ManifestError> quarantine_if_unshared(
      OpenManifestRegistry& registry, const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::unordered_map<std::filesystem::path, uint64_t, PathHash> counts_;  // guarded by mutex_
};

// One handle's registration of a path; releases it on destruction. Move-only.
// Not thread-safe: owned by one handle.
class OpenManifestGuard {
 public:
  OpenManifestGuard(OpenManifestGuard&& other) noexcept;
  OpenManifestGuard& operator=(OpenManifestGuard&& other) noexcept;
  OpenManifestGuard(const OpenManifestGuard&) = delete;
  OpenManifestGuard& operator=(const OpenManifestGuard&) = delete;
  ~OpenManifestGuard();

 private:
  friend OpenManifestGuard register_open_manifest(OpenManifestRegistry& registry,
                                                  const std::filesystem::path& path);
  OpenManifestGuard(OpenManifestRegistry* registry, std::filesystem::path path)
      : registry_(registry), path_(std::move(path)) {}
  void release();

  OpenManifestRegistry* registry_;  // not owned; the registry outlives every guard
  std::filesystem::path path_;
};

// The process's registry of open manifests; created on first use, never destroyed.
OpenManifestRegistry& open_manifests();

// True iff `path` passed the full verification in this process and has not failed one since.
bool is_verified_manifest(const std::filesystem::path& path);

// Adds 1 to the path's count (saturating) and returns the guard that takes it off again.
OpenManifestGuard register_open_manifest(OpenManifestRegistry& registry, const std::filesystem::path& path);

// True iff a process other than this one has the file open (found through /proc/<pid>/fd).
bool is_open_in_other_process(const std::filesystem::path& path);

// Moves a corrupt manifest aside unless it is shared: another handle of this process holds the
// path (count 2 or more) or another process has the file open. Returns none when left in place,
// else the quarantine path. The registry stays locked across the renames. Errors: Io.
std::expected<std::optional<std::filesystem::path>, ManifestError> quarantine_if_unshared(
    OpenManifestRegistry& registry, const std::filesystem::path& path);

// Renames the file to "<name>.corrupt-<YYYYMMDDTHHMMSSmmmZ>" beside it, and its -wal and -shm
// sidecars to that name plus the suffix (best effort). Returns the new path. Errors: Io when the
// main rename fails (sidecars untouched).
std::expected<std::filesystem::path, ManifestError> quarantine_manifest(const std::filesystem::path& path);

}  // namespace lumivar::cache::manifest
