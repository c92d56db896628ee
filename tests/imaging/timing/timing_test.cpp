/*
 * Tests the timing switch, the per-label summary lines, record_timing and the timer guard from
 * start_timer. The switch is read once per process, so a static initializer sets LUMIVAR_TIMING
 * before any test runs. Tests that use the process-wide timings() list measure relative to what it
 * already holds, because records from other tests stay in it.
 */
#include "imaging/timing/timing.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace lumivar::imaging::timing {
namespace {

// The switch is read once per process, so this program runs with timing on from the start.
const bool timing_switched_on = [] { return setenv("LUMIVAR_TIMING", "yes", 1) == 0; }();

// Only unset, empty, "0" and any case of "no" or "false" switch timing off; everything else,
// including "off" and values with spaces around "0", turns it on.
TEST(TimingSwitch, ValueTable) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"0", false},     {"no", false},
      {"NO", false},    {"False", false}, {"FALSE", false}, {"1", true},
      {"yes", true},    {"true", true},   {"on", true},     {"off", true},
      {" 0", true},     {"0 ", true},     {"nO", false},    {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_timing_switch_on(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(TimingSummary, EmptyListIsOneLine) {
  EXPECT_EQ(timing_summary_lines({}),
            (std::vector<std::string>{"=== TIMING SUMMARY === (no records)"}));
}

TEST(TimingSummary, StatisticsPerLabelInByteOrder) {
  std::vector<TimingRecord> records = {
      {"ingest.copy_sha_b", 7}, {"ingest.copy_sha", 20}, {"b.three", 4}, {"b.three", 1},
      {"ingest.copy_sha", 10},  {"b.three", 2},          {"a.one", 250}, {"Z.upper", 3},
  };
  EXPECT_EQ(timing_summary_lines(records), (std::vector<std::string>{
                                               "=== TIMING SUMMARY ===",
                                               "Z.upper mean=3 median=3 p99=3 n=1",
                                               "a.one mean=250 median=250 p99=250 n=1",
                                               "b.three mean=2 median=2 p99=2 n=3",
                                               "ingest.copy_sha mean=15 median=20 p99=10 n=2",
                                               "ingest.copy_sha_b mean=7 median=7 p99=7 n=1",
                                           }));
}

// Values 0..n-1 make each value equal its index. The expected results fit an index of floor(0.99 *
// (n - 1)): 98 for 100, 99 for 101, 0 for 2, which is also why ingest.copy_sha above reports
// p99=10.
TEST(TimingSummary, P99IndexFollowsCount) {
  for (const auto& [n, expected_p99] :
       {std::pair<uint64_t, uint64_t>{100, 98}, {101, 99}, {2, 0}}) {
    std::vector<TimingRecord> records;
    for (uint64_t v = 0; v < n; ++v) records.push_back({"s", v});
    const auto lines = timing_summary_lines(records);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(fmt::format(" p99={} n={}", expected_p99, n)), std::string::npos)
        << lines[1];
  }
}

TEST(RecordTiming, LogsLineAndAppends) {
  testing::CapturedLog log;
  TimingList list;
  record_timing(list, "IMG_0001.CR3", "ingest.copy_sha",
                std::chrono::microseconds(48213) + std::chrono::nanoseconds(999));
  // A negative duration is recorded as 0, not as a wrapped unsigned number.
  record_timing(list, "-", "cull.decode", std::chrono::nanoseconds(-5));
  EXPECT_EQ(log.messages("timing"),
            (std::vector<std::string>{"TIMING,IMG_0001.CR3,ingest.copy_sha,48213",
                                      "TIMING,-,cull.decode,0"}));
  const auto records = list.snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label, "ingest.copy_sha");
  EXPECT_EQ(records[0].micros, 48213u);
}

TEST(StartTimer, GuardRecordsOnceAndSummaryRepeats) {
  ASSERT_TRUE(timing_switched_on);
  ASSERT_TRUE(timing_enabled());
  testing::CapturedLog log;
  // timings() is shared by the whole process, so only the growth from this starting count is
  // checked.
  const std::size_t before = timings().snapshot().size();
  {
    auto guard = start_timer("photo.jpg", "test.guard_stage");
    ASSERT_TRUE(guard);
    // Only the guard that holds the timer at the end of the scope records, so exactly one record
    // and one log line must appear.
    auto moved = std::move(guard);  // the moved-from guard records nothing
  }
  const auto records = timings().snapshot();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().label, "test.guard_stage");
  const auto lines = log.messages("timing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("TIMING,photo.jpg,test.guard_stage,")) << lines[0];

  // Two summaries in a row must be identical, which shows that logging a summary keeps the
  // records.
  log_timing_summary();
  log_timing_summary();
  const auto all = log.messages("timing");
  // After the single guard line the log holds the two summaries one after the other, so it is
  // split into equal halves.
  const std::vector<std::string> first(all.begin() + 1, all.begin() + 1 + (all.size() - 1) / 2);
  const std::vector<std::string> second(all.begin() + 1 + (all.size() - 1) / 2, all.end());
  EXPECT_EQ(first.front(), "=== TIMING SUMMARY ===");
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace lumivar::imaging::timing
