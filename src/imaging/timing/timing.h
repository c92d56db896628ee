// Stage timing: an opt-in measurement of how long the stages of ingest, culling, finalize and the
// edit bridge take. When the environment variable LUMIVAR_TIMING switches it on, each timed stage
// logs "TIMING,<subject>,<label>,<microseconds>" at info under the target "timing" and appends
// (label, microseconds) to a process-wide list; log_timing_summary logs mean, median, p99 and count
// per label from that list. When it is off nothing is measured, logged or kept: a timed stage costs
// one test of a cached flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::imaging::timing {

// Log target of every record of this module.
inline constexpr std::string_view TIMING_LOG_TARGET = "timing";

// One measurement kept for the summary. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct TimingRecord {
  std::string label;
  uint64_t micros = 0;
};

// The list of measurements, appended in completion order and never cleared.
// Thread-safe.
class TimingList {
 public:
  void append(std::string_view label, uint64_t micros);
  std::vector<TimingRecord> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TimingRecord> records_;  // guarded by mutex_
};

// The process-wide list (TIMINGS).
TimingList& timings();

// Whether a LUMIVAR_TIMING value switches timing on: off when absent, not valid UTF-8 or empty, or
// when its value with ASCII letters lowercased is "0", "no" or "false"; on for anything else
// (no trimming: " 0" is on).
bool is_timing_switch_on(const char* value);

// The switch, computed from the environment on the first call and never re-read.
bool timing_enabled();

// Logs "TIMING,{subject},{label},{microseconds}" and appends (label, microseconds) to `list`.
// Microseconds are the elapsed time truncated, saturating at the largest uint64_t; a negative
// duration counts as 0. Does not consult the switch.
void record_timing(TimingList& list, std::string_view subject, std::string_view label,
                   std::chrono::nanoseconds elapsed);

// The measurement of one stage in progress; destroying it records the stage in timings().
// Move-only. Not thread-safe: const methods may run concurrently; mutation needs external locking.
class TimingGuard {
 public:
  TimingGuard(std::string subject, std::string_view label);
  ~TimingGuard();
  TimingGuard(TimingGuard&& other) noexcept;
  TimingGuard& operator=(TimingGuard&&) = delete;
  TimingGuard(const TimingGuard&) = delete;
  TimingGuard& operator=(const TimingGuard&) = delete;

 private:
  std::string subject_;
  std::string_view label_;  // a constant label with static storage
  std::chrono::steady_clock::time_point start_;
  bool active_ = true;  // false once moved from
};

// Nothing when the switch is off (no clock read, no copy of the subject); else a guard that copies
// `subject` and starts measuring. `label` must have static storage (a string literal). Keep the
// guard alive for exactly the duration of the stage.
std::optional<TimingGuard> start_timer(std::string_view subject, std::string_view label);

// The summary lines of `records`: "=== TIMING SUMMARY === (no records)" alone when empty; else
// "=== TIMING SUMMARY ===" then "{label} mean={} median={} p99={} n={}" per label in ascending byte
// order of the labels.
std::vector<std::string> timing_summary_lines(const std::vector<TimingRecord>& records);

// When the switch is on, logs the summary of timings(), one info record per line.
void log_timing_summary();

}  // namespace lumivar::imaging::timing
