/*
 * Implements the stability probe's step function and the blocking wait that drives it. The timing
 * is one process-wide value behind a mutex; each probe copies it once at construction, so a test
 * that replaces it affects only probes made afterwards. Each poll reads the file's size with stat
 * and compares it with the previous successful read, and wait_for_stable checks the stop flag,
 * polls, then sleeps one interval until the probe settles or gives up.
 */
#include "imaging/edit_bridge/stability.h"

#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>

#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";

std::mutex timing_mutex;
StabilityTiming timing_in_force;  // guarded by timing_mutex

}  // namespace

StabilityTiming stability_timing() {
  std::scoped_lock lock(timing_mutex);
  return timing_in_force;
}

void set_stability_timing_for_testing(StabilityTiming timing) {
  std::scoped_lock lock(timing_mutex);
  timing_in_force = timing;
}

// The name is made valid UTF-8 only for the log lines; the path itself is used as given.
StabilityProbe::StabilityProbe(std::filesystem::path path)
    : path_(std::move(path)),
      name_(json::to_valid_utf8(path_.filename().string())),
      timing_(stability_timing()),
      start_(std::chrono::steady_clock::now()) {}

uint64_t StabilityProbe::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

StabilityProbe::Outcome StabilityProbe::poll() {
  // Checked before reading, so with the default limit of 200 at most 200 stats happen and the
  // 201st call gives up; a limit of 0 gives up on the first call.
  if (polls_ >= timing_.poll_limit) {
    log::info(LOG_TARGET, fmt::format("wait_for_stable {} never stabilised after {}ms ({} polls)",
                                      name_, elapsed_ms(), polls_));
    return Outcome::GaveUp;
  }
  struct stat st {};
  const bool read_ok = ::stat(path_.c_str(), &st) == 0;
  // Failed reads count towards the limit too.
  ++polls_;
  const uint64_t length = read_ok ? static_cast<uint64_t>(st.st_size) : 0;
  // Example: reads of 0, 1000 and 1000 bytes give Stable on the third poll; a length of 0 never
  // matches, so an empty file keeps polling.
  if (read_ok && previous_read_ok_ && length == previous_length_ && length != 0) {
    log::info(LOG_TARGET, fmt::format("wait_for_stable {} stabilised in {}ms ({} polls)", name_,
                                      elapsed_ms(), polls_));
    return Outcome::Stable;
  }
  // A failed read keeps the last length but clears previous_read_ok_, so the next poll cannot
  // match.
  if (read_ok) previous_length_ = length;
  previous_read_ok_ = read_ok;
  return Outcome::Unsettled;
}

ImagingError StabilityProbe::never_stabilised_error() const {
  return ImagingError::make(ImagingErrorKind::FileIo,
                            fmt::format("JPEG never stabilised: {}", path_.string()));
}

std::expected<bool, ImagingError> wait_for_stable(const std::filesystem::path& path,
                                                  const std::atomic<bool>& stop) {
  StabilityProbe probe(path);
  for (;;) {
    if (stop.load()) return true;
    switch (probe.poll()) {
      case StabilityProbe::Outcome::Stable:
        return false;
      case StabilityProbe::Outcome::GaveUp:
        return std::unexpected(probe.never_stabilised_error());
      case StabilityProbe::Outcome::Unsettled:
        break;
    }
    // Sleeps only after Unsettled, and the stop flag is seen at the top of the next pass.
    std::this_thread::sleep_for(probe.poll_interval());
  }
}

}  // namespace lumivar::imaging::edit_bridge
