// The general path policy and the grant of picked and dropped paths. Every path that reaches
// the local side from the front end is text the web page chose; before a command touches it,
// the path must lie under an allowed root (the app data folder or a path the user picked or
// dropped since start) and the command goes on with its canonical form. Picked and dropped
// paths are recorded in AppState's granted paths and added to the web view's asset scope.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::commands::ipc_path {

inline constexpr std::string_view CANNOT_RESOLVE_PATH = "Cannot resolve path";
inline constexpr std::string_view NETWORK_PATH_REFUSED = "Network and device paths are not allowed";
inline constexpr std::string_view PATH_MUST_BE_ABSOLUTE = "Path must be absolute";
inline constexpr std::string_view PATH_NOT_UNDER_ROOT = "Path is not under an allowed root";

// The web view's allow-list of local files it may load. Implemented by the windowed program.
// Implementations are thread-safe.
class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Allows `dir` and everything below it. Errors: the scope's text.
  virtual std::expected<void, std::string> allow_directory(const std::filesystem::path& dir) = 0;
  // Allows the one file. Errors: the scope's text.
  virtual std::expected<void, std::string> allow_file(const std::filesystem::path& file) = 0;
};

// The canonical form of an existing file or folder (links resolved), or nothing.
std::optional<std::filesystem::path> canonicalize_path(const std::filesystem::path& path);

// The text form of a path: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True iff the components of `root` are the leading components of `path` (equality included),
// compared exactly.
bool is_path_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical path of `text` when it lies under one of `roots`, checked in this order:
// empty or holding a NUL -> "Cannot resolve path"; first two characters both "/" or "\" ->
// "Network and device paths are not allowed"; not absolute -> "Path must be absolute"; no
// canonical form -> "Cannot resolve path"; under no root -> "Path is not under an allowed root".
std::expected<std::filesystem::path, std::string> check_path_under_roots(
    std::string_view text, std::span<const std::filesystem::path> roots);

// The roots of the general check: the canonical app data folder (when it resolves and exists;
// it is not created), then the granted paths in grant order. Never fails.
std::vector<std::filesystem::path> allowed_roots(const lib::CommandContext& context);

// check_path_under_roots against allowed_roots; a refusal is path_not_allowed with its text.
std::expected<std::filesystem::path, lib::CommandError> ensure_path_allowed(const lib::CommandContext& context,
                                                                            std::string_view text);

// Canonicalises `path` and adds it to `granted` (no duplicates; the oldest goes beyond 256).
// Gives the canonical path, whether new or already present; nothing (and a Warn line) when it
// cannot be resolved.
std::optional<std::filesystem::path> record_picked_path(lib::GrantedPaths& granted, const std::filesystem::path& path);

// record_picked_path, then grant_dropped_paths with the canonical path.
void grant_picked_path(lib::CommandContext& context, const std::filesystem::path& path);

// Adds an already recorded canonical path to the asset scope: a folder with everything below
// it, anything else as a single file. A refusal is logged at Warn and otherwise ignored; with
// no asset scope nothing happens.
void grant_dropped_paths(lib::CommandContext& context, const std::filesystem::path& canonical);

}  // namespace lumivar::commands::ipc_path
