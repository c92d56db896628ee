/*
 * Checks time_fmt formatting and parsing against fixed instants: trimmed fraction digits, calendar
 * rollovers and leap days, UTC output under a non-UTC TZ, and RFC 3339 parsing with offsets, round
 * trips and rejected forms.
 */
#include "time_fmt/time_fmt.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace lumivar::time_fmt {
namespace {

// 2025-03-14T09:26:53Z
constexpr int64_t kPiDay = 1741944413;

TEST(FormatUtcTimestamp, UsesTheFewestExactFractionDigits) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    const char* want;
  };
  // Fractions keep 3, 6 or 9 digits, the fewest that hold the value exactly: 500'000'000 gives
  // .500, 10'000 gives .000010, and 1 needs all nine.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {kPiDay, 0, "2025-03-14T09:26:53+00:00"},
      {kPiDay, 500'000'000, "2025-03-14T09:26:53.500+00:00"},
      {kPiDay, 7'000'000, "2025-03-14T09:26:53.007+00:00"},
      {kPiDay, 1'000'000, "2025-03-14T09:26:53.001+00:00"},
      {kPiDay, 123'456'000, "2025-03-14T09:26:53.123456+00:00"},
      {kPiDay, 10'000, "2025-03-14T09:26:53.000010+00:00"},
      {kPiDay, 1, "2025-03-14T09:26:53.000000001+00:00"},
      {kPiDay, 999'999'999, "2025-03-14T09:26:53.999999999+00:00"},
      {kPiDay, 987'654'321, "2025-03-14T09:26:53.987654321+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_timestamp(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
  }
}

TEST(FormatUtcTimestamp, RollsOverYearsAndKnowsLeapDays) {
  // days_from_civil gives days since the epoch, so multiplying by 86400 gives the second at that
  // day's midnight.
  const int64_t new_year_2025 = days_from_civil(2025, 1, 1) * 86400;
  EXPECT_EQ(format_utc_timestamp(new_year_2025 - 1, 0), "2024-12-31T23:59:59+00:00");
  EXPECT_EQ(format_utc_timestamp(new_year_2025, 0), "2025-01-01T00:00:00+00:00");
  // 2024 is a leap year, so the day after 28 February is the 29th; in 2025 it is 1 March.
  EXPECT_EQ(format_utc_timestamp(days_from_civil(2024, 2, 28) * 86400 + 86400, 0), "2024-02-29T00:00:00+00:00");
  EXPECT_EQ(format_utc_timestamp(days_from_civil(2025, 2, 28) * 86400 + 86400, 0), "2025-03-01T00:00:00+00:00");
}

TEST(FormatLogTimestamp, IsUtcWhateverTheLocalZone) {
  // Tokyo is nine hours ahead of UTC, so using local time would shift the fields.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // 23:30 in Tokyo on 2025-03-14 is 14:30 UTC.
  const int64_t t = days_from_civil(2025, 3, 14) * 86400 + 14 * 3600 + 30 * 60;
  EXPECT_EQ(format_log_timestamp(t, 123), "[2025-03-14][14:30:00]");
  // 22 characters: [YYYY-MM-DD] followed by [HH:MM:SS], with no fraction.
  EXPECT_EQ(format_log_timestamp(t, 0).size(), 22u);
  EXPECT_EQ(format_utc_timestamp(t, 0), "2025-03-14T14:30:00+00:00");
}

TEST(ParseRfc3339, AcceptsZuluAndOffsetsAndRoundTrips) {
  EXPECT_EQ(parse_rfc3339("2025-03-14T09:26:53Z"), (Instant{kPiDay, 0}));
  EXPECT_EQ(parse_rfc3339("2025-03-14T09:26:53+00:00"), (Instant{kPiDay, 0}));
  // The offset is taken off: 11:26:53+02:00 is 09:26:53 UTC, and -05:30 adds 5.5 hours to
  // 03:56:53. A single fraction digit 5 means 500'000'000 nanoseconds.
  EXPECT_EQ(parse_rfc3339("2025-03-14T11:26:53.5+02:00"), (Instant{kPiDay, 500'000'000}));
  EXPECT_EQ(parse_rfc3339("2025-03-14T03:56:53-05:30"), (Instant{kPiDay, 0}));
  for (uint32_t nanos : {0u, 7'000'000u, 123'456'000u, 1u}) {
    EXPECT_EQ(parse_rfc3339(format_utc_timestamp(kPiDay, nanos)), (Instant{kPiDay, nanos}));
  }
}

TEST(ParseRfc3339, RefusesMalformedText) {
  // Covers a missing time, a missing zone, month 13, 29 February of a non-leap year, hour 24, a
  // dot with no digits, trailing text, and an offset without a colon.
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:26:53", "2025-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2025-03-14T24:00:00Z", "2025-03-14T09:26:53.Z",
                          "2025-03-14T09:26:53Zjunk", "2025-03-14T09:26:53+0000"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lumivar::time_fmt
