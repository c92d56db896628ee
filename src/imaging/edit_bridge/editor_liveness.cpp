/*
 * Starts the external editor, tells whether it is running, and reads the plugin's heartbeat.
 * parse_editor_heartbeat accepts an object or a positional array and fills EditorHeartbeat through
 * read_integer and read_plugin_version; read_editor_heartbeat finds the file in a checked outbox
 * root. launch_editor resolves the program with find_program_on_path, starts it with posix_spawn
 * and reaps it on a detached thread. is_editor_running scans /proc folders through
 * any_editor_process, matching each process's comm or executable file name with name_is_editor.
 */
#include "imaging/edit_bridge/editor_liveness.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "commands/configured_roots/configured_roots.h"
#include "imaging/edit_bridge/unicode_text_internal.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/error.h"
#include "json/strict_json.h"
#include "lib/command_context.h"

// Passed to posix_spawn so that the editor inherits this process's environment.
extern char** environ;

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Also the longest heartbeat array accepted.
constexpr size_t HEARTBEAT_FIELDS = 5;
constexpr std::string_view NOT_FOUND_MESSAGE =
    "Could not open Lightroom automatically. Please open it manually.";

// An integer member: absent gives the default; any value but an i64 integer is unusable.
bool read_integer(const Json* value, int64_t& out) {
  // An absent member leaves `out` untouched, so it keeps its default 0; a present value that isn't
  // an i64 integer, such as a string or null, fails the whole parse.
  if (value == nullptr) return true;
  auto number = json::as_i64(*value);
  if (!number) return false;
  out = *number;
  return true;
}

bool read_plugin_version(const Json* value, std::optional<std::string>& out) {
  // Null counts as absent here, the only field where it does.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file counts; access checks
  // execute permission for this process.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

lib::CommandError launch_failed(std::string message) {
  return lib::command_error_with_message(lib::CommandErrorCode::EditorLaunchFailed,
                                         std::move(message));
}

bool name_is_editor(std::string_view name) {
  // The name is repaired to valid UTF-8 before lower-casing, so "MyLightroomApp" becomes
  // "mylightroomapp" and matches.
  return detail::unicode_lowercase(json::to_valid_utf8(name)).find(EDITOR_PROCESS_WORD) !=
         std::string::npos;
}

bool any_editor_process(const fs::path& proc_root) {
  std::error_code ec;
  // A listing error, such as an unreadable proc root, ends the scan and gives false.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit names are process folders; entries like "self" are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel's name (at most 15 bytes, the script's name for a script), then the executable's
    // file name, which the kernel does not shorten.
    if (auto comm = detail::read_whole_file(it->path() / "comm")) {
      // comm ends with a newline that would otherwise be part of the compared name.
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      if (name_is_editor(*comm)) return true;
    }
    std::error_code link_ec;
    // A link that can't be read, for example for a process that ended meanwhile, is skipped
    // without stopping the scan.
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && name_is_editor(exe.filename().string())) return true;
  }
  return false;
}

}  // namespace

std::optional<EditorHeartbeat> parse_editor_heartbeat(std::string_view text) {
  if (detail::starts_with_byte_order_mark(text)) return std::nullopt;
  auto value = json::parse_strict(text);
  if (!value) return std::nullopt;
  // Each slot is filled by index in KEYS order; nullptr marks an absent field.
  std::array<const Json*, HEARTBEAT_FIELDS> fields{};
  static constexpr std::array<std::string_view, HEARTBEAT_FIELDS> KEYS = {
      "ts", "generation", "ticks", "imports", "pluginVersion"};
  if (value->is_object()) {
    for (size_t i = 0; i < KEYS.size(); ++i) {
      const auto it = value->find(KEYS[i]);
      if (it != value->end()) fields[i] = &*it;
    }
  } else if (value->is_array()) {
    // A shorter array leaves the trailing slots empty: [100, 2] gives ts 100, generation 2, ticks
    // 0, imports 0 and no plugin version.
    if (value->size() > HEARTBEAT_FIELDS) return std::nullopt;
    for (size_t i = 0; i < value->size(); ++i) fields[i] = &(*value)[i];
  } else {
    return std::nullopt;
  }
  EditorHeartbeat heartbeat;
  // ts must be present and an integer; a null ts in array form is refused as well.
  if (fields[0] == nullptr || !read_integer(fields[0], heartbeat.ts)) return std::nullopt;
  if (!read_integer(fields[1], heartbeat.generation) || !read_integer(fields[2], heartbeat.ticks) ||
      !read_integer(fields[3], heartbeat.imports) ||
      !read_plugin_version(fields[4], heartbeat.plugin_version)) {
    return std::nullopt;
  }
  return heartbeat;
}

std::optional<EditorHeartbeat> read_editor_heartbeat(const lib::CommandContext& context,
                                                     std::string_view outbox_root_text) {
  // Every failure below gives none, never an error.
  auto app_data = context.app_data_dir();
  if (!app_data) return std::nullopt;
  auto root = commands::configured_roots::check_path_under_configured_roots(
      *app_data, commands::configured_roots::ConfiguredRootKind::EditorOutbox, outbox_root_text);
  if (!root) return std::nullopt;
  auto text = detail::read_whole_file(*root / HEARTBEAT_FILE_NAME);
  if (!text) return std::nullopt;
  return parse_editor_heartbeat(*text);
}

std::optional<fs::path> find_program_on_path(std::string_view program, std::string_view path_env) {
  if (program.empty()) return std::nullopt;
  const fs::path as_given(program);
  if (as_given.is_absolute())
    return is_executable_file(as_given) ? std::optional(as_given) : std::nullopt;
  // A relative name with a slash, such as "bin/editor", gives none.
  if (program.find('/') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // `<=` lets the last entry be visited: "/a:/b" yields "/a", then "/b" (start 6 ends the loop);
  // "/a:" yields "/a" and then an empty entry that is skipped.
  while (start <= path_env.size()) {
    const size_t end = std::min(path_env.find(':', start), path_env.size());
    const fs::path dir(path_env.substr(start, end - start));
    start = end + 1;
    // An empty or relative entry would resolve against the working folder: never used.
    if (!dir.is_absolute()) continue;
    const fs::path candidate = dir / program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, lib::CommandError> launch_editor() {
  // An unset PATH acts as empty, so only an absolute program can be found.
  const char* path_env = std::getenv("PATH");
  const auto program =
      find_program_on_path(LUMIVAR_EDITOR_PROGRAM, path_env == nullptr ? "" : path_env);
  if (!program) return std::unexpected(launch_failed(std::string(NOT_FOUND_MESSAGE)));
  std::string arg0 = program->string();
  // argv holds only the program path as argv[0]; arg0 keeps that buffer alive across the spawn.
  std::vector<char*> argv = {arg0.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so it is wrapped in the generic
  // category.
  const int spawned = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    return std::unexpected(launch_failed(
        fmt::format("Could not start Lightroom: {}",
                    os_error_text(std::error_code(spawned, std::generic_category())))));
  }
  // The editor outlives the request; collect its exit status whenever it ends so that no zombie
  // is left behind.
  std::thread([pid] {
    int status = 0;
    // Retries only when interrupted by a signal; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool is_editor_running() { return any_editor_process("/proc"); }

bool is_editor_running_for_testing(const fs::path& proc_root) {
  return any_editor_process(proc_root);
}

}  // namespace lumivar::imaging::edit_bridge
