/*
 * Builds the folder listing in three passes. First, walk collects every regular file below the
 * root with its lstat size. Second, the RAW files' stem keys are gathered across the whole tree.
 * Third, each file becomes a ScanFileEntry whose is_capture is decided against those stems, and
 * the list is stably sorted by natural name. scan_directory checks the root itself first, so only
 * root failures become errors, while walk logs and skips problems below the root.
 * scan_directory_command puts the path through ipc_path::ensure_path_allowed before scanning and
 * serialises the result with scan_result_json.
 */
#include "commands/scan/scan.h"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "commands/ipc_path/ipc_path.h"
#include "imaging/media/scanner.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/logging.h"

namespace lumivar::commands::scan {
namespace {

namespace fs = std::filesystem;
namespace media = imaging::media;

// The walk's own lines share the source listing's target and wording.
constexpr std::string_view WALK_LOG_TARGET = "lumivar_photographer_lib::imaging::media::scanner";
// This target is used only for the line about unreadable metadata; the other walk messages use
// WALK_LOG_TARGET.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::commands::scan";

lib::CommandError file_system_error(std::string message) {
  return lib::command_error_with_message(lib::CommandErrorCode::FileSystem, std::move(message));
}

// g_utf8_strdown lowers Unicode case, not just ASCII; its result is freshly allocated and freed
// after copying.
std::string lowercase(const std::string& text) {
  gchar* lower = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

// The text after the last "." of a name; none for a name without a dot or whose only dot leads.
std::string extension_of(const std::string& name) {
  // For example, "IMG.CR2" gives "cr2" and "a.tar.gz" gives "gz". ".hidden" gives "" because its
  // only dot leads, and "name." gives "" because nothing follows the dot.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lowercase(name.substr(dot + 1));
}

// Files are collected first and classified later, because deciding is_capture needs the stems of
// every RAW file in the tree.
struct WalkedFile {
  fs::path path;
  uint64_t size_bytes = 0;
};

// Depth-first in listing order; links and dot entries below the root are neither listed nor
// entered.
void walk(const fs::path& dir, size_t depth, std::vector<WalkedFile>& out) {
  // Every filesystem call here reports through error_code, so nothing throws. A directory that
  // cannot be opened or advanced ends this loop and is logged below.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // The entry's own depth is passed, where the root is depth 0 and its children are depth 1.
    if (media::is_dot_entry(path, depth + 1)) continue;
    std::error_code status_ec;
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // here and is dropped at the regular-file check.
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) {
      log::warn(WALK_LOG_TARGET,
                fmt::format("Skipping unreadable source entry: {}", status_ec.message()));
      continue;
    }
    if (fs::is_directory(status)) {
      walk(path, depth + 1, out);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    // The size comes from lstat of the entry itself; a failure drops only this file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const std::error_code stat_ec(errno, std::generic_category());
      log::warn(LOG_TARGET, fmt::format("Skipping source entry with unreadable metadata: {}",
                                        stat_ec.message()));
      continue;
    }
    out.push_back(WalkedFile{path, static_cast<uint64_t>(st.st_size)});
  }
  // A failure to open or continue listing drops the rest of this directory but keeps the files
  // already collected, here and in parent directories.
  if (ec)
    log::warn(WALK_LOG_TARGET, fmt::format("Skipping unreadable source entry: {}", ec.message()));
}

// ensure_path_allowed answers the path to scan, which may differ from the text the front end sent.
lib::CommandOutcome scan_directory_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto text = args.string("path");
  if (!text) return std::unexpected(text.error());
  auto root = ipc_path::ensure_path_allowed(ctx, *text);
  if (!root) return std::unexpected(root.error());
  auto result = scan_directory(*root);
  if (!result) return std::unexpected(result.error());
  return scan_result_json(*result);
}

}  // namespace

// OrderedJson keeps insertion order, so every entry lists its keys in the same fixed order;
// total_count is simply the length of files.
json::OrderedJson scan_result_json(const ScanResult& result) {
  json::OrderedJson files = json::OrderedJson::array();
  for (const auto& f : result.files) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["name"] = f.name;
    entry["path"] = f.path;
    entry["extension"] = f.extension;
    entry["size_bytes"] = f.size_bytes;
    entry["is_image"] = f.is_image;
    entry["is_capture"] = f.is_capture;
    files.push_back(std::move(entry));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["files"] = std::move(files);
  out["total_count"] = static_cast<uint64_t>(result.files.size());
  out["image_count"] = result.image_count;
  out["capture_count"] = result.capture_count;
  return out;
}

std::expected<ScanResult, lib::CommandError> scan_directory(const fs::path& root) {
  std::error_code ec;
  // fs::status follows links, so a root that is itself a link to a folder is accepted, unlike
  // links below it.
  const fs::file_status status = fs::status(root, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(file_system_error(std::string(DIRECTORY_DOES_NOT_EXIST)));
  if (!fs::is_directory(status))
    return std::unexpected(file_system_error(std::string(PATH_IS_NOT_A_DIRECTORY)));
  { fs::directory_iterator probe(root, ec); }
  if (ec)
    return std::unexpected(
        file_system_error(fmt::format("Failed to read directory: {}", ec.message())));

  std::vector<WalkedFile> walked;
  walk(root, 0, walked);

  // Stems are gathered from the whole tree before any entry is built, so an image listed before
  // its RAW companion is still classified correctly.
  media::RawStemSet raw_stems;
  for (const auto& f : walked) {
    if (media::path_has_extension(f.path, media::RAW_EXTENSIONS))
      raw_stems.insert(media::photo_stem_key(f.path));
  }
  ScanResult result;
  result.files.reserve(walked.size());
  for (const auto& f : walked) {
    ScanFileEntry entry;
    entry.name = ipc_path::path_text(f.path.filename());
    entry.path = ipc_path::path_text(f.path);
    entry.extension = extension_of(entry.name);
    entry.size_bytes = f.size_bytes;
    // The two flags are set independently, and each count is the number of entries with that flag
    // set.
    entry.is_image = media::is_supported_photo_file(f.path);
    entry.is_capture = media::is_listed_photo(raw_stems, f.path);
    result.image_count += entry.is_image ? 1 : 0;
    result.capture_count += entry.is_capture ? 1 : 0;
    result.files.push_back(std::move(entry));
  }
  // The sort is stable and ties on the natural name comparison fall back to byte order of the full
  // path. Two files of the same name in different folders therefore always come out in the same
  // order.
  std::stable_sort(result.files.begin(), result.files.end(),
                   [](const ScanFileEntry& a, const ScanFileEntry& b) {
                     const int by_name = media::compare_natural(a.name, b.name);
                     return by_name != 0 ? by_name < 0 : a.path < b.path;
                   });
  return result;
}

// Registered in Blocking mode, so the walk runs off the command's caller.
void register_scan_commands(lib::CommandRegistry& registry) {
  registry.add("scan_directory", lib::CommandMode::Blocking, scan_directory_command);
}

}  // namespace lumivar::commands::scan
