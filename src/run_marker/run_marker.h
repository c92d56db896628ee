// The run marker tells, at each start, how the previous run of the program ended. Setup writes
// run-marker.json (the program version and the start time) into the app data folder and the exit
// handler removes it; finding it at the next start means the previous run did not exit normally.
// The verdict says why: a crash (Unclean), an update that replaced the program while it ran
// (DuringUpdate) or an operating-system restart (BeforeOsRestart). Only for a crash a one-shot
// report is kept, which the front end fetches with `take_unclean_exit_report`.
//
// Nothing here fails towards its caller: file problems are logged at Warn under "run_marker".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumivar::run_marker {

inline constexpr std::string_view RUN_MARKER_FILE_NAME = "run-marker.json";
inline constexpr std::string_view RUN_MARKER_LOG_TARGET = "run_marker";
// Longest previous version carried into the verdict (bytes).
inline constexpr std::size_t MAX_VERSION_BYTES = 32;

// The content of run-marker.json. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct RunMarker {
  std::string app_version;       // "appVersion"
  uint64_t started_at_secs = 0;  // "startedAtSecs": whole seconds since the Unix epoch

  friend bool operator==(const RunMarker&, const RunMarker&) = default;
};

// Compact JSON, appVersion first: {"appVersion":"0.13.0","startedAtSecs":1700000000}.
std::string serialize_run_marker(const RunMarker& marker);

// Why a marker could not be read back. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct RunMarkerParseError {
  std::string message;  // "missing field `startedAtSecs`", "duplicate field `appVersion` ...", ...
};

// Reads an object with both keys (other keys ignored) or an array of the two values in order.
// Errors: malformed JSON, a missing or repeated key, a value of the wrong type.
std::expected<RunMarker, RunMarkerParseError> parse_run_marker(std::string_view text);

enum class RunMarkerVerdictKind { Clean, Unclean, DuringUpdate, BeforeOsRestart };

// The result of check_run_marker. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct RunMarkerVerdict {
  RunMarkerVerdictKind kind = RunMarkerVerdictKind::Clean;
  // Unclean and DuringUpdate only: the marker's version when it passed vet_previous_version.
  std::optional<std::string> previous_version;

  friend bool operator==(const RunMarkerVerdict&, const RunMarkerVerdict&) = default;
};

// The version when it is 1 to 32 bytes, begins with an ASCII digit and holds only ASCII letters,
// digits, "." and "-"; otherwise nothing.
std::optional<std::string> vet_previous_version(std::string_view version);

// Reads the previous marker in `app_data_dir`, decides the verdict, and writes the new marker
// (`current_version`, `now_secs`) whatever the verdict: NAME.tmp, fsync, rename over NAME.
// `boot_time_secs` is 0 when unknown. Never fails; logs "could not read run marker" or
// "could not write run marker" at Warn.
RunMarkerVerdict check_run_marker(const std::filesystem::path& app_data_dir,
                                  std::string_view current_version, uint64_t now_secs,
                                  uint64_t boot_time_secs);

// Logs the verdict under "run_marker" (nothing for Clean). `os_version` is the operating system's
// long name; the one-argument form reads it from /etc/os-release.
void log_run_verdict(const RunMarkerVerdict& verdict, std::string_view os_version);
void log_run_verdict(const RunMarkerVerdict& verdict);

// Deletes run-marker.json in `app_data_dir`. A missing file logs nothing; any other failure logs
// "could not remove run marker" at Warn.
void remove_run_marker(const std::filesystem::path& app_data_dir);

// The boot time from the current time and the uptime: (now_ms - uptime_ms) / 1000, or 0 when the
// uptime exceeds the time since the epoch.
uint64_t boot_time_from_uptime(uint64_t now_ms, uint64_t uptime_ms);

// The operating system's boot time in seconds since the epoch: "btime" of /proc/stat, else the
// current time minus sysinfo()'s uptime; 0 when neither is available.
uint64_t system_boot_time_secs();

// The long name of the operating system from os-release content: PRETTY_NAME, else NAME and
// VERSION joined by a blank, else empty. The no-argument form reads /etc/os-release (then
// /usr/lib/os-release).
std::string os_long_version_from(std::string_view os_release);
std::string os_long_version();

// The one-shot report of an unclean exit. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct UncleanExitReport {
  std::optional<std::string> previous_app_version;  // "previousAppVersion", left out when absent

  friend bool operator==(const UncleanExitReport&, const UncleanExitReport&) = default;
};

// {"previousAppVersion":"0.13.0"} or {} when the version is absent.
std::string unclean_exit_report_json(const UncleanExitReport& report);

// Program-wide state of the run marker, registered by setup when the app data folder is known.
// Thread-safe.
class RunMarkerState {
 public:
  // Keeps a report only when `verdict` is Unclean.
  RunMarkerState(std::filesystem::path app_data_dir, const RunMarkerVerdict& verdict);
  RunMarkerState(const RunMarkerState&) = delete;
  RunMarkerState& operator=(const RunMarkerState&) = delete;

  // Where run-marker.json lives; the exit handler passes it to remove_run_marker.
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }

  // Moves the report out; exactly one caller receives it, every later call gets nothing.
  std::optional<UncleanExitReport> take_report();

 private:
  // const after construction
  const std::filesystem::path app_data_dir_;
  std::mutex mutex_;
  std::optional<UncleanExitReport> report_;  // guarded by mutex_
};

// The body of the command `take_unclean_exit_report`: the JSON answer, "null" when there is no
// report (any call after the first), else the report object.
std::string take_unclean_exit_report(RunMarkerState& state);

}  // namespace lumivar::run_marker
