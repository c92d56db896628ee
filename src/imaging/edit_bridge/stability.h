// The file stability wait: before the edit bridge reads a file that the editor's plugin may still
// be writing (an edited image, the status file), it polls the file's size until two successive
// polls, one interval apart, read the same non-zero length. It needs nothing from the writer, and
// the watcher's stop flag cuts it short.
//
// StabilityProbe is one file's wait as a step function, so that one thread can drive the waits of
// many files at once; wait_for_stable drives a single probe on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "imaging/error.h"

namespace lumivar::imaging::edit_bridge {

// Time between two polls of one file.
inline constexpr std::chrono::milliseconds STABILITY_POLL_INTERVAL{150};
// Polls before a file counts as never settling (about 30 s).
inline constexpr uint32_t STABILITY_POLL_LIMIT = 200;

// Value type; copyable.
struct StabilityTiming {
  std::chrono::milliseconds poll_interval = STABILITY_POLL_INTERVAL;  // default 150 ms
  uint32_t poll_limit = STABILITY_POLL_LIMIT;                         // default 200 polls
};

// The timing in force: the constants above unless a test replaced them. Thread-safe.
StabilityTiming stability_timing();
// Replaces the timing of every later probe in this process (tests only). Thread-safe.
void set_stability_timing_for_testing(StabilityTiming timing);

// The wait of one file: poll() reads its size once. Logs at Info (target "imaging::edit_bridge")
// "wait_for_stable {} stabilised in {}ms ({} polls)" or "... never stabilised after {}ms ({}
// polls)". Not thread-safe: const methods may run concurrently; mutation needs external locking.
class StabilityProbe {
 public:
  enum class Outcome : uint8_t { Stable, Unsettled, GaveUp };

  // Starts the clock; takes the timing in force now.
  explicit StabilityProbe(std::filesystem::path path);

  // GaveUp once the poll limit has been reached (without reading again); otherwise reads the
  // file's metadata (links followed) and gives Stable when this and the previous poll both read
  // the same non-zero length. A failed read is no error: it only keeps the next poll from matching.
  Outcome poll();

  // The error of a file that never settled: FileIo "JPEG never stabilised: {path}".
  ImagingError never_stabilised_error() const;

  const std::filesystem::path& path() const { return path_; }
  std::chrono::milliseconds poll_interval() const { return timing_.poll_interval; }

 private:
  uint64_t elapsed_ms() const;

  std::filesystem::path path_;
  std::string name_;  // the final component, for the log lines
  StabilityTiming timing_;
  std::chrono::steady_clock::time_point start_;
  uint32_t polls_ = 0;
  bool previous_read_ok_ = false;
  uint64_t previous_length_ = 0;
};

// Blocks until `path` is stable (false) or `stop` is set (true; checked before every poll, the
// first included, so a set flag returns at once without reading or logging).
// Errors: FileIo "JPEG never stabilised: {path}" after the poll limit.
std::expected<bool, ImagingError> wait_for_stable(const std::filesystem::path& path,
                                                  const std::atomic<bool>& stop);

}  // namespace lumivar::imaging::edit_bridge
