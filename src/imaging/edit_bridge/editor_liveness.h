// The external photo editor as a program on this machine, and the editor plugin's sign of life:
// starting the configured editor, telling whether a process that looks like it runs, and reading
// the heartbeat file the plugin keeps in the outbox root.
//
// The editor is the build setting LUMIVAR_EDITOR_PROGRAM: an absolute path, or a program name
// looked up in the absolute folders of PATH. It is started from an argument vector, never through
// a shell, and not waited for.
//
// Functions keep no state; thread-safe. Log target "imaging::editor_liveness".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::edit_bridge {

inline constexpr std::string_view HEARTBEAT_FILE_NAME = ".lumivar-heartbeat.json";
// What a process name must contain (after lower-casing) to count as the editor.
inline constexpr std::string_view EDITOR_PROCESS_WORD = "lightroom";

// The plugin's heartbeat, passed on without interpretation. Value type.
struct EditorHeartbeat {
  int64_t ts = 0;
  int64_t generation = 0;
  int64_t ticks = 0;
  int64_t imports = 0;
  std::optional<std::string> plugin_version;

  friend bool operator==(const EditorHeartbeat&, const EditorHeartbeat&) = default;
};

// Reads {"ts": i64, "generation"?, "ticks"?, "imports"?: i64 (default 0), "pluginVersion"?: text or
// null} (other keys ignored) or the array [ts, generation, ticks, imports, pluginVersion] (only ts
// required). None for anything else: malformed or trailing text, a key given twice, a number with
// a fraction or exponent or beyond i64, a value of another type, a sixth array element.
std::optional<EditorHeartbeat> parse_editor_heartbeat(std::string_view text);

// The heartbeat in the outbox root `outbox_root_text` (checked against the configured roots of
// kind editorOutbox). None when the root is refused or the file is missing, unreadable or unusable;
// never an error.
std::optional<EditorHeartbeat> read_editor_heartbeat(const lib::CommandContext& context,
                                                     std::string_view outbox_root_text);

// The first absolute folder of `path_env` (":"-separated; empty and relative entries skipped)
// holding an executable regular file `program`. An absolute `program` is taken as it is (when it
// is such a file); any other name with a "/" is never looked up.
std::optional<std::filesystem::path> find_program_on_path(std::string_view program,
                                                          std::string_view path_env);

// Starts the configured editor and returns once it is started.
// Errors: editor_launch_failed "Could not open Lightroom automatically. Please open it manually."
// (no such program), "Could not start Lightroom: {}" (the system refused to start it).
std::expected<void, lib::CommandError> launch_editor();

// True when a running process's name, lower-cased, contains "lightroom": the kernel's process name
// or the file name of its executable; never its path or command line.
bool is_editor_running();

// is_editor_running over another process listing laid out like /proc.
bool is_editor_running_for_testing(const std::filesystem::path& proc_root);

}  // namespace lumivar::imaging::edit_bridge
