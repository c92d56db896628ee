/*
 * Finds the per-user folder for the program's data without creating it. An absolute XDG_DATA_HOME
 * is used first, then $HOME, then the home folder that the password database gives for the current
 * user. The latter two lead to .local/share, and the app identifier from the build settings is
 * appended in every case. Failure to find any of them is reported as an app_data_dir_unavailable
 * error.
 */
#include "cache/manifest/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "build_settings.h"

namespace lumivar::cache::manifest {
namespace {

constexpr const char* APP_IDENTIFIER = LUMIVAR_APP_IDENTIFIER;

// $HOME, else the password database's home folder of the current user.
std::optional<std::filesystem::path> home_dir() {
  // An empty HOME is treated like an unset one and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  // sysconf returns -1 when it gives no limit, in which case a 16384-byte buffer is used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked, and
  // an empty home folder also counts as none.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, ManifestError> app_data_dir() {
  // Relative values are ignored, as the XDG base directory rules require.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / APP_IDENTIFIER;
  }
  auto home = home_dir();
  if (!home) {
    return std::unexpected(
        ManifestError::app_data_dir_unavailable("neither XDG_DATA_HOME nor a home directory is available"));
  }
  return *home / ".local" / "share" / APP_IDENTIFIER;
}

}  // namespace lumivar::cache::manifest
