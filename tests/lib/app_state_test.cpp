/*
 * Tests the shared application state: a per-key job registry whose guards get rising tokens and
 * free their key when destroyed, per-key cancel flags handed out as shared objects, an exclusive
 * permit whose waiters give up when their own key's flag is set, and a bounded list of granted
 * paths. Several tests use threads, so the order of stores, resets and joins decides what each
 * waiter sees.
 */
#include "lib/app_state.h"

#include <thread>

#include <gtest/gtest.h>

namespace lumivar::lib {
namespace {

TEST(AppState, JobRegistryAllowsOneJobPerEngagementAndTokensNeverRepeat) {
  AppState state;
  EXPECT_FALSE(state.is_job_running("e1"));
  {
    auto first = state.try_begin_job("e1");
    ASSERT_TRUE(first.has_value());
    // Tokens come from one counter across all keys: e1 gets 1, e2 gets 2, and the later e1 gets 3,
    // so a token is not reused even after its key is freed.
    EXPECT_EQ(first->token(), 1u);
    EXPECT_TRUE(state.is_job_running("e1"));
    // A refused begin for a key still held does not use up a token, which is why e2 still gets 2.
    EXPECT_FALSE(state.try_begin_job("e1").has_value());
    auto other = state.try_begin_job("e2");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->token(), 2u);
  }
  // Leaving the scope destroys both guards, which frees e1 and e2 in the registry.
  EXPECT_FALSE(state.is_job_running("e1"));
  auto again = state.try_begin_job("e1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->token(), 3u);
}

TEST(AppState, ReleasingAForgottenGuardKeepsTheNewerJob) {
  AppState state;
  std::optional<JobGuard> old_job = state.try_begin_job("e1");
  // The registry entry is dropped while old_job still holds its guard.
  state.forget_job("e1");
  EXPECT_FALSE(state.is_job_running("e1"));
  auto new_job = state.try_begin_job("e1");
  ASSERT_TRUE(new_job.has_value());
  // Destroying the stale guard leaves e1 running, because the entry now belongs to the newer job
  // begun after forget_job.
  old_job.reset();
  EXPECT_TRUE(state.is_job_running("e1"));
  // A moved guard releases once, through its new owner.
  JobGuard moved = std::move(*new_job);
  // Resetting the moved-from optional destroys an emptied guard, which must not release e1 while
  // moved still holds it.
  new_job.reset();
  EXPECT_TRUE(state.is_job_running("e1"));
}

TEST(AppState, CancelFlagsAreSharedPerKeyAndClearable) {
  AppState state;
  auto flag = state.cancel_flag("e1");
  EXPECT_FALSE(flag->load());
  state.cancel_flag("e1")->store(true);
  // Both calls return the same flag object for e1, so a store through one is seen through the
  // other.
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(state.cancel_flag("e2")->load());
  state.clear_cancel_flag("e1");
  // The earlier pointer sees false, so clearing resets the existing flag instead of giving later
  // callers a new one.
  EXPECT_FALSE(flag->load());
}

TEST(AppState, VlmPermitIsExclusiveAndWaitersStopOnTheirFlag) {
  AppState state;
  state.cancel_flag("stopped")->store(true);
  // An already-set flag makes the acquire fail at once, even though the permit is free.
  EXPECT_FALSE(state.acquire_vlm_residence_permit("stopped").has_value());

  auto held = state.acquire_vlm_residence_permit("a");
  ASSERT_TRUE(held.has_value());
  std::optional<SemaphorePermit> waiter_result;
  // The waiter cannot get the permit while held owns it. Whether the store below lands before or
  // after it starts waiting, its acquire must come back empty.
  std::thread waiter([&] { waiter_result = state.acquire_vlm_residence_permit("b"); });
  state.cancel_flag("b")->store(true);
  waiter.join();
  EXPECT_FALSE(waiter_result.has_value());

  // A stop request set while the permit comes free wins; the permit stays available.
  std::thread stopping([&] { waiter_result = state.acquire_vlm_residence_permit("c"); });
  state.cancel_flag("c")->store(true);
  // Freeing the permit while c's flag is set must still end c's wait empty, and the reacquire
  // below shows that c did not keep the permit.
  held.reset();
  stopping.join();
  EXPECT_FALSE(waiter_result.has_value());
  held = state.acquire_vlm_residence_permit("a");
  ASSERT_TRUE(held.has_value());

  // With b's flag cleared, a new wait for b blocks normally instead of failing at once.
  state.clear_cancel_flag("b");
  std::thread second([&] { waiter_result = state.acquire_vlm_residence_permit("b"); });
  held.reset();  // returns the permit; the waiter gets it
  second.join();
  EXPECT_TRUE(waiter_result.has_value());
}

TEST(GrantedPaths, KeepsDistinctPathsAndDropsTheOldestBeyondTheLimit) {
  GrantedPaths granted;
  granted.add("/a");
  granted.add("/a");
  granted.add("/b");
  // Adding a path that is already present keeps one copy, and snapshot keeps first-added order.
  EXPECT_EQ(granted.snapshot(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  // Two paths plus MAX-1 new ones is one over the limit, so only the oldest, /a, is dropped. The
  // last name is /p254, so the limit here is 256.
  for (size_t i = 0; i < GrantedPaths::MAX_GRANTED_PATHS - 1; ++i) granted.add("/p" + std::to_string(i));
  auto paths = granted.snapshot();
  ASSERT_EQ(paths.size(), GrantedPaths::MAX_GRANTED_PATHS);
  EXPECT_EQ(paths.front(), "/b");
  EXPECT_EQ(paths.back(), "/p254");
}

}  // namespace
}  // namespace lumivar::lib
