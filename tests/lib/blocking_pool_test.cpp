#include "lib/blocking_pool.h"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace lumivar::lib {
namespace {

TEST(BlockingPool, JobsThatWaitOnEachOtherAllGetThreads) {
  BlockingPool pool;
  constexpr int JOBS = 32;
  std::latch all_started(JOBS);
  std::atomic<int> finished{0};
  std::promise<void> done;
  for (int i = 0; i < JOBS; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_started.arrive_and_wait();  // only completes once every job runs at the same time
      if (++finished == JOBS) done.set_value();
    }));
  }
  done.get_future().get();
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool(BlockingPoolOptions{.max_threads = 4, .keep_alive = std::chrono::milliseconds(1)});
  ASSERT_TRUE(run_to_completion(pool, [] {}).has_value());
  // A retired thread is reaped by the next submission; the pool keeps working.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_to_completion(pool, [] {}).has_value());
  EXPECT_LE(pool.thread_count_for_testing(), 4u);
}

TEST(BlockingPool, RunToCompletionDescribesFailedTasks) {
  BlockingPool pool;
  auto thrown = run_to_completion(pool, [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().starts_with("task ")) << thrown.error();
  EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"boom\"")) << thrown.error();

  auto odd = run_to_completion(pool, [] { throw 1; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().ends_with(" panicked")) << odd.error();

  // Called from a pool thread it runs inline instead of taking a second thread.
  std::expected<void, std::string> nested;
  bool inner_on_pool = false;
  ASSERT_TRUE(run_to_completion(pool, [&] {
                nested = run_to_completion(pool, [&] { inner_on_pool = pool.is_current_thread_in_pool(); });
              }).has_value());
  EXPECT_TRUE(nested.has_value());
  EXPECT_TRUE(inner_on_pool);
  EXPECT_FALSE(pool.is_current_thread_in_pool());
}

// A job that starts another job as it ends keeps the pool busy: the wait covers both, and the
// pool still takes the second job, which a closing pool would refuse.
TEST(BlockingPool, WaitUntilIdleCoversJobsThatRunningJobsStart) {
  BlockingPool pool;
  pool.wait_until_idle();  // nothing submitted: returns at once
  std::atomic<bool> second_ran{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(pool.submit([&, released] {
    released.wait();
    EXPECT_TRUE(pool.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      second_ran = true;
    }));
  }));
  std::thread waiter([&] { pool.wait_until_idle(); });
  release.set_value();
  waiter.join();
  EXPECT_TRUE(second_ran.load());
}

}  // namespace
}  // namespace lumivar::lib
