/*
 * Finds and checks the ONNX model files a cull uses. A model's path comes from its environment
 * variable when that holds valid UTF-8. Otherwise it comes from the app-data models folder, where
 * the file is used only when no install holds its lock and its SHA-256 matches either its .sha256
 * sidecar or the bundled pinned digest. A file that fails the check is deleted so it is downloaded
 * again, while errors in reading or hashing keep the file and only treat it as missing for this
 * run. Digests are compared as text, ignoring ASCII case.
 */
#include "imaging/finalize/model_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "file_hash/file_hash.h"
#include "imaging/error.h"
#include "imaging/model_install/bundled_models.h"
#include "imaging/model_install/models_folder.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/logging.h"

namespace lumivar::imaging::finalize {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FINALIZE_LOG_TARGET = "imaging::finalize";
constexpr std::string_view INSTALL_LOG_TARGET = model_install::MODEL_INSTALL_LOG_TARGET;

enum class SidecarRead { Ok, Missing, Failed };

// Reads the whole file into `text`; `error` holds the failure's text for Failed.
SidecarRead read_sidecar(const fs::path& path, std::string& text, std::string& error) {
  // Only ENOENT counts as Missing; any other open failure is Failed, so verify_installed_model
  // keeps the model instead of deleting it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return SidecarRead::Missing;
    error = os_error_text(std::error_code(err, std::system_category()));
    return SidecarRead::Failed;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(std::error_code(errno, std::system_category()));
      ::close(fd);
      return SidecarRead::Failed;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Sidecar text that is not UTF-8 is reported as Failed, the transient branch, so the model is
  // kept on disk.
  if (json::to_valid_utf8(text) != text) {
    error = "stream did not contain valid UTF-8";
    return SidecarRead::Failed;
  }
  return SidecarRead::Ok;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  // For example, "  ab12\n" trims to "ab12", and text made only of whitespace gives an empty view.
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters fold, so every byte outside A to Z must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 is treated as unset, so resolution falls back to the installed
  // models folder.
  if (json::to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

}  // namespace

fs::path hash_sidecar_path(const fs::path& path) {
  fs::path sidecar = path;
  // Appends rather than replacing the extension: centerface.onnx gives centerface.onnx.sha256.
  sidecar += ".sha256";
  return sidecar;
}

bool verify_installed_model(const fs::path& models_dir, std::string_view file_name) {
  const fs::path model = models_dir / file_name;
  const fs::path sidecar = hash_sidecar_path(model);
  const auto pinned = model_install::find_bundled_model_by_file(file_name);
  // A bundled entry with an empty pinned digest never matches, so such a model depends on its
  // sidecar alone.
  const auto has_pinned_digest = [&](std::string_view digest) {
    return pinned && !pinned->sha256.empty() && equal_ignoring_ascii_case(digest, pinned->sha256);
  };
  std::string text;
  std::string error;
  switch (read_sidecar(sidecar, text, error)) {
    case SidecarRead::Missing: {
      // Without a sidecar, the model is kept only when it hashes to its pinned digest. Otherwise,
      // including when hashing fails, it is deleted.
      if (auto digest = file_hash::sha256_file(model); digest && has_pinned_digest(*digest)) {
        log::warn(INSTALL_LOG_TARGET,
                  fmt::format("model {} has no hash sidecar but matches its pinned digest; using it", file_name));
        return true;
      }
      log::error(INSTALL_LOG_TARGET,
                 fmt::format("model {} has no hash sidecar \u2014 it never came through the verified install path; "
                             "removing so it is re-downloaded",
                             file_name));
      ::unlink(model.c_str());
      return false;
    }
    case SidecarRead::Failed:
      log::warn(INSTALL_LOG_TARGET,
                fmt::format("transient error reading hash sidecar for {}: {}; leaving the model on disk and treating "
                            "it as unusable for this run",
                            file_name, error));
      return false;
    case SidecarRead::Ok:
      break;
  }
  // Whitespace around the sidecar digest, such as a trailing newline, is ignored.
  const std::string_view expected = trim(text);
  auto digest = file_hash::sha256_file(model);
  if (!digest) {
    log::warn(INSTALL_LOG_TARGET,
              fmt::format("transient error hashing model {}: {}; leaving the file on disk and treating it as "
                          "unusable for this run",
                          file_name, digest.error().message()));
    return false;
  }
  if (equal_ignoring_ascii_case(*digest, expected)) return true;
  // A matching pinned digest outranks a stale sidecar; the sidecar is left as it is and is checked
  // again on the next run.
  if (has_pinned_digest(*digest)) {
    log::warn(INSTALL_LOG_TARGET,
              fmt::format("model {} does not match its hash sidecar but matches its pinned digest; using it",
                          file_name));
    return true;
  }
  log::error(INSTALL_LOG_TARGET,
             fmt::format("model {} failed load-time integrity re-verification (sidecar hash mismatch); removing "
                         "corrupted file so it is re-downloaded",
                         file_name));
  ::unlink(model.c_str());
  ::unlink(sidecar.c_str());
  return false;
}

std::expected<void, ImagingError> validate_local_filename(std::string_view name) {
  // The view has an explicit size of 3 so that the NUL character is among those searched; a view
  // built from the literal alone would end before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(ImagingError::make(
        ImagingErrorKind::PathResolve,
        fmt::format("invalid local_filename (rejected for path-traversal safety): {}", name)));
  }
  return {};
}

