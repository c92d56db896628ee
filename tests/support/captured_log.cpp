/*
 * A log sink for tests copies each record under a mutex while a CapturedLog lives. The CapturedLog
 * adds the sink on construction and removes it on destruction, and messages() filters by target
 * and strips the "[target][LEVEL] " head.
 */
#include "support/captured_log.h"

#include <fmt/format.h>

namespace lumivar::testing {

class CapturedLog::Sink : public log::LineSink {
 public:
  void write_line(log::Level level, std::string_view target, std::string_view line) override {
    std::lock_guard lock(mutex_);
    records_.push_back(CapturedRecord{level, std::string(target), std::string(line)});
  }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;  // guarded by mutex_
};

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

CapturedLog::~CapturedLog() { log::remove_sink(sink_); }

std::vector<CapturedRecord> CapturedLog::records() const { return sink_->records(); }

// When the head is not found the whole line is kept. Only the first occurrence is cut, so a
// message that repeats the head keeps its copy.
std::vector<std::string> CapturedLog::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.target != target) continue;
    const std::string head = fmt::format("[{}][{}] ", r.target, log::level_name(r.level));
    const auto at = r.line.find(head);
    out.push_back(at == std::string::npos ? r.line : r.line.substr(at + head.size()));
  }
  return out;
}

}  // namespace lumivar::testing
