// The editor plugin: a plain folder among the program's resource files
// (<resources>/lr-plugin/lumivar-edit-bridge) that the user installs into the editor's per-user
// Modules folder (<XDG data home>/Adobe/Lightroom/Modules) as "lumivar-edit-bridge.lrplugin".
// Every copy carries a VERSION table in its "Info.lua"; comparing the installed copy's with the
// bundled one gives the install state. The install is staged beside the target, swaps the old copy
// out as a backup, is rolled back when the swap fails, and restores a backup an interrupted
// install left behind. One install runs at a time in the process.
//
// Log target "imaging::edit_bridge".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/command_error.h"

namespace lumivar::lib {
class Opener;
}

namespace lumivar::imaging::edit_bridge {

inline constexpr std::string_view PLUGIN_FOLDER_NAME = "lumivar-edit-bridge.lrplugin";
inline constexpr std::string_view PLUGIN_STAGING_NAME = ".lumivar-edit-bridge.staging";
inline constexpr std::string_view PLUGIN_BACKUP_NAME = ".lumivar-edit-bridge.old";
inline constexpr std::string_view PLUGIN_VERSION_FILE = "Info.lua";

// Value type; ordered by major, then minor, then revision.
struct PluginVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t revision = 0;

  // "major.minor.revision" in decimal.
  std::string text() const;
  friend auto operator<=>(const PluginVersion&, const PluginVersion&) = default;
};

// Declared in their JSON order.
enum class PluginInstallState : uint8_t { Missing = 0, Outdated = 1, Current = 2, Newer = 3 };

// "missing", "outdated", "current", "newer".
std::string_view plugin_install_state_text(PluginInstallState state);
// "Missing", "Outdated", "Current", "Newer".
std::string_view plugin_install_state_log_name(PluginInstallState state);

// Value type.
struct LightroomPluginStatus {
  PluginInstallState state = PluginInstallState::Missing;
  std::string bundled_version;
  std::optional<std::string>
      installed_version;  // none when missing, unreadable or without a version

  friend bool operator==(const LightroomPluginStatus&, const LightroomPluginStatus&) = default;
};

// The version of the first "VERSION" that is followed (white space allowed) by "=" and "{": its
// table (up to the first "}", or the end) must hold "major", "minor" and "revision", else none.
std::optional<PluginVersion> parse_plugin_version(std::string_view info_lua);

// The first occurrence of `key` in `body` followed by "=" and a run of ASCII digits worth at most
// 4294967295 (leading zeros allowed); occurrences that are not are skipped.
std::optional<uint32_t> find_version_field(std::string_view body, std::string_view key);

// The name of an I/O error's kind: NotFound, PermissionDenied, AlreadyExists, DirectoryNotEmpty,
// InvalidData (text that is not UTF-8), ... or Uncategorized.
std::string_view io_error_kind_name(const std::error_code& error);

// file_system "lightroom plugin: {step}: {kind name}".
lib::CommandError plugin_step_error(std::string_view step, const std::error_code& error);

// The bundled plugin folder. Errors: runtime_component_missing "lightroom plugin: bundled plugin
// resource folder is unavailable".
std::expected<std::filesystem::path, lib::CommandError> bundled_plugin_dir();
// The editor's Modules folder. Errors: file_system "lightroom plugin: data folder is unavailable".
std::expected<std::filesystem::path, lib::CommandError> lightroom_modules_dir();

// The version in the bundled folder's Info.lua. Errors: runtime_component_missing "lightroom
// plugin: bundled plugin is unreadable ({kind})" or "... has no parseable version".
std::expected<PluginVersion, lib::CommandError> read_bundled_plugin_version(
    const std::filesystem::path& source);

// Compares the copy in `modules` with `source`; creates and changes nothing. An unreadable or
// version-less installed Info.lua is outdated; a target that is not a folder is missing.
// Errors: those of read_bundled_plugin_version.
std::expected<LightroomPluginStatus, lib::CommandError> compute_plugin_status(
    const std::filesystem::path& source, const std::filesystem::path& modules);

// The file operations of an install, so that a test can make one of them fail. The default
// implementation is the file system's own.
// Thread-safe.
class PluginFileOps {
 public:
  virtual ~PluginFileOps() = default;
  virtual std::expected<void, std::error_code> rename(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
  // Copies contents and permissions, replacing an existing file.
  virtual std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);
  virtual std::expected<void, std::error_code> create_directories(const std::filesystem::path& dir);
  // Removes a folder with its contents.
  virtual std::expected<void, std::error_code> remove_all(const std::filesystem::path& path);
  // Removes a file, a link or an empty folder.
  virtual std::expected<void, std::error_code> remove(const std::filesystem::path& path);
};

// Copies the tree `source` into `destination` (created); symbolic links are neither copied nor
// followed. Errors: the first failure; what was copied stays.
std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        PluginFileOps& ops);

// Removes whatever `path` names (a link itself, not its target); a missing path is success.
std::expected<void, std::error_code> remove_path_if_present(const std::filesystem::path& path,
                                                            PluginFileOps& ops);

// Copies `source` to the staging folder in `modules`, verifies its version against `expected`,
// moves the previous copy (anything at the target) aside, moves the staged copy into place and
// deletes the backup. A failed move into place moves the backup back.
// Errors: plugin_step_error of "copy to staging", "move previous install aside", "move staged
// plugin into place"; file_system "lightroom plugin: staged copy failed verification".
std::expected<void, lib::CommandError> stage_and_swap_plugin(const std::filesystem::path& source,
                                                             const std::filesystem::path& modules,
                                                             const PluginVersion& expected,
                                                             PluginFileOps& ops);

// Installs `source` into `modules` under the process-wide install lock and answers the status
// afterwards (current), logging "lightroom plugin install ok previous={} version={}" or
// "lightroom plugin install failed previous={} code={}".
// Errors: those of read_bundled_plugin_version; plugin_step_error of "create modules folder",
// "recover previous install", "clear stale staging", "clear stale backup"; those of
// stage_and_swap_plugin; file_system "lightroom plugin: installed copy did not verify".
std::expected<LightroomPluginStatus, lib::CommandError> install_plugin(
    const std::filesystem::path& source, const std::filesystem::path& modules, PluginFileOps& ops);

// Shows the installed plugin folder, or (creating it when missing) the Modules folder, selected in
// the file manager. Errors: plugin_step_error "create modules folder"; file_system with the
// canonical resolution's or the file manager's error text (logged as "lightroom plugin reveal
// failed").
std::expected<void, lib::CommandError> reveal_plugin(lib::Opener& opener,
                                                     const std::filesystem::path& modules);

}  // namespace lumivar::imaging::edit_bridge
