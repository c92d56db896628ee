// The queue that scores a run's photos ahead of the bucket loop: every photo once, outcomes in
// photo order, no bucket scored before the one before it is done or after a cancellation,
// failures handed to the run's thread.
#include "imaging/culling/scoring_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "cull_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::culling {
namespace {

using cache::manifest::PhotoRow;

// Buckets of photos whose previews do not exist: each photo is scored without an image.
std::vector<std::vector<PhotoRow>> buckets_of(const std::vector<size_t>& sizes) {
  std::vector<std::vector<PhotoRow>> buckets;
  for (size_t b = 0; b < sizes.size(); ++b) {
    buckets.emplace_back(sizes[b]);
    for (size_t i = 0; i < sizes[b]; ++i) {
      PhotoRow& row = buckets.back()[i];
      row.id = std::to_string(b) + "-" + std::to_string(i);
      row.preview_path = "/nonexistent/" + row.id + ".jpg";
    }
  }
  return buckets;
}

std::vector<std::span<const PhotoRow>> spans_of(const std::vector<std::vector<PhotoRow>>& buckets) {
  return {buckets.begin(), buckets.end()};
}

size_t bucket_of(const std::string& id) { return std::stoul(id.substr(0, id.find('-'))); }

// Releases and takes every bucket in order, as the run does, and checks that each comes back
// whole and in photo order; returns the outcomes by bucket.
std::vector<std::vector<PhotoOutcome>> take_all(PhotoScoringQueue& queue,
                                                const std::vector<std::vector<PhotoRow>>& buckets) {
  std::vector<std::vector<PhotoOutcome>> all;
  for (size_t b = 0; b < buckets.size(); ++b) {
    EXPECT_TRUE(queue.release_bucket(b));
    all.push_back(queue.take_bucket(b));
    EXPECT_EQ(all.back().size(), buckets[b].size());
    for (size_t i = 0; i < std::min(all.back().size(), buckets[b].size()); ++i) {
      EXPECT_TRUE(all.back()[i].scored.has_value());
      if (all.back()[i].scored) EXPECT_EQ(all.back()[i].scored->photo_id, buckets[b][i].id);
    }
  }
  return all;
}

class PhotoScoringQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = scoring_profile::load_preset_profile("studio");
    ASSERT_TRUE(profile);
    profile_ = *profile;
  }

  // A signal function that records every photo it scores, and sets the cancel flag while it
  // scores `cancel_at`.
  SignalFn recording_signal_fn(std::string cancel_at = "") {
    return [this, cancel_at](const PhotoRow& photo, const ml::DecodedImage*,
                             const scoring_profile::TomlProfileFile&)
               -> std::expected<FaceStackResult, ImagingError> {
      if (photo.id == cancel_at) cancel_.store(true);
      std::lock_guard lock(mutex_);
      scored_.insert(photo.id);
      return FaceStackResult{};
    };
  }

  scoring_profile::TomlProfileFile profile_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::multiset<std::string> scored_;  // guarded by mutex_
};

