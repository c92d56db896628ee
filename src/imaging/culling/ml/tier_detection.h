// Hardware tier: a coarse class of the machine from its physical memory and the execution
// providers the runtime offers, which LUMIVAR_TIER_OVERRIDE can force. Premium (set only by the
// override) is what the optional ranking-model step requires.
//
// Thread-safe: every call reads the machine and the environment anew.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::imaging::culling::ml {

enum class HardwareTier : uint8_t { Premium, Standard, Bottom };

// "Premium", "Standard", "Bottom".
std::string_view hardware_tier_text(HardwareTier tier);

// What the tier and the memory budget read of the machine. Intentionally copyable value.
struct MachineFacts {
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  std::vector<std::string> cpu_brands;  // one per logical processor, in order
};

// The machine's figures from /proc/meminfo (MemTotal, MemAvailable) and /proc/cpuinfo
// ("model name" of each processor). Unreadable figures are 0 or an empty list.
MachineFacts read_machine_facts();

// Intentionally copyable value.
struct HardwareProfile {
  std::string cpu_brand;  // first processor's brand, or "unknown"
  std::vector<std::string> execution_providers;
  uint64_t total_ram_gb = 0;   // total bytes >> 30
  bool vlm_supported = false;  // true only when forced to Premium
  HardwareTier tier = HardwareTier::Bottom;
};

// The profile of this machine with the runtime's execution providers (may load the runtime).
HardwareProfile detect_hardware_tier();

// The program's start-up call: detect_hardware_tier, logged at Info with
// describe_hardware_profile.
HardwareProfile detect_hardware_tier_at_startup();

// The same from given facts and providers; reads LUMIVAR_TIER_OVERRIDE.
HardwareProfile detect_hardware_tier_from(const MachineFacts& facts,
                                          std::vector<std::string> execution_providers);

// "hardware tier: {} (cpu: {}, ram: {} GB, eps: {}, vlm_supported: {})", the start-up line.
std::string describe_hardware_profile(const HardwareProfile& profile);

}  // namespace lumivar::imaging::culling::ml
