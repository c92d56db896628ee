/*
 * Tests StabilityProbe, which polls one file and answers Unsettled until two consecutive polls
 * read it alike, then Stable, or GaveUp past a poll limit. wait_for_stable repeats such polls: it
 * errors when the probe gives up, yields false once the file settles, and yields true when the
 * stop flag is already set. Timing is a global override, so it is reset at the end.
 */
#include "imaging/edit_bridge/stability.h"

#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using Outcome = StabilityProbe::Outcome;
using testing::write_file;

// Each poll reads the file once; the test changes the file between polls.
TEST(StabilityProbe, PollByPoll) {
  testing::TempDir dir;
  const fs::path file = dir / "x.jpg";

  write_file(file, "12345");
  // The first poll has nothing to compare against; the second reads "12345" again and is Stable.
  StabilityProbe settled(file);
  EXPECT_EQ(settled.poll(), Outcome::Unsettled);
  EXPECT_EQ(settled.poll(), Outcome::Stable);  // at the second poll

  StabilityProbe growing(file);
  // The file is rewritten before each poll with 6, 7, 8 and 9 bytes, so no two reads match.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(growing.poll(), Outcome::Unsettled);
    write_file(file, std::string(6 + i, 'x'));
  }

  const fs::path late = dir / "late.jpg";
  StabilityProbe appears(late);
  // A missing file is Unsettled, and so is the first successful read.
  EXPECT_EQ(appears.poll(), Outcome::Unsettled);
  write_file(late, "abc");
  EXPECT_EQ(appears.poll(), Outcome::Unsettled);
  EXPECT_EQ(appears.poll(), Outcome::Stable);

  StabilityProbe vanishes(file);
  EXPECT_EQ(vanishes.poll(), Outcome::Unsettled);
  fs::rename(file, dir / "away");
  EXPECT_EQ(vanishes.poll(), Outcome::Unsettled);
  fs::rename(dir / "away", file);
  EXPECT_EQ(vanishes.poll(), Outcome::Unsettled);  // the failed read restarts the comparison
  EXPECT_EQ(vanishes.poll(), Outcome::Stable);
}

TEST(StabilityProbe, EmptyFileGivesUpAtTheLimit) {
  testing::TempDir dir;
  write_file(dir / "empty.jpg", "");
  // Uses a 1 ms interval and a limit of 5: five Unsettled polls, then GaveUp on the sixth, since
  // the empty file never settles.
  set_stability_timing_for_testing({std::chrono::milliseconds(1), 5});
  StabilityProbe probe(dir / "empty.jpg");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe.poll(), Outcome::Unsettled);
  EXPECT_EQ(probe.poll(), Outcome::GaveUp);

  std::atomic<bool> stop{false};
  const auto waited = wait_for_stable(dir / "empty.jpg", stop);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "File I/O error: JPEG never stabilised: " + (dir / "empty.jpg").string());

  write_file(dir / "full.jpg", "data");
  EXPECT_EQ(wait_for_stable(dir / "full.jpg", stop), false);
  stop = true;
  EXPECT_EQ(wait_for_stable(dir / "empty.jpg", stop), true);  // at once, before any poll
  set_stability_timing_for_testing({});
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
