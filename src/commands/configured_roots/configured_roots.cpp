/*
 * Keeps, per root kind, the folders the user picked as trusted roots in a text file in the app
 * data folder, and checks paths against them. The file is a header line followed by one
 * "kind<TAB>absolute path" line per root. A file that is missing, not UTF-8 or out of format reads
 * as empty. Recording a root canonicalises it, rewrites the whole file under a process-wide lock
 * with the oldest entries beyond the per-kind cap dropped, and replaces the file by rename. Checks
 * take no lock and combine the kind's default folder with its recorded roots.
 */
#include "commands/configured_roots/configured_roots.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "commands/state_file/state_file.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/logging.h"

namespace lumivar::commands::configured_roots {
namespace {

namespace fs = std::filesystem;

// Position equals the enum value: kind_of casts the index and configured_root_kind_text indexes
// back, so this order must match ConfiguredRootKind.
constexpr std::array<std::string_view, 3> KIND_TEXTS = {"staging", "editorOutbox", "editorInbox"};
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::commands::configured_roots";

// Serialises every change of the trusted-roots file in this process. Guards no data in memory.
std::mutex trusted_roots_lock;

// Exact, case-sensitive match; e.g. "editorInbox" gives index 2, "EditorInbox" gives nothing.
std::optional<ConfiguredRootKind> kind_of(std::string_view text) {
  for (size_t i = 0; i < KIND_TEXTS.size(); ++i) {
    if (KIND_TEXTS[i] == text) return static_cast<ConfiguredRootKind>(i);
  }
  return std::nullopt;
}

// Valid only when to_valid_utf8 leaves the text unchanged.
bool is_valid_utf8(std::string_view text) { return json::to_valid_utf8(text) == text; }

// Lines at LF, a CR before the LF dropped; the last line needs no line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // E.g. "a\r\nb" gives "a" and "b"; "a\n" gives only "a", since the loop stops at the end; empty
  // text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a line followed by LF loses a trailing CR; a CR ending the last line stays and is
    // refused when parsed.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::vector<TrustedRoot>> parse_trusted_roots(std::string_view text) {
  const auto lines = split_lines(text);
  // Empty text or a wrong first line fails the whole parse.
  if (lines.empty() || lines.front() != TRUSTED_ROOTS_HEADER) return std::nullopt;
  std::vector<TrustedRoot> roots;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Blank lines are skipped anywhere after the header.
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    // Split at the first tab only, so the path may itself contain tabs.
    if (tab == std::string_view::npos) return std::nullopt;
    const auto kind = kind_of(line.substr(0, tab));
    const std::string_view path = line.substr(tab + 1);
    // A carriage return is refused like NUL: no recorded name holds one, and one ending the last
    // line would be dropped by the next save, which would then trust another folder.
    const bool bad_byte = path.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos;
    // One bad line fails the whole file instead of being skipped.
    if (!kind || bad_byte || !path.starts_with('/')) return std::nullopt;
    roots.push_back(TrustedRoot{*kind, fs::path(path)});
  }
  return roots;
}

}  // namespace

std::string_view configured_root_kind_text(ConfiguredRootKind kind) {
  // at() throws std::out_of_range for a value outside the three kinds.
  return KIND_TEXTS.at(static_cast<size_t>(kind));
}

std::expected<ConfiguredRootKind, std::string> parse_configured_root_kind(std::string_view text) {
  if (auto kind = kind_of(text)) return *kind;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `staging`, `editorOutbox`, `editorInbox`", text));
}

fs::path default_root_for_kind(const fs::path& app_data, ConfiguredRootKind kind) {
  switch (kind) {
    case ConfiguredRootKind::Staging:
      return app_data / "staging";
    case ConfiguredRootKind::EditorOutbox:
      return app_data / "edit-bridge" / "outbox";
    case ConfiguredRootKind::EditorInbox:
      return app_data / "edit-bridge" / "inbox";
  }
  // Reached only for a value outside the enumerators, which falls back to the staging folder.
  return app_data / "staging";
}

std::vector<TrustedRoot> load_trusted_roots(const fs::path& app_data) {
  std::ifstream in(app_data / TRUSTED_ROOTS_FILE, std::ios::binary);
  // An unopenable file, a read error or invalid UTF-8 gives an empty list silently; only a format
  // failure logs the warning.
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = buffer.str();
  if (!is_valid_utf8(text)) return {};
  auto roots = parse_trusted_roots(text);
  if (!roots) {
    log::warn(LOG_TARGET, "ignoring unreadable trusted-roots file");
    return {};
  }
  return std::move(*roots);
}

