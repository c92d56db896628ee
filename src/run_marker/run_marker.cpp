/*
 * Records each run in a marker file and reads the previous one at start to classify how that run
 * ended. check_run_marker reads and parses the old marker, decides the verdict and writes the new
 * marker. log_run_verdict reports the verdict. RunMarkerState keeps a crash report for one later
 * take. remove_run_marker deletes the file at exit. The boot-time and os-release helpers supply
 * the inputs for the verdict and the Unclean log line.
 */
#include "run_marker/run_marker.h"

#include <cerrno>
#include <charconv>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json/strict_json.h"
#include "lib/logging.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::run_marker {
namespace {

constexpr std::string_view COULD_NOT_READ = "could not read run marker";
constexpr std::string_view COULD_NOT_WRITE = "could not write run marker";
constexpr std::string_view COULD_NOT_REMOVE = "could not remove run marker";

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT counts as Missing. Any other open error, such as a denied permission, is a failure
  // and gets logged.
  if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    // Appends, so the caller should pass an empty string.
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Read;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the marker to NAME.tmp, flushes it to the disk and renames it over NAME. The temporary
// file never outlives a failure.
bool write_marker(const std::filesystem::path& dir, const RunMarker& marker) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  const auto path = dir / RUN_MARKER_FILE_NAME;
  auto tmp = path;
  tmp += ".tmp";
  // Writes go to a temporary sibling first, so a crash mid-write never leaves a partial
  // run-marker.json.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // fsync comes before the rename, so the renamed file already holds all its bytes on disk.
  const bool written = write_all(fd, serialize_run_marker(marker)) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // rename replaces NAME in one step. On any earlier failure the temporary file is unlinked and
  // the old marker stays as it was.
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string version_or_unknown(const std::optional<std::string>& version) {
  return version ? *version : "unknown";
}

// The value of KEY=VALUE in os-release content; quotes and backslash escapes removed.
std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
  std::istringstream in{std::string(content)};
  for (std::string line; std::getline(in, line);) {
    // Requiring '=' right after the key keeps "NAME" from matching a line such as "NAME_X=...".
    // Non-matching lines are skipped.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = std::string_view(line).substr(key.size() + 1);
    // Quotes are stripped only when both ends hold the same quote character: "My OS" becomes My
    // OS.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash drops out and the next character is kept as is, so \" becomes ". A trailing
      // lone backslash is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string serialize_run_marker(const RunMarker& marker) {
  json::OrderedJson object = json::OrderedJson::object();
  object["appVersion"] = marker.app_version;
  object["startedAtSecs"] = marker.started_at_secs;
  return json::dump_compact(object);
}

std::expected<RunMarker, RunMarkerParseError> parse_run_marker(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(RunMarkerParseError{value.error().message});
  const auto fail = [](const json::JsonError& e) {
    return std::unexpected(RunMarkerParseError{e.message});
  };
  // The array form must hold exactly [version, seconds], for example ["0.13.0",1700000000]. Any
  // other length is rejected with its count.
  if (value->is_array()) {
    if (value->size() != 2)
      return std::unexpected(RunMarkerParseError{fmt::format(
          "invalid length {}, expected struct RunMarker with 2 elements", value->size())});
    auto version = json::as_string((*value)[0]);
    if (!version) return fail(version.error());
    auto started = json::as_u64((*value)[1]);
    if (!started) return fail(started.error());
    return RunMarker{*version, *started};
  }
  if (!value->is_object()) return fail(json::invalid_type(*value, "struct RunMarker"));
  auto version = json::required_string(*value, "appVersion");
  if (!version) return fail(version.error());
  auto started = json::required_u64(*value, "startedAtSecs");
  if (!started) return fail(started.error());
  return RunMarker{*version, *started};
}

std::optional<std::string> vet_previous_version(std::string_view version) {
  if (version.empty() || version.size() > MAX_VERSION_BYTES) return std::nullopt;
  if (version.front() < '0' || version.front() > '9') return std::nullopt;
  for (const char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(version);
}

RunMarkerVerdict check_run_marker(const std::filesystem::path& app_data_dir,
                                  std::string_view current_version, uint64_t now_secs,
                                  uint64_t boot_time_secs) {
  RunMarkerVerdict verdict;
  std::string content;
  // A missing marker leaves the verdict Clean. A read failure also stays Clean, but logs.
  switch (read_whole_file(app_data_dir / RUN_MARKER_FILE_NAME, content)) {
    case ReadOutcome::Missing:
      break;
    case ReadOutcome::Failed:
      log::warn(RUN_MARKER_LOG_TARGET, COULD_NOT_READ);
      break;
    case ReadOutcome::Read: {
      const auto marker = parse_run_marker(content);
      if (!marker) {
        // An unparsable marker still shows the previous run never removed it, but without a
        // version to report.
        verdict = {RunMarkerVerdictKind::Unclean, std::nullopt};
      } else if (marker->app_version != current_version) {
        // A version change is checked before the times, so a replaced program reads as
        // DuringUpdate whatever the boot time.
        verdict = {RunMarkerVerdictKind::DuringUpdate, vet_previous_version(marker->app_version)};
      } else if (boot_time_secs == 0 || marker->started_at_secs >= boot_time_secs) {
        verdict = {RunMarkerVerdictKind::Unclean, vet_previous_version(marker->app_version)};
      } else {
        verdict = {RunMarkerVerdictKind::BeforeOsRestart, std::nullopt};
      }
      break;
    }
  }
  // The new marker is written for every verdict, including after a read failure.
  if (!write_marker(app_data_dir, RunMarker{std::string(current_version), now_secs}))
    log::warn(RUN_MARKER_LOG_TARGET, COULD_NOT_WRITE);
  return verdict;
}

void log_run_verdict(const RunMarkerVerdict& verdict, std::string_view os_version) {
  switch (verdict.kind) {
    case RunMarkerVerdictKind::Clean:
      return;
    case RunMarkerVerdictKind::Unclean:
      log::warn(RUN_MARKER_LOG_TARGET,
                fmt::format("previous run did not exit cleanly (v{}); os {}",
                            version_or_unknown(verdict.previous_version), os_version));
      return;
    case RunMarkerVerdictKind::DuringUpdate:
      log::info(RUN_MARKER_LOG_TARGET, fmt::format("previous run ended during an update from v{}",
                                                   version_or_unknown(verdict.previous_version)));
      return;
    case RunMarkerVerdictKind::BeforeOsRestart:
      log::info(RUN_MARKER_LOG_TARGET, "previous run ended before the last OS restart");
      return;
  }
}

void log_run_verdict(const RunMarkerVerdict& verdict) {
  // Only the Unclean message includes the OS name, so os-release is read only in that case.
  if (verdict.kind == RunMarkerVerdictKind::Unclean) {
    log_run_verdict(verdict, os_long_version());
  } else {
    log_run_verdict(verdict, "");
  }
}

void remove_run_marker(const std::filesystem::path& app_data_dir) {
  const auto path = app_data_dir / RUN_MARKER_FILE_NAME;
  // A missing file counts as already removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::warn(RUN_MARKER_LOG_TARGET, COULD_NOT_REMOVE);
}

uint64_t boot_time_from_uptime(uint64_t now_ms, uint64_t uptime_ms) {
  // Returns 0, meaning unknown, instead of wrapping. Otherwise: now 10,000,500 ms minus uptime 500
  // ms gives 10000 s.
  if (uptime_ms > now_ms) return 0;
  return (now_ms - uptime_ms) / 1000;
}

uint64_t system_boot_time_secs() {
  std::string stat;
  if (read_whole_file("/proc/stat", stat) == ReadOutcome::Read) {
    // The search includes the leading newline so it matches only a line that starts with "btime ".
    // Seven is the length of that search text, so begin points at the first digit.
    const auto at = stat.find("\nbtime ");
    if (at != std::string::npos) {
      const char* begin = stat.data() + at + 7;
      uint64_t btime = 0;
      const auto [end, ec] = std::from_chars(begin, stat.data() + stat.size(), btime);
      if (ec == std::errc() && end != begin) return btime;
    }
  }
  // Used when /proc/stat cannot be read or holds no parsable btime.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  const auto now = time_fmt::now();
  if (now.seconds < 0) return 0;
  // The current time is converted to milliseconds to match the uptime's unit before subtracting.
  const uint64_t now_ms = static_cast<uint64_t>(now.seconds) * 1000 + now.nanos / 1'000'000;
  return boot_time_from_uptime(now_ms, static_cast<uint64_t>(info.uptime) * 1000);
}

std::string os_long_version_from(std::string_view os_release) {
  // An empty PRETTY_NAME falls through to NAME and VERSION.
  if (auto pretty = os_release_value(os_release, "PRETTY_NAME"); pretty && !pretty->empty())
    return *pretty;
  const auto name = os_release_value(os_release, "NAME");
  const auto version = os_release_value(os_release, "VERSION");
  // With only VERSION present the result is empty, because VERSION is never used alone.
  if (name && version) return *name + " " + *version;
  return name ? *name : "";
}

std::string os_long_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string content;
    if (read_whole_file(path, content) == ReadOutcome::Read) return os_long_version_from(content);
  }
  return "";
}

std::string unclean_exit_report_json(const UncleanExitReport& report) {
  json::OrderedJson object = json::OrderedJson::object();
  // An absent version leaves the key out, giving {}.
  if (report.previous_app_version) object["previousAppVersion"] = *report.previous_app_version;
  return json::dump_compact(object);
}

RunMarkerState::RunMarkerState(std::filesystem::path app_data_dir, const RunMarkerVerdict& verdict)
    : app_data_dir_(std::move(app_data_dir)) {
  // Other verdicts leave report_ empty, so take_report returns nothing from the start.
  if (verdict.kind == RunMarkerVerdictKind::Unclean)
    report_ = UncleanExitReport{verdict.previous_version};
}

std::optional<UncleanExitReport> RunMarkerState::take_report() {
  std::lock_guard lock(mutex_);
  // The exchange happens under the lock, so two concurrent callers cannot both receive the report.
  return std::exchange(report_, std::nullopt);
}

std::string take_unclean_exit_report(RunMarkerState& state) {
  const auto report = state.take_report();
  // "null" is sent as JSON text, not as an empty object.
  return report ? unclean_exit_report_json(*report) : "null";
}

}  // namespace lumivar::run_marker
