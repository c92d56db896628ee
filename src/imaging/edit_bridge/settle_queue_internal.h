// The settle queue: runs the stability waits of many inbox files at once on one thread
// ("bridge-settle"), each file polled on its own schedule exactly as wait_for_stable would poll
// it. The waits never occupy a worker of the data-parallel pool, and a burst of files settles in
// about one wait, not one wait per file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/edit_bridge/stability.h"
#include "imaging/error.h"

namespace lumivar::imaging::edit_bridge::detail {

// Thread-safe.
class SettleQueue {
 public:
  // The outcome of one file's wait, as wait_for_stable gives it: false stable, true stopped, or the
  // never-stabilised error. Called once per file on the queue's thread.
  using Settled = std::function<void(std::expected<bool, ImagingError>)>;

  // `stop` is the watcher's stop flag, read before every poll. Shared with the watcher and its
  // jobs.
  explicit SettleQueue(std::shared_ptr<const std::atomic<bool>> stop);
  // Shuts down (see shutdown()).
  ~SettleQueue();
  SettleQueue(const SettleQueue&) = delete;
  SettleQueue& operator=(const SettleQueue&) = delete;

  // Starts the thread. Errors: the operating system's text.
  std::expected<void, std::string> start();
  // Begins the wait of `path`; its first poll is due at once.
  void add(std::filesystem::path path, Settled settled);
  // Ends the thread; every wait still pending is reported as stopped. Idempotent.
  void shutdown();

 private:
  struct Entry {
    StabilityProbe probe;
    Settled settled;
    std::chrono::steady_clock::time_point due;
  };

  void run();

  const std::shared_ptr<const std::atomic<bool>> stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;  // guarded by mutex_
  bool shutting_down_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace lumivar::imaging::edit_bridge::detail