TEST_F(PhotoScoringQueueTest, ScoresEveryPhotoOnceAfterTheBucketBeforeIsDone) {
  const std::vector<size_t> sizes = {1, 7, 0, 40, 3, 25};
  const auto buckets = buckets_of(sizes);
  std::vector<std::atomic<size_t>> finished(sizes.size());
  std::atomic<bool> early{false};
  const SignalFn signal_fn =
      [&](const PhotoRow& photo, const ml::DecodedImage* preview,
          const scoring_profile::TomlProfileFile&) -> std::expected<FaceStackResult, ImagingError> {
    const size_t bucket = bucket_of(photo.id);
    for (size_t before = 0; before < bucket; ++before) {
      if (finished[before].load() != sizes[before]) early = true;
    }
    if (preview != nullptr) early = true;
    // Uneven work, so that photos finish out of order.
    volatile uint64_t spin = 0;
    for (size_t i = std::hash<std::string>{}(photo.id) % 200000; i > 0; --i) spin = spin + i;
    {
      std::lock_guard lock(mutex_);
      scored_.insert(photo.id);
    }
    ++finished[bucket];
    FaceStackResult result;
    result.score = static_cast<float>(std::stoul(photo.id.substr(photo.id.find('-') + 1)));
    return result;
  };
  PhotoScoringQueue queue(spans_of(buckets), signal_fn, profile_, cancel_);
  const auto outcomes = take_all(queue, buckets);
  for (const auto& bucket : outcomes) {
    for (size_t i = 0; i < bucket.size(); ++i) {
      ASSERT_TRUE(bucket[i].scored.has_value());
      EXPECT_EQ(bucket[i].scored->cull_score, static_cast<double>(i));
      // No preview to hash.
      EXPECT_FALSE(bucket[i].burst_hash.has_value());
    }
  }
  EXPECT_FALSE(early) << "a photo was scored before the bucket before it was done";
  std::lock_guard lock(mutex_);
  EXPECT_EQ(scored_.size(), 76U);
  for (const std::string& id : scored_) EXPECT_EQ(scored_.count(id), 1U) << id;
}

TEST_F(PhotoScoringQueueTest, FinishesWhateverOrderPreviewsDecodedAheadComeIn) {
  // Small buckets whose previews take very different times to decode (a large file, a small
  // one, none at all), so that previews decoded ahead for one bucket finish after those of the
  // next. Every bucket must still come out complete, run after run.
  lumivar::testing::TempDir dir;
  const auto large = dir / "large.ppm";
  const auto small = dir / "small.ppm";
  lumivar::testing::write_preview(large, 1200, 900, {90, 60, 30}, {}, 20);
  lumivar::testing::write_preview(small, 40, 30, {30, 60, 90}, {}, 20);
  std::vector<size_t> sizes;
  for (size_t b = 0; b < 40; ++b) sizes.push_back(1 + b % 3);
  auto buckets = buckets_of(sizes);
  size_t n = 0;
  for (auto& bucket : buckets) {
    for (PhotoRow& row : bucket) {
      if (n % 5 == 1) row.preview_path = large.string();
      if (n % 5 == 3) row.preview_path = small.string();
      ++n;
    }
  }
  const SignalFn signal_fn =
      [](const PhotoRow& photo, const ml::DecodedImage* preview,
         const scoring_profile::TomlProfileFile&) -> std::expected<FaceStackResult, ImagingError> {
    FaceStackResult result;
    result.score = preview != nullptr ? static_cast<float>(preview->width()) : -1.0f;
    volatile uint64_t spin = 0;
    for (size_t i = std::hash<std::string>{}(photo.id) % 300000; i > 0; --i) spin = spin + i;
    return result;
  };
  for (int run = 0; run < 5; ++run) {
    PhotoScoringQueue queue(spans_of(buckets), signal_fn, profile_, cancel_);
    const auto outcomes = take_all(queue, buckets);
    for (size_t b = 0; b < outcomes.size(); ++b) {
      for (size_t i = 0; i < outcomes[b].size(); ++i) {
        ASSERT_TRUE(outcomes[b][i].scored.has_value());
        const std::string& path = buckets[b][i].preview_path;
        const double width = path == large.string() ? 1200 : path == small.string() ? 40 : -1;
        EXPECT_EQ(outcomes[b][i].scored->cull_score.value_or(-1.0), width) << path;
      }
    }
  }
}

