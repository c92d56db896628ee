// The process-wide logger. Every subsystem writes records (level, target, message) through these
// functions; the target names the area ("run_marker", "imaging::culling",
// "lumivar_photographer_lib::cache::manifest"). Records below Info are dropped, and so are the
// records of the window and web-view libraries (filter_log_target). Every written record is one
// line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, with the user's home folder in the
// message replaced by "<HOME>". Until a program installs its outputs (configure_program_logging, or
// add_sink for the web view and tests) nothing is written.
//
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "time_fmt/time_fmt.h"

namespace lumivar::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// True iff a record of `level` would be written somewhere.
bool is_enabled(Level level);

// True once any output is installed. Before that the logger is off and the panic hook falls back
// to the default report on standard error.
bool is_configured();

// Writes one record to every installed output.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}

// False for the records of the window and web-view libraries, whose log domains ("Gtk", "Gdk",
// "GLib", "GLib-GIO", "WebKit", "webkit2gtk", ...) begin with one of the three-byte prefixes "gtk",
// "Gtk", "gdk", "Gdk", "GLi", "web", "Web". Only the first three bytes are looked at; a target
// shorter than three bytes passes.
bool filter_log_target(std::string_view target);

// The line of one record at instant `at`: format_log_timestamp, then "[target][LEVEL] " and the
// message after home-folder redaction. No trailing newline.
std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            time_fmt::Instant at);

// An output of finished log lines (the line has no trailing newline). The windowed program
// implements one that forwards lines to the web view; write_line runs on the logging thread while
// the logger holds its list of outputs, so it must not block (post to the main loop) and must not
// log itself.
// Thread-safe: write_line may be called from several threads at once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(Level level, std::string_view target, std::string_view line) = 0;
  virtual void flush() {}
};

// Adds an output. Shared: the logger keeps it until remove_sink or process end; the caller may
// keep a reference to read what was written (tests) or to detach it.
void add_sink(std::shared_ptr<LineSink> sink);
void remove_sink(const std::shared_ptr<LineSink>& sink);

// Flushes every output.
void flush();

// The file name of the current log file inside the log folder; rotated files append ".1" to ".5"
// before the extension.
inline constexpr std::string_view LOG_FILE_NAME = "lumivar-photographer.log";
// Size at which the log file is moved aside (bytes, decimal).
inline constexpr std::size_t LOG_FILE_MAX_BYTES = 5'000'000;
// Rotated log files kept; older ones are deleted.
inline constexpr std::size_t LOG_FILES_KEPT = 5;

enum class LogSetupErrorKind {
  CreateFolder,  // the log folder could not be created
  OpenFile,      // the log file could not be opened
};

// Value type; copyable. Immutable; safe to share.
struct LogSetupError {
  LogSetupErrorKind kind = LogSetupErrorKind::OpenFile;
  std::string detail;  // the operating system's or log component's text
  std::string message() const;
};

// Whether a program's log also goes to standard output.
enum class ConsoleOutput { On, Off };

// Installs the outputs of a program: standard output (unless `console` is Off) and a rotating file
// LOG_FILE_NAME in `log_dir` (created when missing). Standard output is installed even when the
// file fails. A second call installs nothing more. Errors: CreateFolder, OpenFile.
std::expected<void, LogSetupError> configure_program_logging(
    const std::filesystem::path& log_dir, ConsoleOutput console = ConsoleOutput::On);

// The path of the current log file as a NUL-terminated text, or null before
// configure_program_logging installed it. Safe to call from a signal handler.
const char* log_file_path_for_signal_handler();

}  // namespace lumivar::log
