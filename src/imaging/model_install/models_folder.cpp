/*
 * Resolves and creates the models folder inside the app data folder, recognises leftover
 * ".partial" downloads by their name alone, and removes them in a start-up sweep. The sweep first
 * calls ensure_models_dir, so the folder exists afterwards even when it was missing. It then walks
 * the folder once with a non-throwing iterator, unlinking each partial file and logging any
 * failure before moving on.
 */
#include "imaging/model_install/models_folder.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "error_redaction/error_redaction.h"
#include "lib/command_context.h"
#include "lib/logging.h"

namespace lumivar::imaging::model_install {
namespace {

namespace fs = std::filesystem;

// Removes a file; a folder is refused (unlink never removes one), as is anything else the
// operating system will not unlink.
std::expected<void, std::error_code> remove_file(const fs::path& path) {
  // errno is read straight after the failing call, before any other call can overwrite it.
  if (::unlink(path.c_str()) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace

bool is_partial_download(const fs::path& entry) {
  const std::string name = entry.filename().string();
  const size_t dot = name.rfind('.');
  // A dot at index 0 makes the name hidden rather than extended, so a file named exactly
  // ".partial" stays; "a.onnx.partial" has its last dot before "partial" and matches.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "partial";
}

std::expected<fs::path, ImagingError> ensure_models_dir(const lib::CommandContext& context) {
  auto app_data = context.app_data_dir();
  // The context's own resolution error is dropped; only the fixed text "app data dir" is reported.
  if (!app_data) return std::unexpected(ImagingError::make(ImagingErrorKind::PathResolve, "app data dir"));
  fs::path dir = *app_data / MODELS_DIR_NAME;
  std::error_code ec;
  // The error_code overload never throws, and an already existing folder leaves ec clear.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  return dir;
}

void sweep_partial_downloads(const lib::CommandContext& context) {
  auto dir = ensure_models_dir(context);
  if (!dir) {
    log::warn(MODEL_INSTALL_LOG_TARGET, fmt::format("skipping startup partial-file sweep: {}", dir.error().message()));
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    log::warn(MODEL_INSTALL_LOG_TARGET, fmt::format("skipping partial-file sweep: {}", os_error_text(ec)));
    return;
  }
  uint64_t removed = 0;
  // increment(ec) reports a read error through ec instead of throwing, so the check after the loop
  // can tell a failed listing from a finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (!is_partial_download(entry)) continue;
    const std::string shown = error_redaction::redact_to_string(entry.string());
    if (auto done = remove_file(entry); !done) {
      log::warn(MODEL_INSTALL_LOG_TARGET,
                fmt::format("failed to sweep partial file {}: {}", shown, os_error_text(done.error())));
      // A failed removal is not counted in the summary.
      continue;
    }
    ++removed;
    log::info(MODEL_INSTALL_LOG_TARGET, fmt::format("swept orphaned partial download: {}", shown));
  }
  if (ec) log::warn(MODEL_INSTALL_LOG_TARGET, fmt::format("partial-file sweep read error: {}", os_error_text(ec)));
  if (removed > 0) {
    log::info(MODEL_INSTALL_LOG_TARGET,
              fmt::format("swept {} orphaned partial model download(s) on startup", removed));
  }
}

}  // namespace lumivar::imaging::model_install
