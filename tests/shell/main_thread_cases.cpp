// Hand-over of work to the main thread, also while the main loop has not started yet.
#include <atomic>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "main_thread.h"

namespace lumivar::shell {
namespace {

TEST(RunOnMain, RunsAtOnceOnTheMainThreadAndQueuesFromOthersEvenBeforeTheLoopRuns) {
  bool direct = false;
  run_on_main([&] { direct = true; });
  EXPECT_TRUE(direct);

  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    run_on_main([&] {
      ran_on = std::this_thread::get_id();
      ran.store(true);
    });
  });
  worker.join();
  EXPECT_FALSE(ran.load()) << "the task ran on the handing thread";
  // The main thread can still take the default context, as the main loop does when it starts.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  while (!ran.load()) g_main_context_iteration(nullptr, TRUE);
  g_main_context_release(nullptr);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace lumivar::shell
