// UTC timestamp text. Two forms: the stored form written into manifests and state files
// ("2025-03-14T09:26:53.500+00:00": RFC 3339, always "+00:00", 0/3/6/9 fraction digits, the fewest
// that are exact) and the log-line prefix ("[2025-03-14][09:26:53]"). Neither reads the local
// time zone. One reader parses RFC 3339 back, accepting "Z" and any numeric offset, because EXIF
// capture times and older files use "Z".
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivar::time_fmt {

// A point in time: whole seconds since the Unix epoch and nanoseconds within the second
// (0..999,999,999).
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The current instant of the system clock.
Instant now();

// The stored form: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00".
std::string format_utc_timestamp(int64_t seconds, uint32_t nanos);
inline std::string format_utc_timestamp(Instant t) { return format_utc_timestamp(t.seconds, t.nanos); }

// The stored form of the current instant.
std::string now_utc_timestamp();

// The log form: "[YYYY-MM-DD][HH:MM:SS]", 22 characters, UTC.
std::string format_log_timestamp(int64_t seconds, uint32_t nanos);

// Parses an RFC 3339 date-time ("2025-03-14T09:26:53Z", "...53.5+02:00", "...53-05:30"; "T" or
// "t" or a blank between date and time; 1 to 9 fraction digits) into an instant. Returns nothing
// for any other text, for out-of-range fields and for a missing zone.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and the reverse.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace lumivar::time_fmt
