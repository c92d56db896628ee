// BlockingPool: the elastic thread pool on which command bodies, background tasks and every
// other piece of blocking work run. A job gets an idle thread when one is free and a new thread
// otherwise, up to a ceiling; threads that stay idle for a while retire. Because threads are
// made on demand, a job that waits (on a semaphore, a lock, the network) never keeps another
// job from starting, as long as the ceiling is not reached; beyond it, jobs queue in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lumivar::lib {

struct BlockingPoolOptions {
  // Most threads alive at once. Default: 512.
  size_t max_threads = 512;
  // How long an idle thread waits for work before it retires. Default: 10 s.
  std::chrono::milliseconds keep_alive{10'000};
};

// Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  // Refuses new jobs, lets queued and running jobs finish, and joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. Returns false (and drops the job unrun) once the pool is
  // shutting down, or when no thread can be started and none exists. An exception that escapes `job` is logged and contained.
  bool submit(std::function<void()> job);

  // Waits until no job is queued or running. Jobs submitted meanwhile are waited for too; a job
  // that never ends keeps it waiting. REQUIRES: not called from one of this pool's threads.
  void wait_until_idle();

  // True iff the calling thread is one of this pool's threads.
  bool is_current_thread_in_pool() const;

  // Threads alive now (running or idle); for tests and diagnostics.
  size_t thread_count_for_testing() const;

 private:
  void worker_loop();
  void reap_retired_locked();

  // const after construction
  const BlockingPoolOptions options_;

  // guarded by mutex_
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_now_;  // notified when the last running job ends with none queued
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> retired_;
  size_t idle_ = 0;
  size_t running_ = 0;  // jobs taken off the queue and not yet ended
  bool shutting_down_ = false;
};

// Runs `job` on `pool` and waits for it: inline when the caller is already one of the pool's
// threads, otherwise as a new pool job. Errors: the pool's description of a job that did not
// complete normally, "task 7 panicked with message \"boom\"", "task 7 panicked" (an exception of
// no standard type) or "task 7 was cancelled" (the pool was shutting down); the exception itself
// is dropped and nothing is logged. Task numbers are unique within the process.
std::expected<void, std::string> run_to_completion(BlockingPool& pool, const std::function<void()>& job);

// Like run_to_completion, but returns at once; `on_done` runs on the pool thread afterwards with
// the same outcome. When the pool refuses the job, `on_done` runs on the calling thread with
// the cancelled description.
void run_detached(BlockingPool& pool, std::function<void()> job,
                  std::function<void(std::expected<void, std::string>)> on_done);

}  // namespace lumivar::lib
