/*
 * Works out how many model sessions each pool may hold from the machine's memory, the environment
 * and a worker count. Two environment values are read and checked with strict local parsers: the
 * budget share and an optional forced pool size. detect_runtime_resources gathers the live memory
 * figures and the task arena's concurrency, then passes them to compute_runtime_resources, which
 * does the arithmetic, so fixed facts can be passed in directly. An environment value that cannot
 * be used is logged as a warning and replaced by its default, and no error is returned.
 */
#include "imaging/culling/ml/runtime_resources.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "imaging/culling/ml/environment_internal.h"
#include "lib/logging.h"
#include "number_text/number_text.h"

namespace lumivar::imaging::culling::ml {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::runtime_resources";
// Used whenever LUMIVAR_MEMORY_BUDGET_FRACTION is unset, cannot be parsed, or lies outside (0, 1].
constexpr float DEFAULT_BUDGET_FRACTION = 0.3f;
// Memory budgeted for one model session.
constexpr uint64_t SESSION_BUDGET_MIB = 120;

// Sizes are compared first, so std::equal never reads past b. Bytes pass through unsigned char
// because std::tolower on a negative char is undefined.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A float in the usual decimal syntax: optional sign, digits with an optional point and fraction,
// an optional exponent, or the words inf, infinity and NaN in any case; nothing around it.
std::optional<float> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is removed here, because std::from_chars does not accept a leading '+', and put back
  // at the end, so "-inf" and "-1.5" go through the same checks.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (equals_ignoring_case(body, "nan")) return NAN;
  // digits counts both integer and fraction digits, so ".5" and "5." are accepted, while "." and
  // "e5" are rejected by the check below.
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      ++i, ++exponent_digits;
    }
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The syntax is checked. from_chars does not depend on the process locale; out of range it
  // leaves the value alone, and the value is then infinity or zero as the exponent says.
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const size_t e = body.find_first_of("eE");
    // Example: "1e-60" underflows and gives 0, and "1e60" overflows and gives infinity.
    // budget_fraction later rejects both through its range check.
    value = (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') ? 0.0f
                                                                                       : INFINITY;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// An unsigned decimal integer: an optional "+", then ASCII digits only, within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // A lone "+" becomes empty and is rejected. A '-' reaches from_chars, which rejects it for an
  // unsigned type, and a value above 2^64 - 1 fails with result_out_of_range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

float budget_fraction() {
  const std::optional<std::string> text = detail::read_env_text("LUMIVAR_MEMORY_BUDGET_FRACTION");
  if (!text) return DEFAULT_BUDGET_FRACTION;
  const std::optional<float> value = parse_float(*text);
  if (!value) {
    log::warn(LOG_TARGET,
              fmt::format("LUMIVAR_MEMORY_BUDGET_FRACTION={} is not a float; ignoring", *text));
    return DEFAULT_BUDGET_FRACTION;
  }
  // NaN fails both comparisons and falls through to the warning, as do 0 and infinity. The warning
  // prints the parsed value in shortest form rather than the raw text.
  if (*value > 0.0f && *value <= 1.0f) return *value;
  log::warn(LOG_TARGET,
            fmt::format("LUMIVAR_MEMORY_BUDGET_FRACTION={} is outside (0.0, 1.0]; ignoring",
                        number_text::shortest(*value)));
  return DEFAULT_BUDGET_FRACTION;
}

std::optional<uint64_t> pool_size_override() {
  static constexpr const char* NAME = "LUMIVAR_SESSION_POOL_SIZE";
  const std::optional<std::string> text = detail::read_env_text(NAME);
  if (!text) return std::nullopt;
  const std::optional<uint64_t> value = parse_u64(*text);
  if (!value) {
    log::warn(LOG_TARGET, fmt::format("{}={} is not a positive integer; ignoring", NAME, *text));
    return std::nullopt;
  }
  // A forced "0" is raised to 1. The forced count is not capped by the worker count or by memory.
  return std::max<uint64_t>(*value, 1);
}

// Truncation toward zero; negative and NaN give 0, beyond the range the largest value.
uint64_t saturating_u64(double value) {
  // Written as !(value > 0.0) so that NaN, which fails every comparison, also gives 0.
  // 18446744073709551616.0 is 2^64, and converting a double at or above it to uint64_t would be
  // undefined.
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

RuntimeResources compute_runtime_resources(const MachineFacts& facts, size_t worker_count) {
  const uint64_t workers = std::max<size_t>(worker_count, 1);
  RuntimeResources resources;
  // The fraction is read and validated even when the pool size is forced, so its warnings still
  // appear and the field is always filled.
  resources.budget_fraction = budget_fraction();
  if (const auto forced = pool_size_override()) {
    resources.session_pool_size = *forced;
  } else {
    // Example: 16 GiB available is 16384 MiB. 0.3 × 16384 = 4915.2, truncated to 4915, and 4915 /
    // 120 = 40 sessions, capped to 8 when there are 8 workers. With 200 MiB available the budget
    // is 60 MiB, which gives 0 sessions and then the floor of 1.
    const uint64_t available_mib = facts.available_memory_bytes >> 20;
    const uint64_t budget_mib = saturating_u64(static_cast<double>(resources.budget_fraction) *
                                               static_cast<double>(available_mib));
    resources.session_pool_size =
        std::max<uint64_t>(std::min<uint64_t>(budget_mib / SESSION_BUDGET_MIB, workers), 1);
  }
  // The GB figures are floored, so 15.9 GiB reports 15.
  resources.total_gb = facts.total_memory_bytes >> 30;
  resources.available_gb = facts.available_memory_bytes >> 30;
  resources.available_bytes = facts.available_memory_bytes;
  return resources;
}

RuntimeResources detect_runtime_resources() {
  // The concurrency of the arena the caller runs in, which caps the pool size. A result below 1 is
  // clamped to 1.
  const int workers = tbb::this_task_arena::max_concurrency();
  return compute_runtime_resources(read_machine_facts(), static_cast<size_t>(std::max(workers, 1)));
}

}  // namespace lumivar::imaging::culling::ml
