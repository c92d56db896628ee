// Fuzz target of the run marker: the bytes are the text of run-marker.json, left in a scratch
// app data folder as by a run that did not end. A marker that parses serialises and parses back
// the same; a refusal has a message. The start check never answers Clean for a marker that is
// there, carries only a previous version that passes vetting, and leaves the new marker readable.
// The same bytes as os-release content give a one-line name.
#include "run_marker/run_marker.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "json/strict_json.h"

namespace rm = lumivar::run_marker;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view VERSION = "0.13.0";
constexpr uint64_t NOW_SECS = 1'700'000'500;
constexpr uint64_t BOOT_SECS = 1'700'000'000;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The scratch app data folder of this process, "fuzz_run_marker.PID" in memory where possible
// (every save is flushed to disk). libFuzzer ends the process without running exit handlers, so the
// folders of processes that have ended are removed here instead.
const fs::path& app_data() {
  static const fs::path dir = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "fuzz_run_marker.";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        fs::remove_all(entry.path(), ec);
    }
    const fs::path own = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(own, ec);
    if (!fs::create_directory(own, ec)) __builtin_trap();
    return own;
  }();
  return dir;
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good());
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = rm::parse_run_marker(text);
  if (marker) {
    auto again = rm::parse_run_marker(rm::serialize_run_marker(*marker));
    require(again && *again == *marker);
  } else {
    require(!marker.error().message.empty());
  }
  if (auto vetted = rm::vet_previous_version(text)) require(*vetted == text);

  const fs::path file = app_data() / rm::RUN_MARKER_FILE_NAME;
  write_bytes(file, text);
  const rm::RunMarkerVerdict verdict =
      rm::check_run_marker(app_data(), VERSION, NOW_SECS, BOOT_SECS);
  require(verdict.kind != rm::RunMarkerVerdictKind::Clean);
  if (verdict.previous_version)
    require(rm::vet_previous_version(*verdict.previous_version) == verdict.previous_version);
  auto written = rm::parse_run_marker(read_bytes(file));
  require(written && *written == rm::RunMarker{std::string(VERSION), NOW_SECS});
  const std::string report = rm::unclean_exit_report_json({verdict.previous_version});
  require(lumivar::json::parse_strict(report).has_value());

  require(rm::os_long_version_from(text).find('\n') == std::string::npos);
  return 0;
}
