// Fuzz target of the run marker: the bytes are the text of run-marker.json, left in a scratch
// app data folder as by a run that did not end. A marker that parses serialises and parses back
// the same; a refusal has a message. The start check never answers Clean for a marker that is
// there, carries only a previous version that passes vetting, and leaves the new marker readable.
// The same bytes as os-release content give a one-line name.
#include "../fuzz_support.h"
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

using lumivar::fuzz::require;
using lumivar::fuzz::write_bytes;

constexpr std::string_view VERSION = "0.13.0";
constexpr uint64_t NOW_SECS = 1'700'000'500;
constexpr uint64_t BOOT_SECS = 1'700'000'000;

const fs::path& app_data() { return lumivar::fuzz::scratch_folder("run_marker"); }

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
