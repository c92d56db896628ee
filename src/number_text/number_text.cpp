/*
 * Formats floating-point numbers as positional decimal text, handling NaN, infinities and negative
 * zero apart. It also widens floats to the double nearest their shortest decimal text. Every
 * function works in a fixed stack buffer through std::to_chars.
 */
#include "number_text/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumivar::number_text {
namespace {

// Large enough for the positional form of any double (309 integer digits) or of the smallest
// subnormal (about 330 fraction digits plus the leading "0.").
constexpr size_t kBufferSize = 400;

template <typename T>
std::string special_or_empty(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0 && std::signbit(value)) return "-0";
  return {};
}

template <typename T>
std::string shortest_impl(T value) {
  // Negative zero needs its own case because fixed formatting of it is not forced into "-0" here.
  // NaN and infinity also never reach to_chars.
  if (auto special = special_or_empty(value); !special.empty()) return special;
  char buf[kBufferSize];
  // Fixed format without a precision gives the shortest digits that round-trip, so 1e-7 becomes
  // "0.0000001" rather than an exponent form.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string shortest(double value) { return shortest_impl(value); }

std::string shortest(float value) { return shortest_impl(value); }

std::string fixed(double value, int digits) {
  if (auto special = special_or_empty(value); !special.empty()) return special;
  char buf[kBufferSize];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  return std::string(buf, res.ptr);
}

// The float's shortest text, such as "0.004", is parsed back as a double. A plain cast would keep
// the float's binary error instead.
double widen_shortest(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

}  // namespace lumivar::number_text
