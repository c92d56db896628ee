/*
 * Tests tier detection and the session budget on hand-built MachineFacts, so the results don't
 * depend on the machine running them; only the last test reads real memory. The code under test
 * also reads LUMIVAR_TIER_OVERRIDE, LUMIVAR_MEMORY_BUDGET_FRACTION and LUMIVAR_SESSION_POOL_SIZE,
 * so each test pins them through ScopedEnv, which puts back the earlier value when it leaves
 * scope. The cases fix where the thresholds sit: the tier comes from total memory and the provider
 * list, and the pool size comes from available memory, the budget fraction and the worker count.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "imaging/culling/ml/runtime_resources.h"
#include "imaging/culling/ml/tier_detection.h"

namespace lumivar::imaging::culling::ml {
namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint64_t MIB = uint64_t{1} << 20;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved before anything changes, so the destructor can restore it; a nullopt
  // value unsets the variable instead of setting it empty.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that had no value before is unset again rather than left holding an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Available memory defaults to 0 because only the resource tests read it.
MachineFacts facts(uint64_t total, uint64_t available = 0) {
  return MachineFacts{total, available, {"Test CPU 3000", "Test CPU 3000"}};
}

TEST(DetectHardwareTier, ClassifiesByMemoryAndDirectMl) {
  ScopedEnv no_override("LUMIVAR_TIER_OVERRIDE", std::nullopt);
  const std::vector<std::string> cpu = {"CPUExecutionProvider"};
  const std::vector<std::string> dml = {"CPUExecutionProvider", "DirectMLExecutionProvider"};
  struct Case {
    uint64_t total;
    std::vector<std::string> providers;
    HardwareTier tier;
  };
  // 8 GiB is the boundary: exactly 8 GiB with DirectML is Standard and 100 MiB less is Bottom; a
  // list without DirectML, or an empty one, gives Bottom even at 16 GiB.
  const Case cases[] = {
      {16 * GIB, dml, HardwareTier::Standard},
      {16 * GIB, cpu, HardwareTier::Bottom},
      {8 * GIB - 100 * MIB, dml, HardwareTier::Bottom},
      {8 * GIB, dml, HardwareTier::Standard},
      {16 * GIB, {}, HardwareTier::Bottom},
  };
  for (const Case& c : cases) {
    const HardwareProfile profile = detect_hardware_tier_from(facts(c.total), c.providers);
    EXPECT_EQ(profile.tier, c.tier) << c.total;
    EXPECT_FALSE(profile.vlm_supported);
  }
  // The 5 extra bytes don't change the whole-gigabyte figure, which stays 16.
  const HardwareProfile profile = detect_hardware_tier_from(facts(16 * GIB + 5), dml);
  EXPECT_EQ(profile.cpu_brand, "Test CPU 3000");
  EXPECT_EQ(profile.total_ram_gb, 16u);
  EXPECT_EQ(describe_hardware_profile(profile),
            "hardware tier: Standard (cpu: Test CPU 3000, ram: 16 GB, eps: "
            "[\"CPUExecutionProvider\", \"DirectMLExecutionProvider\"], vlm_supported: false)");
  // All-zero facts carry no CPU string, and the brand falls back to "unknown".
  EXPECT_EQ(detect_hardware_tier_from(MachineFacts{}, cpu).cpu_brand, "unknown");
}

TEST(DetectHardwareTier, OverrideForcesOnlyExactTierNames) {
  struct Case {
    const char* value;
    HardwareTier tier;
    bool vlm;
  };
  // The match is exact and case-sensitive with no trimming; a value that doesn't match falls back
  // to detection, which gives Bottom for 4 GiB and no providers. Only Premium also turns on
  // vlm_supported.
  const Case cases[] = {
      {"Premium", HardwareTier::Premium, true},
      {"Standard", HardwareTier::Standard, false},
      {"premium", HardwareTier::Bottom, false},
      {" Premium", HardwareTier::Bottom, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LUMIVAR_TIER_OVERRIDE", c.value);
    const HardwareProfile profile = detect_hardware_tier_from(facts(4 * GIB), {});
    EXPECT_EQ(profile.tier, c.tier) << c.value;
    EXPECT_EQ(profile.vlm_supported, c.vlm) << c.value;
  }
}

TEST(ComputeRuntimeResources, BudgetsSessionsFromAvailableMemoryAndWorkers) {
  ScopedEnv no_fraction("LUMIVAR_MEMORY_BUDGET_FRACTION", std::nullopt);
  ScopedEnv no_pool("LUMIVAR_SESSION_POOL_SIZE", std::nullopt);
  struct Case {
    uint64_t available;
    size_t workers;
    uint64_t sessions;
  };
  const Case cases[] = {
      {8 * GIB, 16, 16},  // 2457 MiB budget / 120 = 20, capped at 16 workers
      {8 * GIB, 64, 20},
      {300 * MIB, 8, 1},  // 90 MiB budget: 0 raised to 1
      {8 * GIB, 0, 1},    // no workers count as one
  };
  // Total memory is held at 32 GiB, so only available memory and the worker count move the pool
  // size.
  for (const Case& c : cases) {
    const RuntimeResources r = compute_runtime_resources(facts(32 * GIB, c.available), c.workers);
    EXPECT_EQ(r.session_pool_size, c.sessions) << c.available << " " << c.workers;
    EXPECT_EQ(r.budget_fraction, 0.3f);
  }
  // The gigabyte figure is whole (8), while available_bytes keeps the exact 8 GiB + 5.
  const RuntimeResources r = compute_runtime_resources(facts(32 * GIB, 8 * GIB + 5), 4);
  EXPECT_EQ(r.total_gb, 32u);
  EXPECT_EQ(r.available_gb, 8u);
  EXPECT_EQ(r.available_bytes, 8 * GIB + 5);
}

TEST(ComputeRuntimeResources, ReadsTheBudgetFraction) {
  ScopedEnv no_pool("LUMIVAR_SESSION_POOL_SIZE", std::nullopt);
  struct Case {
    const char* value;
    float fraction;
  };
  // A fraction is accepted only when it parses completely and lies above 0 and at most 1; a plus
  // sign and an exponent are allowed, but a leading space, NaN, an empty string, 0 and 1.5 all
  // fall back to 0.3.
  const Case cases[] = {
      {"0.5", 0.5f},  {"1", 1.0f},   {"0", 0.3f},      {"1.5", 0.3f},     {"abc", 0.3f},
      {" 0.5", 0.3f}, {"NaN", 0.3f}, {"+0.25", 0.25f}, {"2.5e-1", 0.25f}, {"", 0.3f},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LUMIVAR_MEMORY_BUDGET_FRACTION", c.value);
    EXPECT_EQ(compute_runtime_resources(facts(16 * GIB, 8 * GIB), 64).budget_fraction, c.fraction)
        << "'" << c.value << "'";
  }
  ScopedEnv half("LUMIVAR_MEMORY_BUDGET_FRACTION", "0.5");
  // 0.5 of 8192 MiB = 4096 / 120 = 34 sessions.
  EXPECT_EQ(compute_runtime_resources(facts(16 * GIB, 8 * GIB), 64).session_pool_size, 34u);
}

TEST(ComputeRuntimeResources, PoolSizeOverrideWinsWhenItIsAnInteger) {
  ScopedEnv no_fraction("LUMIVAR_MEMORY_BUDGET_FRACTION", std::nullopt);
  struct Case {
    const char* value;
    uint64_t sessions;
  };
  // The computed size for 300 MiB available is 1.
  const Case cases[] = {
      {"4", 4},    {"+4", 4}, {"0", 1},
      {"-2", 1},   {"4 ", 1}, {"", 1},
      {"four", 1}, {"+", 1},  {"99999999999999999999", 1},
  };
  // With 300 MiB available the budget is 300 * 0.3 = 90 MiB, and 90 / 120 rounds down to 0 before
  // it is raised to 1. The override replaces that only when it is a positive integer, with an
  // optional plus sign and nothing after it; a value too large to parse falls back too.
  for (const Case& c : cases) {
    ScopedEnv env("LUMIVAR_SESSION_POOL_SIZE", c.value);
    EXPECT_EQ(compute_runtime_resources(facts(16 * GIB, 300 * MIB), 2).session_pool_size,
              c.sessions)
        << "'" << c.value << "'";
  }
}

// Real values can't be predicted, so only their ranges are checked.
TEST(ReadMachineFacts, ReadsThisMachinesMemory) {
  const MachineFacts machine = read_machine_facts();
  EXPECT_GT(machine.total_memory_bytes, 0u);
  EXPECT_GT(machine.available_memory_bytes, 0u);
  EXPECT_LE(machine.available_memory_bytes, machine.total_memory_bytes);
}

}  // namespace
}  // namespace lumivar::imaging::culling::ml