TEST_F(PhotoScoringQueueTest, ACancellationWhileABucketIsScoredLeavesTheNextUnscored) {
  const auto buckets = buckets_of({12, 30, 30});
  const SignalFn signal_fn = recording_signal_fn("0-5");
  {
    PhotoScoringQueue queue(spans_of(buckets), signal_fn, profile_, cancel_);
    ASSERT_TRUE(queue.release_bucket(0));
    EXPECT_EQ(queue.take_bucket(0).size(), 12U);
    EXPECT_FALSE(queue.release_bucket(1));
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(scored_.size(), 12U);
  for (const std::string& id : scored_) EXPECT_EQ(bucket_of(id), 0U) << id;
}

TEST_F(PhotoScoringQueueTest, ACancellationBeforeTheFirstBucketScoresNothing) {
  const auto buckets = buckets_of({3});
  const SignalFn signal_fn = recording_signal_fn();
  cancel_.store(true);
  {
    PhotoScoringQueue queue(spans_of(buckets), signal_fn, profile_, cancel_);
    EXPECT_FALSE(queue.release_bucket(0));
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(scored_.empty());
}

TEST_F(PhotoScoringQueueTest, AnExceptionOfThePhotoWorkReachesTheRunsThread) {
  const auto buckets = buckets_of({20, 20});
  const SignalFn signal_fn =
      [&](const PhotoRow& photo, const ml::DecodedImage*,
          const scoring_profile::TomlProfileFile&) -> std::expected<FaceStackResult, ImagingError> {
    if (photo.id == "1-13") throw std::runtime_error("out of memory");
    return FaceStackResult{};
  };
  PhotoScoringQueue queue(spans_of(buckets), signal_fn, profile_, cancel_);
  ASSERT_TRUE(queue.release_bucket(0));
  EXPECT_EQ(queue.take_bucket(0).size(), 20U);
  ASSERT_TRUE(queue.release_bucket(1));
  EXPECT_THROW(queue.take_bucket(1), std::runtime_error);
}

// The run's thread works only on the bucket it waits for: a preview of the next bucket that never
// finishes decoding (a FIFO nobody writes) must not hold back taking the bucket before it. Two
// participants; the run's thread finishes its photo first, so it would be the one to decode the
// next bucket ahead.
TEST_F(PhotoScoringQueueTest, AHangingPhotoOfTheNextBucketNeverHoldsBackTheBucketBefore) {
  lumivar::testing::TempDir dir;
  const auto fifo = dir / "hanging.ppm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto buckets = buckets_of({2, 1});
  buckets[1][0].preview_path = fifo.string();
  const std::thread::id run_thread = std::this_thread::get_id();
  const SignalFn signal_fn =
      [&](const PhotoRow&, const ml::DecodedImage*,
          const scoring_profile::TomlProfileFile&) -> std::expected<FaceStackResult, ImagingError> {
    if (std::this_thread::get_id() != run_thread)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return FaceStackResult{};
  };

  // Lets the decode through once the first bucket came back, or after 10 s at the latest: a
  // writer that opens and closes the FIFO whenever a reader waits on it, so every open the
  // decoder makes ends at once and it reads an empty file (the photo is scored without one).
  std::mutex mutex;
  std::condition_variable changed;
  bool first_taken = false;
  bool finished = false;
  bool unblocked_by_timeout = false;
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    unblocked_by_timeout =
        !changed.wait_for(lock, std::chrono::seconds(10), [&] { return first_taken; });
    while (!finished) {
      lock.unlock();
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO while nobody reads
      if (fd >= 0) ::close(fd);
      lock.lock();
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
  });
  const auto set = [&](bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    changed.notify_all();
  };

  tbb::task_arena arena(2);
  arena.execute([&] {
    PhotoScoringQueue queue(spans_of(buckets), signal_fn, profile_, cancel_);
    ASSERT_TRUE(queue.release_bucket(0));
    EXPECT_EQ(queue.take_bucket(0).size(), 2U);
    set(first_taken);
    ASSERT_TRUE(queue.release_bucket(1));
    EXPECT_EQ(queue.take_bucket(1).size(), 1U);
  });
  set(finished);
  writer.join();
  EXPECT_FALSE(unblocked_by_timeout) << "the first bucket waited for the next bucket's preview";
}

}  // namespace
}  // namespace lumivar::imaging::culling
