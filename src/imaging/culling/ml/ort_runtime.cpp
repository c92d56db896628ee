/*
 * Finds and loads the ONNX Runtime shared library once per process and initialises the C++ API
 * from it. ensure_onnx_runtime holds the lock of a process-wide slot and returns the remembered
 * path once a load has succeeded. Otherwise it tries either an absolute ORT_DYLIB_PATH alone or
 * the library file beside the executable, checking each file with stat before load_runtime. A
 * failed attempt is not remembered, so a later call searches again; the startup wrapper only logs
 * the error.
 */
#include "imaging/culling/ml/ort_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "imaging/culling/ml/inference_internal.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling::ml {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::ort_runtime";

// Runtimes older than this lack API entries the models rely on.
constexpr int MIN_RUNTIME_MAJOR = 1;
constexpr int MIN_RUNTIME_MINOR = 23;

// The path is set only after a successful load, so a null path means every earlier attempt failed
// and the next call retries.
struct LoadedSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;  // guarded by mutex
};

// A function-local static, so it is constructed once even when the first calls race.
LoadedSlot& loaded_slot() {
  static LoadedSlot slot;
  return slot;
}

// "1.30.0" -> {1, 30}; anything unreadable gives {0, 0}.
std::pair<int, int> parse_major_minor(const char* version) {
  int major = 0;
  int minor = 0;
  // Both fields must parse: a null or "1"-only version gives {0, 0}, which the version check then
  // rejects.
  if (version == nullptr || std::sscanf(version, "%d.%d", &major, &minor) != 2) return {0, 0};
  return {major, minor};
}

// Loads the library at `path` and initialises the C++ API from it. The handle is never closed:
// the runtime's objects may live until the process ends.
std::expected<void, std::string> load_runtime(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(reason ? std::string(reason) : std::string("dlopen failed"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr)
    return std::unexpected(std::string("symbol OrtGetApiBase not found"));
  const OrtApiBase* base = get_api_base();
  if (base == nullptr) return std::unexpected(std::string("OrtGetApiBase returned no API"));
  const char* version = base->GetVersionString();
  const auto [major, minor] = parse_major_minor(version);
  // For example, "1.22.5" parses to {1, 22} and 22 < 23 is rejected, while "2.0" passes because
  // its major is above 1.
  if (major < MIN_RUNTIME_MAJOR || (major == MIN_RUNTIME_MAJOR && minor < MIN_RUNTIME_MINOR)) {
    return std::unexpected(fmt::format("ONNX Runtime {} is older than the required {}.{}",
                                       version ? version : "(unknown)", MIN_RUNTIME_MAJOR,
                                       MIN_RUNTIME_MINOR));
  }
  // ORT_API_VERSION is the API version of the headers this code was built with; a runtime that
  // does not offer it returns null.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return std::unexpected(
        fmt::format("ONNX Runtime {} does not offer API version {}", version, ORT_API_VERSION));
  }
  // With ORT_API_MANUAL_INIT defined, this must run before any Ort:: wrapper call.
  Ort::InitApi(api);
  return {};
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  // /proc/self/exe is a Linux symlink to the running binary.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

}  // namespace

std::expected<std::filesystem::path, ImagingError> ensure_onnx_runtime() {
  LoadedSlot& slot = loaded_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.path) return *slot.path;

  std::string reason;
  const auto exe = executable_path();
  if (!exe) {
    reason = fmt::format("cannot resolve the executable path: {}", exe.error());
  } else {
    std::vector<std::filesystem::path> candidates;
    const char* env = std::getenv("ORT_DYLIB_PATH");
    bool search_beside_executable = true;
    if (env != nullptr && *env != '\0') {
      std::filesystem::path configured(env);
      if (configured.is_absolute()) {
        candidates.push_back(configured);
        // An absolute setting replaces the search beside the executable, so if it fails there is
        // no fallback.
        search_beside_executable = false;
      } else {
        log::warn(LOG_TARGET, fmt::format("ignoring non-absolute ORT_DYLIB_PATH {}", env));
      }
    }
    if (search_beside_executable && exe->has_parent_path()) {
      candidates.push_back(exe->parent_path() / ONNX_RUNTIME_LIBRARY_FILE);
    }

    std::vector<std::string> failures;
    for (const auto& candidate : candidates) {
      // stat runs first so a missing file is reported as "not found" rather than with dlopen's
      // text.
      struct stat info {};
      if (::stat(candidate.c_str(), &info) != 0) {
        failures.push_back(fmt::format("{}: not found", candidate.string()));
        continue;
      }
      if (auto loaded = load_runtime(candidate); !loaded) {
        failures.push_back(fmt::format("{}: {}", candidate.string(), loaded.error()));
        continue;
      }
      log::info(LOG_TARGET, fmt::format("loaded ONNX Runtime from {}", candidate.string()));
      slot.path = candidate;
      return *slot.path;
    }
    // Empty only when there were no candidates, such as an ignored relative setting and an
    // executable path without a parent.
    if (failures.empty()) {
      reason = "no candidate locations";
    } else {
      // One reason per candidate, joined with "; " in the order tried.
      reason = fmt::format("{}", fmt::join(failures, "; "));
    }
  }
  log::error(LOG_TARGET, fmt::format("ONNX Runtime unavailable: {}", reason));
  return std::unexpected(ImagingError::make(ImagingErrorKind::OnnxRuntimeUnavailable, reason));
}

void ensure_onnx_runtime_at_startup() {
  // The path is discarded on success, and a failure is only logged, so a later call retries.
  if (auto runtime = ensure_onnx_runtime(); !runtime) {
    log::error(LOG_TARGET,
               fmt::format("ONNX Runtime unavailable at startup: {}", runtime.error().message()));
  }
}

}  // namespace lumivar::imaging::culling::ml
