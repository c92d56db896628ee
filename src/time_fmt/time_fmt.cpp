/*
 * Converts between Unix-epoch instants and UTC calendar text. Seconds are split into days and time
 * of day, the days become a proleptic Gregorian date through the era arithmetic in
 * civil_from_days, and the two formatters print that date. The parser goes the other way through
 * days_from_civil. Its helpers read fixed-width digits and single characters, and they advance a
 * shared position only on success. No time-zone data is read; an offset comes only from the parsed
 * text.
 */
#include "time_fmt/time_fmt.h"

#include <chrono>

#include <fmt/format.h>

namespace lumivar::time_fmt {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(int64_t seconds) {
  // This is floor division: C++ truncates toward zero, so a negative remainder is moved into the
  // previous day. Example: -1 gives days -1 and rem 86399, which is 1969-12-31 23:59:59.
  int64_t days = seconds / kSecondsPerDay;
  int64_t rem = seconds % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>((rem % 3600) / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Precondition: m is 1..12, since it indexes kDays directly.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` ASCII digits at `pos`.
std::optional<unsigned> read_digits(std::string_view s, size_t& pos, size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // On failure pos stays unchanged; it moves only once all digits have been read.
  pos += width;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day ends the year. An era is 400 years of 146097
  // days, and 719468 is the day number of 1970-01-01 counted from 0000-03-01. Example: 1970-01-01
  // gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

Instant now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // This floors the same way as to_civil, so nanos stays in 0..999,999,999 for clock values before
  // the epoch.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return Instant{secs, static_cast<uint32_t>(rem)};
}

std::string format_utc_timestamp(int64_t seconds, uint32_t nanos) {
  const Civil c = to_civil(seconds);
  std::string fraction;
  // Picks the fewest of 0, 3, 6 or 9 digits that are exact: 500,000,000 ns gives ".500",
  // 123,456,000 gives ".123456", and 5 gives ".000000005".
  if (nanos == 0) {
    fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fraction);
}

std::string now_utc_timestamp() { return format_utc_timestamp(now()); }

// Nanoseconds are ignored; the log form has whole seconds only.
std::string format_log_timestamp(int64_t seconds, uint32_t /*nanos*/) {
  const Civil c = to_civil(seconds);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  const auto year = read_digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  const auto month = read_digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  const auto day = read_digits(s, pos, 2);
  if (!day) return std::nullopt;
  if (!(expect(s, pos, 'T') || expect(s, pos, 't') || expect(s, pos, ' '))) return std::nullopt;
  const auto hour = read_digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  const auto minute = read_digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  const auto second = read_digits(s, pos, 2);
  if (!second) return std::nullopt;
  uint32_t nanos = 0;
  if (expect(s, pos, '.')) {
    size_t digits = 0;
    // Digits beyond the ninth are consumed but dropped, so the value is truncated to nanoseconds.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // A short fraction is scaled up: ".5" reads as 5 and becomes 500,000,000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset_seconds = 0;
  if (expect(s, pos, 'Z') || expect(s, pos, 'z')) {
    offset_seconds = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = read_digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    const auto om = read_digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Example: "-05:30" gives -19800, and subtracting it below moves the local time forward to
    // UTC.
    offset_seconds = sign * static_cast<int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The month range is tested before days_in_month, whose table the month indexes. A leap second
  // of 60 passes here and is counted as 59 below.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(*year, *month, *day);
  const int64_t secs = days * kSecondsPerDay + *hour * 3600 + *minute * 60 +
                       std::min<unsigned>(*second, 59) - offset_seconds;
  return Instant{secs, nanos};
}

}  // namespace lumivar::time_fmt
