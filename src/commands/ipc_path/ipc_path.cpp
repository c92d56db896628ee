/*
 * Checks text paths from the front end against allowed roots and records paths the user picked.
 * check_path_under_roots rejects empty, NUL-bearing, network and relative text, canonicalises the
 * path (resolving links), then compares its components against each root. ensure_path_allowed
 * builds the roots from the canonical app data folder and the granted paths, and wraps a refusal
 * as path_not_allowed. grant_picked_path canonicalises a pick, adds it to the granted paths and
 * widens the asset scope, so later checks accept paths under it.
 */
#include "commands/ipc_path/ipc_path.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/logging.h"

namespace lumivar::commands::ipc_path {
namespace {

namespace fs = std::filesystem;

// Backslash counts too, so "\\\\server" and "/\\x" are both seen as network paths.
bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<fs::path> canonicalize_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::string path_text(const fs::path& path) { return json::to_valid_utf8(path.native()); }

// Compares whole components, so root "/home/u" does not contain "/home/user" because "user"
// differs from "u".
bool is_path_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<fs::path, std::string> check_path_under_roots(std::string_view text, std::span<const fs::path> roots) {
  // Empty text or text with a NUL cannot name a file and is refused before the file system is
  // touched.
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(CANNOT_RESOLVE_PATH));
  }
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    return std::unexpected(std::string(NETWORK_PATH_REFUSED));
  }
  // Only text beginning with "/" is accepted, so relative paths never resolve against the working
  // directory.
  if (text.front() != '/') return std::unexpected(std::string(PATH_MUST_BE_ABSOLUTE));
  auto canonical = canonicalize_path(fs::path(text));
  if (!canonical) return std::unexpected(std::string(CANNOT_RESOLVE_PATH));
  // The canonical path is compared, so a link inside a root that points outside it is refused.
  for (const auto& root : roots) {
    if (is_path_under(*canonical, root)) return *canonical;
  }
  return std::unexpected(std::string(PATH_NOT_UNDER_ROOT));
}

std::vector<fs::path> allowed_roots(const lib::CommandContext& context) {
  std::vector<fs::path> roots;
  // The app data folder and the app local data folder are the same folder on this platform.
  if (auto app_data = context.app_data_dir()) {
    if (auto canonical = canonicalize_path(*app_data)) roots.push_back(std::move(*canonical));
  }
  // Granted paths are appended as they were stored; record_picked_path stores only canonical
  // forms.
  for (auto& granted : context.app_state().granted_paths().snapshot()) roots.push_back(std::move(granted));
  return roots;
}

std::expected<fs::path, lib::CommandError> ensure_path_allowed(const lib::CommandContext& context,
                                                               std::string_view text) {
  const auto roots = allowed_roots(context);
  auto checked = check_path_under_roots(text, roots);
  if (!checked) {
    return std::unexpected(lib::command_error_with_message(lib::CommandErrorCode::PathNotAllowed, checked.error()));
  }
  return *checked;
}

std::optional<fs::path> record_picked_path(lib::GrantedPaths& granted, const fs::path& path) {
  auto canonical = canonicalize_path(path);
  // An unresolvable pick, such as a path since deleted, is logged and never granted.
  if (!canonical) {
    log::warn("lumivar_photographer_lib::commands::ipc_path", "ignoring picked path that could not be resolved");
    return std::nullopt;
  }
  granted.add(*canonical);
  return canonical;
}

void grant_picked_path(lib::CommandContext& context, const fs::path& path) {
  if (auto canonical = record_picked_path(context.app_state().granted_paths(), path)) {
    grant_dropped_paths(context, *canonical);
  }
}

void grant_dropped_paths(lib::CommandContext& context, const fs::path& canonical) {
  AssetScope* scope = context.asset_scope();
  // Without an asset scope only the granted-path record changes.
  if (scope == nullptr) return;
  std::error_code ec;
  // A path whose type cannot be read is treated as a file; a scope failure is logged, not
  // returned.
  const auto allowed = fs::is_directory(canonical, ec) ? scope->allow_directory(canonical) : scope->allow_file(canonical);
  if (!allowed) log::warn("ipc_path", fmt::format("could not extend the asset scope: {}", allowed.error()));
}

}  // namespace lumivar::commands::ipc_path