bool digests_equal(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

bool sidecar_holds(const fs::path& sidecar, std::string_view digest) {
  std::string text;
  std::string error;
  return read_sidecar(sidecar, text, error) == SidecarRead::Ok && equal_ignoring_ascii_case(trim(text), digest);
}

bool file_sha256_matches(const fs::path& path, std::string_view expected) {
  auto digest = file_hash::sha256_file(path);
  return digest && equal_ignoring_ascii_case(*digest, expected);
}

std::optional<fs::path> resolve_model_path(const lib::CommandContext* context, const char* env_var,
                                           std::string_view file_name) {
  // An environment override is returned without any existence or integrity check, and without
  // taking the install lock.
  if (auto value = env_text(env_var)) return fs::path(*value);
  // Without a context only overrides can resolve, so resolve_model_paths(nullptr) yields only the
  // models whose variables are set.
  if (context == nullptr) return std::nullopt;
  auto app_data = context->app_data_dir();
  if (!app_data) return std::nullopt;
  const fs::path models_dir = *app_data / model_install::MODELS_DIR_NAME;
  fs::path candidate = models_dir / file_name;
  // An install of this model holds its lock from before the download until the sidecar is
  // written: its file is neither usable nor to be judged (and deleted) meanwhile. The checks of
  // other culls hold it shared and do not count as an install.
  std::shared_lock install(model_install::model_install_lock(file_name), std::try_to_lock);
  if (!install.owns_lock()) {
    log::warn(FINALIZE_LOG_TARGET,
              fmt::format("model {} is being installed; treating it as missing for this run", file_name));
    return std::nullopt;
  }
  struct stat info {};
  // An absent file quietly resolves to none; only a file that is present goes through
  // verification, which may delete it.
  if (::stat(candidate.c_str(), &info) != 0) return std::nullopt;
  if (!verify_installed_model(models_dir, file_name)) {
    log::error(FINALIZE_LOG_TARGET,
               fmt::format("installed model {} failed load-time integrity re-verification; treating as missing so "
                           "the pipeline surfaces a reinstall-required error",
                           file_name));
    return std::nullopt;
  }
  log::debug(FINALIZE_LOG_TARGET,
             fmt::format("resolved {} from installed models dir: {}", env_var, candidate.string()));
  return candidate;
}

culling::ModelPaths resolve_model_paths(const lib::CommandContext* context) {
  culling::ModelPaths paths;
  // Each model resolves on its own, so one set can mix overridden, installed and absent models.
  paths.centerface = resolve_model_path(context, "CENTERFACE_MODEL_PATH", "centerface.onnx");
  paths.face_landmarker =
      resolve_model_path(context, "FACE_LANDMARKER_MODEL_PATH", "face_landmark_with_attention.onnx");
  paths.eye_state = resolve_model_path(context, "EYE_STATE_MODEL_PATH", "open_closed_eye.onnx");
  paths.expression = resolve_model_path(context, "EXPRESSION_MODEL_PATH", "expression.onnx");
  return paths;
}

}  // namespace lumivar::imaging::finalize
