// Configured roots: the three folders the photographer may move out of the app data folder (the
// staging folder for copied photos, and the edit bridge's outbox and inbox). A path of such a
// kind passes when it lies under the kind's default folder inside the app data folder or under
// a folder once picked for that kind. Those picks persist in `trusted-roots.v1` in the app data
// folder: the header line "lumivar trusted-roots v1", then one "kind<TAB>path" line per record,
// oldest first, at most 16 per kind, every line ending in LF.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::commands::configured_roots {

enum class ConfiguredRootKind : uint8_t { Staging = 0, EditorOutbox = 1, EditorInbox = 2 };

inline constexpr std::string_view TRUSTED_ROOTS_FILE = "trusted-roots.v1";
inline constexpr std::string_view TRUSTED_ROOTS_HEADER = "lumivar trusted-roots v1";
inline constexpr size_t MAX_TRUSTED_ROOTS_PER_KIND = 16;

inline constexpr std::string_view PATH_NOT_A_FOLDER = "Path is not a folder";
inline constexpr std::string_view FOLDER_NAME_NOT_SUPPORTED = "Folder name is not supported";
inline constexpr std::string_view CANNOT_SAVE_TRUSTED_FOLDERS = "Cannot save trusted folders";

// "staging", "editorOutbox", "editorInbox".
std::string_view configured_root_kind_text(ConfiguredRootKind kind);
// The kind of exactly one of the three texts (letter case counts). Errors: "unknown variant
// `x`, expected one of `staging`, `editorOutbox`, `editorInbox`", ready for an argument
// rejection.
std::expected<ConfiguredRootKind, std::string> parse_configured_root_kind(std::string_view text);

// One record of the trusted-roots file. Value type.
struct TrustedRoot {
  ConfiguredRootKind kind = ConfiguredRootKind::Staging;
  std::filesystem::path path;
  friend bool operator==(const TrustedRoot&, const TrustedRoot&) = default;
};

// The kind's default folder below `app_data` ("staging", "edit-bridge/outbox",
// "edit-bridge/inbox"); neither created nor resolved.
std::filesystem::path default_root_for_kind(const std::filesystem::path& app_data, ConfiguredRootKind kind);

// The records of the trusted-roots file in file order. A missing or unreadable file gives none;
// a damaged one (wrong header, any bad line, a path that is relative or holds NUL or a carriage
// return) gives none and one Warn line. Never fails.
std::vector<TrustedRoot> load_trusted_roots(const std::filesystem::path& app_data);

// Records the canonical form of `picked` as a trusted root of `kind` (moved to the end when
// already recorded; the oldest of the kind goes beyond 16) and returns it. Errors:
// "Cannot resolve path", "Path is not a folder", "Folder name is not supported" (a line break in
// the name), "Cannot save trusted folders". Serialised with every other record in the process.
std::expected<std::filesystem::path, std::string> record_trusted_root(const std::filesystem::path& app_data,
                                                                      ConfiguredRootKind kind,
                                                                      const std::filesystem::path& picked);

// The general check (ipc_path::check_path_under_roots) against the kind's default folder
// (created with its parents and canonicalised on each call; left out when that fails) and the
// trusted roots of the kind in file order.
std::expected<std::filesystem::path, std::string> check_path_under_configured_roots(
    const std::filesystem::path& app_data, ConfiguredRootKind kind, std::string_view text);

// check_path_under_configured_roots in the context's app data folder. Errors: file_system
// "app data directory unavailable: {}"; path_not_allowed with the refusal text.
std::expected<std::filesystem::path, lib::CommandError> ensure_path_under_configured_root(
    const lib::CommandContext& context, ConfiguredRootKind kind, std::string_view text);

}  // namespace lumivar::commands::configured_roots
