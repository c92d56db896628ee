// The process-wide logger. Every subsystem writes records (level, target, message) through these
// functions; the target names the area ("run_marker", "imaging::culling",
// "lumivar_photographer_lib::cache::manifest"). Records below Info are dropped. Until a program
// installs its outputs nothing is written.
//
// Thread-safe.
#pragma once

#include <memory>
#include <string_view>

namespace lumivar::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// True iff a record of `level` would be written somewhere.
bool is_enabled(Level level);

// Writes one record to every installed output.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }

// An output of finished log lines (the line has no trailing newline).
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

}  // namespace lumivar::log
