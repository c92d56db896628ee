/*
 * Keeps the process-wide list of line outputs and turns each record into one formatted line sent
 * to all of them. write checks the level and target, formats and redacts once, then calls every
 * sink under a shared lock; add_sink and remove_sink take that lock exclusively. An atomic flag
 * mirrors whether the list is non-empty, so is_configured needs no lock. configure_program_logging
 * installs the console and rotating-file outputs once and publishes the file path for a crash
 * handler.
 */
#include "lib/logging.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "error_redaction/error_redaction.h"

namespace lumivar::log {
namespace {

// `any` mirrors !sinks.empty() and is only updated under the exclusive lock, so readers can test
// it without taking the mutex.
struct Outputs {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<LineSink>> sinks;  // guarded by mutex
  std::atomic<bool> any{false};
};

Outputs& outputs() {
  static Outputs* const instance = new Outputs;  // never destroyed: logging works during exit
  return *instance;
}

// The trailing return covers a value outside the enum's named members and maps it to info.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Hands finished lines to an spdlog sink (standard output or the rotating file), which only adds
// the line break, and flushes after every line so that a crash loses no record.
class SpdlogLineSink : public LineSink {
 public:
  explicit SpdlogLineSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    sink_->set_pattern("%v");
  }
  void write_line(Level level, std::string_view target, std::string_view line) override {
    try {
      sink_->log(spdlog::details::log_msg(spdlog::string_view_t(target.data(), target.size()),
                                          to_spdlog(level),
                                          spdlog::string_view_t(line.data(), line.size())));
      sink_->flush();
    } catch (const std::exception&) {
      // A failing output (disk full, closed stdout) must not take the caller down; the other
      // outputs still receive the record.
    }
  }
  void flush() override {
    try {
      sink_->flush();
    } catch (const std::exception&) {
    }
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;  // shared with spdlog's own handle type
};

constexpr std::array<std::string_view, 7> FILTERED_TARGET_PREFIXES = {"gtk", "Gtk", "gdk", "Gdk",
                                                                      "GLi", "web", "Web"};

std::mutex program_setup_mutex;
bool program_configured = false;  // guarded by program_setup_mutex
// Set once and never freed: a fatal-signal handler may read it at any moment.
std::atomic<const std::string*> signal_log_path{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

bool is_configured() { return outputs().any.load(std::memory_order_acquire); }

// Levels compare by their integer value: Debug (1) is below Info (2), so it is never written,
// whatever outputs exist.
bool is_enabled(Level level) { return level >= Level::Info && is_configured(); }

// Example: "ipc::emit" has head "ipc", which is not in the table, so it passes; "WebKit" has head
// "Web" and is dropped.
bool filter_log_target(std::string_view target) {
  if (target.size() < 3) return true;
  const std::string_view head = target.substr(0, 3);
  return std::find(FILTERED_TARGET_PREFIXES.begin(), FILTERED_TARGET_PREFIXES.end(), head) ==
         FILTERED_TARGET_PREFIXES.end();
}

std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            time_fmt::Instant at) {
  // Only the message goes through redaction; the target and timestamp are placed into the line as
  // they are.
  const auto redacted = error_redaction::redact_log_message(message);
  return fmt::format("{}[{}][{}] {}", time_fmt::format_log_timestamp(at.seconds, at.nanos), target,
                     level_name(level), redacted.view());
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!is_enabled(level) || !filter_log_target(target)) return;
  // The line is built once per record, before the lock is taken, so every sink receives the same
  // text and formatting never holds up add_sink.
  const std::string line = format_log_line(level, target, message, time_fmt::now());
  auto& o = outputs();
  // A shared lock lets records from different threads reach write_line at the same time, which is
  // why a LineSink must be thread-safe.
  std::shared_lock lock(o.mutex);
  for (const auto& sink : o.sinks) sink->write_line(level, target, line);
}

void add_sink(std::shared_ptr<LineSink> sink) {
  auto& o = outputs();
  std::unique_lock lock(o.mutex);
  o.sinks.push_back(std::move(sink));
  o.any.store(true, std::memory_order_release);
}

void remove_sink(const std::shared_ptr<LineSink>& sink) {
  auto& o = outputs();
  std::unique_lock lock(o.mutex);
  // Removal matches by pointer identity. A sink that was never added leaves the list unchanged,
  // and removing the last one turns the logger off again.
  std::erase(o.sinks, sink);
  o.any.store(!o.sinks.empty(), std::memory_order_release);
}

void flush() {
  auto& o = outputs();
  std::shared_lock lock(o.mutex);
  for (const auto& sink : o.sinks) sink->flush();
}

std::string LogSetupError::message() const {
  switch (kind) {
    case LogSetupErrorKind::CreateFolder:
      return fmt::format("could not create the log folder: {}", detail);
    case LogSetupErrorKind::OpenFile:
      return fmt::format("could not open the log file: {}", detail);
  }
  return detail;
}

std::expected<void, LogSetupError> configure_program_logging(const std::filesystem::path& log_dir,
                                                             ConsoleOutput console) {
  std::lock_guard setup_lock(program_setup_mutex);
  if (program_configured) return {};
  // This is set before any step can fail, so a call whose folder or file step fails is not retried
  // by a later call.
  program_configured = true;
  if (console == ConsoleOutput::On) {
    add_sink(std::make_shared<SpdlogLineSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
  }

  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  // On this path only the console output, when On, is installed, and no path is published for the
  // signal handler.
  if (ec) return std::unexpected(LogSetupError{LogSetupErrorKind::CreateFolder, ec.message()});
  const std::filesystem::path file = log_dir / LOG_FILE_NAME;
  try {
    add_sink(
        std::make_shared<SpdlogLineSink>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.string(), LOG_FILE_MAX_BYTES, LOG_FILES_KEPT)));
  } catch (const std::exception& e) {
    return std::unexpected(LogSetupError{LogSetupErrorKind::OpenFile, e.what()});
  }
  // The path is published only after the file output exists; this release store pairs with the
  // acquire load below.
  signal_log_path.store(new std::string(file.string()), std::memory_order_release);
  return {};
}

const char* log_file_path_for_signal_handler() {
  const std::string* path = signal_log_path.load(std::memory_order_acquire);
  return path == nullptr ? nullptr : path->c_str();
}

}  // namespace lumivar::log
