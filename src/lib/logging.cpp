#include "lib/logging.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "time_fmt/time_fmt.h"

namespace lumivar::log {
namespace {

struct Outputs {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<LineSink>> sinks;  // guarded by mutex
  std::atomic<bool> any{false};
};

Outputs& outputs() {
  static Outputs* const instance = new Outputs;  // never destroyed: logging works during exit
  return *instance;
}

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

bool is_enabled(Level level) { return level >= Level::Info && outputs().any.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!is_enabled(level)) return;
  const auto now = time_fmt::now();
  const std::string line = fmt::format("{}[{}][{}] {}", time_fmt::format_log_timestamp(now.seconds, now.nanos),
                                       target, level_name(level), message);
  auto& o = outputs();
  std::shared_lock lock(o.mutex);
  for (const auto& sink : o.sinks) sink->write_line(level, target, line);
}

void add_sink(std::shared_ptr<LineSink> sink) {
  auto& o = outputs();
  std::unique_lock lock(o.mutex);
  o.sinks.push_back(std::move(sink));
  o.any.store(true);
}

void remove_sink(const std::shared_ptr<LineSink>& sink) {
  auto& o = outputs();
  std::unique_lock lock(o.mutex);
  std::erase(o.sinks, sink);
  o.any.store(!o.sinks.empty());
}

void flush() {
  auto& o = outputs();
  std::shared_lock lock(o.mutex);
  for (const auto& sink : o.sinks) sink->flush();
}

}  // namespace lumivar::log
