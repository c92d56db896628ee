// export_logs: packs every file of the app log folder into "lumivar-logs.zip" on the user's
// desktop, for the user to hand to support, and answers the archive's path. One entry per regular
// file directly in the log folder (folders and links left out), named by the file's name alone,
// in listing order, Deflate level 6, every entry dated 1980-01-01 00:00:00, no comment, no
// encryption. The archive is built in a temporary file beside it and renamed into place, so a
// link or a half-written archive never stands at the final name.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "imaging/error.h"

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::commands::export_logs {

inline constexpr std::string_view LOG_ARCHIVE_NAME = "lumivar-logs.zip";

// The user's desktop folder: the XDG desktop folder, else "Desktop" in the home folder. Errors:
// no home folder.
std::expected<std::filesystem::path, std::string> desktop_dir();

// Writes the archive of `log_dir` to LOG_ARCHIVE_NAME in `desktop` (created when missing) and
// returns its path. Errors (ImagingError): DirectoryNotFound with the folder's path (no metadata;
// nothing is created); FileIo (the desktop folder or the archive cannot be created, the folder or
// an item cannot be listed or read, a file of more than 4,294,967,295 bytes); ZipCreation (an
// entry cannot be added, such as a second entry of the same name, or the archive cannot be
// finished). On failure no archive is left behind and an earlier one is untouched.
std::expected<std::filesystem::path, imaging::ImagingError> export_logs_to(
    const std::filesystem::path& log_dir, const std::filesystem::path& desktop);

// Registers export_logs: the log folder is "logs" in the app data folder.
void register_export_logs_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::export_logs
