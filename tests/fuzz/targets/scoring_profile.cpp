// Fuzz target of the TOML scoring profiles: the bytes are a profile file's text. Reading answers
// a validated profile or an error with a message; a profile that reads passes validation again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace profile = lumivar::imaging::culling::scoring_profile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = profile::parse_profile_toml(text);
  if (!parsed) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (!profile::validate_profile(*parsed)) __builtin_trap();
  return 0;
}
