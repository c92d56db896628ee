/*
 * Measures stage durations and keeps them in one process-wide, mutex-guarded list when
 * LUMIVAR_TIMING is on, then reports per-label statistics. start_timer builds a TimingGuard only
 * when the cached switch is on. The guard's destructor passes the steady-clock time elapsed since
 * construction to record_timing, which logs one line and appends to timings(). log_timing_summary
 * copies the list under the lock and reduces the copy to mean, median and p99 per label.
 */
#include "imaging/timing/timing.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::timing {

void TimingList::append(std::string_view label, uint64_t micros) {
  std::lock_guard lock(mutex_);
  records_.push_back(TimingRecord{std::string(label), micros});
}

std::vector<TimingRecord> TimingList::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

TimingList& timings() {
  static TimingList* const list = new TimingList;  // never destroyed: guards may end during exit
  return *list;
}

bool is_timing_switch_on(const char* value) {
  if (value == nullptr) return false;
  std::string text(value);
  // Any value that json::to_valid_utf8 alters counts as off, as does an empty value.
  if (text.empty() || json::to_valid_utf8(text) != text) return false;
  // Only ASCII A to Z bytes are lowered, so "FALSE" and "No" switch timing off, while other bytes
  // stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text != "0" && text != "no" && text != "false";
}

bool timing_enabled() {
  // The function-local static reads the environment once, with thread-safe initialisation, so
  // later changes to the variable have no effect.
  static const bool enabled = is_timing_switch_on(std::getenv("LUMIVAR_TIMING"));
  return enabled;
}

void record_timing(TimingList& list, std::string_view subject, std::string_view label,
                   std::chrono::nanoseconds elapsed) {
  // nanoseconds hold at most ~292 years, so microseconds never reach the uint64_t limit.
  const uint64_t micros = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count()) / 1000;
  log::info(TIMING_LOG_TARGET, fmt::format("TIMING,{},{},{}", subject, label, micros));
  list.append(label, micros);
}

TimingGuard::TimingGuard(std::string subject, std::string_view label)
    : subject_(std::move(subject)), label_(label), start_(std::chrono::steady_clock::now()) {}

TimingGuard::TimingGuard(TimingGuard&& other) noexcept
    : subject_(std::move(other.subject_)), label_(other.label_), start_(other.start_) {
  // The moved-from guard goes inactive, so only the destination records, and each stage is
  // recorded once.
  other.active_ = false;
}

TimingGuard::~TimingGuard() {
  if (!active_) return;
  // label_ is a view, so the label's storage must outlive the guard.
  record_timing(timings(), subject_, label_, std::chrono::steady_clock::now() - start_);
}

std::optional<TimingGuard> start_timer(std::string_view subject, std::string_view label) {
  if (!timing_enabled()) return std::nullopt;
  return std::optional<TimingGuard>(std::in_place, std::string(subject), label);
}

std::vector<std::string> timing_summary_lines(const std::vector<TimingRecord>& records) {
  if (records.empty()) return {"=== TIMING SUMMARY === (no records)"};
  // std::map keeps the labels in ascending byte order for the output.
  std::map<std::string, std::vector<uint64_t>> by_label;
  for (const auto& r : records) by_label[r.label].push_back(r.micros);
  std::vector<std::string> lines{"=== TIMING SUMMARY ==="};
  for (auto& [label, values] : by_label) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    uint64_t sum = 0;
    for (const uint64_t v : values) sum += v;  // wraps like the unsigned sum it stands for
    // The mean truncates. For example, values 1 and 2 give 3 / 2 = 1.5, reported as 1.
    const auto mean = static_cast<uint64_t>(static_cast<double>(sum) / static_cast<double>(n));
    // For an even count this takes the upper middle value. For example, sorted [10, 20, 30, 40]
    // gives index 2, which is 30.
    const uint64_t median = values[n / 2];
    // The index is the floor of (n - 1) * 0.99. For example, n = 100 gives 98.01, so index 98, and
    // n = 2 gives 0.99, so index 0, the smaller value.
    const auto p99_index = static_cast<std::size_t>(static_cast<double>(n - 1) * 0.99);
    const uint64_t p99 = values[std::min(p99_index, n - 1)];
    lines.push_back(fmt::format("{} mean={} median={} p99={} n={}", label, mean, median, p99, n));
  }
  return lines;
}

void log_timing_summary() {
  if (!timing_enabled()) return;
  // The lock is held only while copying; the records are logged after it is released.
  const auto lines = timing_summary_lines(timings().snapshot());
  for (const auto& line : lines) log::info(TIMING_LOG_TARGET, line);
}

}  // namespace lumivar::imaging::timing
