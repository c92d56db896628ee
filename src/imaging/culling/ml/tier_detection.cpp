/*
 * Sorts the machine into a hardware tier. read_machine_facts parses /proc/meminfo and
 * /proc/cpuinfo into MachineFacts. detect_hardware_tier_from turns those facts and a list of
 * execution provider names into a HardwareProfile, then applies LUMIVAR_TIER_OVERRIDE when it
 * names a tier exactly. detect_hardware_tier joins the live facts with select_execution_providers,
 * and the start-up variant also logs the profile through describe_hardware_profile.
 */
#include "imaging/culling/ml/tier_detection.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "imaging/culling/ml/environment_internal.h"
#include "imaging/culling/ml/inference.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling::ml {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::tier_detection";
// Standard needs at least this much physical memory (8 GiB).
constexpr uint64_t STANDARD_MIN_MEMORY_BYTES = 8ull << 30;

// A "Key:   1234 kB" figure of /proc/meminfo in bytes; 0 when absent.
uint64_t meminfo_bytes(const std::string& text, std::string_view key) {
  // Scans line by line; a last line with no newline ends at text.size(). The key must be followed
  // directly by ':', so a longer key that only starts with it does not match. Example:
  // "MemAvailable:   1234 kB" skips the spaces, reads 1234 and stops at "kB", giving 1263616
  // bytes. The first matching line wins.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      uint64_t kib = 0;
      if (std::sscanf(std::string(line.substr(key.size() + 1)).c_str(), "%lu", &kib) == 1) {
        return kib * 1024;
      }
    }
    pos = end + 1;
  }
  return 0;
}

std::string read_text_file(const char* path) {
  // A file that cannot be opened gives an empty string, which meminfo_bytes turns into 0 figures.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The trailing set also drops a carriage return, while only spaces and tabs are removed at the
  // front.
  const size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string_view hardware_tier_text(HardwareTier tier) {
  switch (tier) {
    case HardwareTier::Premium:
      return "Premium";
    case HardwareTier::Standard:
      return "Standard";
    case HardwareTier::Bottom:
      return "Bottom";
  }
  // Reached only for a value outside the three enumerators.
  return "Bottom";
}

MachineFacts read_machine_facts() {
  MachineFacts facts;
  const std::string meminfo = read_text_file("/proc/meminfo");
  facts.total_memory_bytes = meminfo_bytes(meminfo, "MemTotal");
  facts.available_memory_bytes = meminfo_bytes(meminfo, "MemAvailable");
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Each processor block has one "model name" line, so brands are added in file order. A
    // matching line without a colon is skipped.
    if (!line.starts_with("model name")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    facts.cpu_brands.push_back(trim(std::string_view(line).substr(colon + 1)));
  }
  return facts;
}

HardwareProfile detect_hardware_tier_from(const MachineFacts& facts,
                                          std::vector<std::string> execution_providers) {
  HardwareProfile profile;
  profile.cpu_brand = facts.cpu_brands.empty() ? "unknown" : facts.cpu_brands.front();
  profile.execution_providers = std::move(execution_providers);
  profile.total_ram_gb = facts.total_memory_bytes >> 30;
  const bool has_directml =
      std::find(profile.execution_providers.begin(), profile.execution_providers.end(),
                "DirectMLExecutionProvider") != profile.execution_providers.end();
  // Standard needs both conditions. Exactly 8 GiB with DirectMLExecutionProvider qualifies, while
  // 7.9 GiB, or any amount without that provider, is Bottom. Detection alone never gives Premium.
  profile.tier = facts.total_memory_bytes >= STANDARD_MIN_MEMORY_BYTES && has_directml
                     ? HardwareTier::Standard
                     : HardwareTier::Bottom;
  profile.vlm_supported = false;

  const std::optional<std::string> forced = detail::read_env_text("LUMIVAR_TIER_OVERRIDE");
  if (!forced) return profile;
  std::optional<HardwareTier> tier;
  // The match is exact and case-sensitive: "premium" is rejected with a warning and the detected
  // tier is kept.
  for (HardwareTier t : {HardwareTier::Premium, HardwareTier::Standard, HardwareTier::Bottom}) {
    if (*forced == hardware_tier_text(t)) tier = t;
  }
  if (!tier) {
    log::warn(LOG_TARGET, fmt::format("LUMIVAR_TIER_OVERRIDE={} is not a valid tier (expected "
                                      "Premium, Standard, or Bottom); ignoring",
                                      *forced));
    return profile;
  }
  // Logged at Warn even when the override equals the detected tier.
  log::warn(
      LOG_TARGET,
      fmt::format("hardware tier overridden via LUMIVAR_TIER_OVERRIDE: detected={} overridden={}",
                  hardware_tier_text(profile.tier), hardware_tier_text(*tier)));
  profile.tier = *tier;
  profile.vlm_supported = *tier == HardwareTier::Premium;
  return profile;
}

HardwareProfile detect_hardware_tier() {
  return detect_hardware_tier_from(read_machine_facts(), select_execution_providers());
}

std::string describe_hardware_profile(const HardwareProfile& profile) {
  // Builds a bracketed list of quoted names, such as ["A", "B"], or [] when there are none.
  std::string providers = "[";
  for (size_t i = 0; i < profile.execution_providers.size(); ++i) {
    if (i > 0) providers += ", ";
    providers += fmt::format("\"{}\"", profile.execution_providers[i]);
  }
  providers += "]";
  return fmt::format("hardware tier: {} (cpu: {}, ram: {} GB, eps: {}, vlm_supported: {})",
                     hardware_tier_text(profile.tier), profile.cpu_brand, profile.total_ram_gb,
                     providers, profile.vlm_supported);
}

HardwareProfile detect_hardware_tier_at_startup() {
  HardwareProfile profile = detect_hardware_tier();
  log::info(LOG_TARGET, describe_hardware_profile(profile));
  return profile;
}

}  // namespace lumivar::imaging::culling::ml
