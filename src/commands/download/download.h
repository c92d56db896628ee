// Saving files where the user chooses in the save dialog: a CSV export the front end has built
// (save_text_to_disk) and a PDF downloaded from a cloud object-storage URL (save_url_to_disk).
// What the user picks in the dialog is the user's decision: the path is not held to the path
// policy and is not granted. Both answer {"status":"saved","path":...} or {"status":"cancelled"}.
//
// A download goes only to a URL that passes the object-storage check, exactly as the check read
// it; only a 2xx answer is saved; the body is streamed to a temporary file beside the chosen one
// (at most MAX_DOWNLOAD_BYTES) and renamed over it, so a failed download never touches the file
// that stood there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::lib {
class CommandRegistry;
class NativeDialogs;
struct ChosenEntry;
}  // namespace lumivar::lib

namespace lumivar::commands::download {

inline constexpr std::string_view UNSUPPORTED_EXPORT_TYPE = "Unsupported export file type";
// Largest download saved; a larger body fails the download. 512 MiB.
inline constexpr uint64_t MAX_DOWNLOAD_BYTES = 512ull * 1024 * 1024;

// The answer of a save command. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct SaveResult {
  std::optional<std::filesystem::path> saved;  // empty: cancelled
};

// {"status":"saved","path":<text>} or {"status":"cancelled"}.
json::OrderedJson save_result_json(const SaveResult& result);

// The local path of a dialog's entry: a path as it stands; a file: URL (no host or "localhost")
// decoded to its path. Errors: "URL is not a valid path".
std::expected<std::filesystem::path, std::string> resolve_chosen_path(
    const lib::ChosenEntry& entry);

// `path` unchanged when its name's extension equals `extension` ignoring ASCII case, else with
// "." and `extension` appended to the whole name ("report.txt" -> "report.txt.csv").
std::filesystem::path ensure_file_extension(const std::filesystem::path& path,
                                            std::string_view extension);

// Asks for a place with the "CSV" filter and writes `contents` there (created or replaced).
// Errors: path_not_allowed "Unsupported export file type" unless `extension` is exactly "csv"
// (no dialog); internal "Save dialog channel closed: {}"; file_system "Failed to resolve chosen
// path: {}", "Failed to write file: {}".
std::expected<SaveResult, lib::CommandError> save_text_to_disk(
    lib::NativeDialogs& dialogs, std::string_view contents, const std::string& suggested_filename,
    std::string_view extension);

// Checks `url` (refused: path_not_allowed with the check's message, before any dialog), asks for
// a place with the "PDF" filter, then fetches the URL with the transfer client and saves the body.
// Further errors: network_unavailable "Network error fetching URL: {}" (no response), "HTTP error
// from URL: {}" (any status outside 200..299), "Failed to read response body: {}" (the body broke
// off or exceeded MAX_DOWNLOAD_BYTES); file_system "Failed to write file: {}". Messages never hold
// the URL's query.
std::expected<SaveResult, lib::CommandError> save_url_to_disk(
    lib::NativeDialogs& dialogs, std::string_view url, const std::string& suggested_filename);

// Test seam: save_url_to_disk with loopback URLs admitted (fake storage on 127.0.0.1) and a
// smaller size limit.
std::expected<SaveResult, lib::CommandError> save_url_to_disk_for_testing(
    lib::NativeDialogs& dialogs, std::string_view url, const std::string& suggested_filename,
    uint64_t max_bytes);

// Registers save_text_to_disk and save_url_to_disk; the dialogs are the program's managed
// NativeDialogs.
void register_download_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::download