std::expected<fs::path, std::string> record_trusted_root(const fs::path& app_data, ConfiguredRootKind kind,
                                                         const fs::path& picked) {
  // The canonical form is what gets stored and compared, so two spellings of one folder give one
  // entry.
  auto canonical = ipc_path::canonicalize_path(picked);
  if (!canonical) return std::unexpected(std::string(ipc_path::CANNOT_RESOLVE_PATH));
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return std::unexpected(std::string(PATH_NOT_A_FOLDER));
  const std::string text = ipc_path::path_text(*canonical);
  // A CR or LF would break the line format, so such a folder is refused before the file is
  // touched.
  if (text.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string(FOLDER_NAME_NOT_SUPPORTED));
  }

  // Held from the load to the rename, so two concurrent records in this process cannot drop each
  // other's entry.
  std::scoped_lock lock(trusted_roots_lock);
  std::vector<TrustedRoot> roots = load_trusted_roots(app_data);
  // Re-recording a folder removes its old line, so it moves to the end as the newest of its kind.
  std::erase_if(roots, [&](const TrustedRoot& r) {
    return r.kind == kind && std::equal(r.path.begin(), r.path.end(), canonical->begin(), canonical->end());
  });
  roots.push_back(TrustedRoot{kind, *canonical});
  auto count_of_kind = [&] { return std::ranges::count_if(roots, [&](const TrustedRoot& r) { return r.kind == kind; }); };
  // Drops the earliest lines of this kind until the count is at the cap, so adding one to a full
  // kind removes its oldest entry.
  while (static_cast<size_t>(count_of_kind()) > MAX_TRUSTED_ROOTS_PER_KIND) {
    roots.erase(std::ranges::find_if(roots, [&](const TrustedRoot& r) { return r.kind == kind; }));
  }

  // Rewritten whole from the list, so every kept line stays in its previous relative order.
  std::string content = fmt::format("{}\n", TRUSTED_ROOTS_HEADER);
  for (const auto& root : roots) {
    content += fmt::format("{}\t{}\n", configured_root_kind_text(root.kind), ipc_path::path_text(root.path));
  }
  // Its error is ignored; a missing folder then surfaces as a failed write below.
  fs::create_directories(app_data, ec);
  // A temporary file left by a failed rename stays until the next save overwrites it.
  const fs::path target = app_data / TRUSTED_ROOTS_FILE;
  const fs::path tmp = state_file::temporary_sibling(target);
  // On failure the previous file is left as it was.
  if (!state_file::write_private_file(tmp, content) || !state_file::replace_file(tmp, target)) {
    return std::unexpected(std::string(CANNOT_SAVE_TRUSTED_FOLDERS));
  }
  return *canonical;
}

std::expected<fs::path, std::string> check_path_under_configured_roots(const fs::path& app_data,
                                                                       ConfiguredRootKind kind,
                                                                       std::string_view text) {
  std::vector<fs::path> roots;
  // The default folder is created so it can be canonicalised; if either step fails, only the
  // recorded roots count.
  const fs::path default_root = default_root_for_kind(app_data, kind);
  std::error_code ec;
  fs::create_directories(default_root, ec);
  if (!ec) {
    if (auto canonical = ipc_path::canonicalize_path(default_root)) roots.push_back(std::move(*canonical));
  }
  for (auto& root : load_trusted_roots(app_data)) {
    // Roots of other kinds are ignored.
    if (root.kind == kind) roots.push_back(std::move(root.path));
  }
  return ipc_path::check_path_under_roots(text, roots);
}

std::expected<fs::path, lib::CommandError> ensure_path_under_configured_root(const lib::CommandContext& context,
                                                                             ConfiguredRootKind kind,
                                                                             std::string_view text) {
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  auto checked = check_path_under_configured_roots(*app_data, kind, text);
  if (!checked) {
    // Every refusal from the check becomes PathNotAllowed, carrying the check's own text.
    return std::unexpected(lib::command_error_with_message(lib::CommandErrorCode::PathNotAllowed, checked.error()));
  }
  return *checked;
}

}  // namespace lumivar::commands::configured_roots
