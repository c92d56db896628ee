#include "lib/blocking_pool.h"

#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/logging.h"

namespace lumivar::lib {
namespace {

constexpr std::string_view LOG_TARGET = "blocking_pool";

thread_local const BlockingPool* current_pool = nullptr;

std::atomic<uint64_t> next_task_number{1};

// Runs `job`, turning an escaping exception into the failure description of task `number`.
std::expected<void, std::string> run_contained(uint64_t number, const std::function<void()>& job) {
  try {
    job();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("task {} panicked with message \"{}\"", number, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("task {} panicked", number));
  }
}

std::string cancelled_text(uint64_t number) { return fmt::format("task {} was cancelled", number); }

}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(options) {}

BlockingPool::~BlockingPool() {
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    work_ready_.notify_all();
    threads.swap(threads_);
    retired_.clear();
  }
  for (auto& [id, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (shutting_down_) return false;
  queue_.push_back(std::move(job));
  reap_retired_locked();
  // Every queued job needs a thread of its own: wake an idle one, or make a new one.
  if (queue_.size() > idle_ && threads_.size() < options_.max_threads) {
    try {
      std::thread thread([this] { worker_loop(); });
      const auto id = thread.get_id();
      threads_.emplace(id, std::move(thread));
      return true;
    } catch (const std::system_error& e) {
      // Out of threads: the job waits for one of the existing threads, if there is any.
      log::warn(LOG_TARGET, fmt::format("could not start a pool thread: {}", e.what()));
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  work_ready_.notify_one();
  return true;
}

void BlockingPool::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_now_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

bool BlockingPool::is_current_thread_in_pool() const { return current_pool == this; }

size_t BlockingPool::thread_count_for_testing() const {
  std::unique_lock lock(mutex_);
  return threads_.size() - retired_.size();
}

void BlockingPool::reap_retired_locked() {
  // A retired thread has left worker_loop and touches nothing of the pool any more, so joining
  // it under the lock cannot wait for the lock.
  for (const auto id : retired_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    if (it->second.joinable()) it->second.join();
    threads_.erase(it);
  }
  retired_.clear();
}

void BlockingPool::worker_loop() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::error(LOG_TARGET, fmt::format("blocking job ended with an exception: {}", e.what()));
      } catch (...) {
        log::error(LOG_TARGET, "blocking job ended with an unknown exception");
      }
      job = nullptr;  // what the job holds goes before it counts as ended
      lock.lock();
      if (--running_ == 0 && queue_.empty()) idle_now_.notify_all();
      continue;
    }
    if (shutting_down_) break;
    ++idle_;
    const bool woke = work_ready_.wait_for(lock, options_.keep_alive,
                                           [this] { return !queue_.empty() || shutting_down_; });
    --idle_;
    if (!woke) break;
  }
  // During shutdown the destructor owns the thread objects and joins them itself.
  if (!shutting_down_) retired_.push_back(std::this_thread::get_id());
}

std::expected<void, std::string> run_to_completion(BlockingPool& pool, const std::function<void()>& job) {
  const uint64_t number = next_task_number.fetch_add(1);
  if (pool.is_current_thread_in_pool()) return run_contained(number, job);
  std::promise<std::expected<void, std::string>> done;
  auto outcome = done.get_future();
  if (!pool.submit([&] { done.set_value(run_contained(number, job)); })) {
    return std::unexpected(cancelled_text(number));
  }
  return outcome.get();
}

void run_detached(BlockingPool& pool, std::function<void()> job,
                  std::function<void(std::expected<void, std::string>)> on_done) {
  const uint64_t number = next_task_number.fetch_add(1);
  // The pool keeps the job only when it accepts it; on refusal both closures are still ours.
  auto shared_done = std::make_shared<std::function<void(std::expected<void, std::string>)>>(std::move(on_done));
  const bool accepted = pool.submit([number, job = std::move(job), shared_done] {
    (*shared_done)(run_contained(number, job));
  });
  if (!accepted) (*shared_done)(std::unexpected(cancelled_text(number)));
}

}  // namespace lumivar::lib
