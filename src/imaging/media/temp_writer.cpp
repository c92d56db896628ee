/*
 * Reads the writer's process id back from "{pid}-{counter}" temporary file ids and probes with
 * signal 0 whether that process still exists.
 */
#include "imaging/media/temp_writer.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <system_error>

namespace lumivar::imaging::media {
namespace {

// The decimal number that `text` is in full (no sign, no blanks), or nothing.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects a sign or a leading blank. Trailing characters and values beyond 64 bits
  // also give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Splits at the first dash. Example: "412-7" gives 412, while "412-7-1" gives nothing because
// "7-1" is not a number.
std::optional<uint64_t> writer_of_ids(std::string_view ids) {
  const size_t dash = ids.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = decimal(ids.substr(0, dash));
  if (!pid || !decimal(ids.substr(dash + 1))) return std::nullopt;
  return pid;
}

bool process_exists(uint64_t pid) {
  // 0 is refused because kill with pid 0 targets the caller's own process group. Ids above the
  // maximum of pid_t cannot name a process.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 checks existence only; EPERM means the process exists but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace lumivar::imaging::media
