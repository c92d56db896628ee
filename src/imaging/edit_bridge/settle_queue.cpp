/*
 * Runs one worker thread that polls files until each stops changing, then answers the entry's
 * callback: false when the file is stable, an error when the probe gives up, and true when the
 * stop flag or shutdown ends the wait first. add queues an entry that is due at once. run sleeps
 * until the earliest due time, polls the due entries without the lock, and re-queues unsettled
 * ones one poll interval later. Entries are polled only after start.
 */
#include <algorithm>
#include <pthread.h>

#include "imaging/edit_bridge/settle_queue_internal.h"

namespace lumivar::imaging::edit_bridge::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How often an idle queue looks at the stop flag when nobody wakes it.
constexpr std::chrono::milliseconds IDLE_STOP_CHECK{500};

}  // namespace

SettleQueue::SettleQueue(std::shared_ptr<const std::atomic<bool>> stop) : stop_(std::move(stop)) {}

SettleQueue::~SettleQueue() { shutdown(); }

std::expected<void, std::string> SettleQueue::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void SettleQueue::add(std::filesystem::path path, Settled settled) {
  {
    std::scoped_lock lock(mutex_);
    if (!shutting_down_) {
      entries_.push_back(Entry{StabilityProbe(std::move(path)), std::move(settled), Clock::now()});
      // Clearing the callback marks it as handed to the queue; after shutdown it stays set and is
      // answered true at once, outside the lock.
      settled = nullptr;
    }
  }
  if (settled) {
    settled(true);
    return;
  }
  // Wakes run so that it sees the new entry, which is already due.
  changed_.notify_one();
}

void SettleQueue::shutdown() {
  {
    std::scoped_lock lock(mutex_);
    shutting_down_ = true;
  }
  changed_.notify_all();
  // A self-join would throw, so shutdown called on the worker thread itself (from a callback, say)
  // does not wait.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SettleQueue::run() {
  pthread_setname_np(pthread_self(), "bridge-settle");
  std::unique_lock lock(mutex_);
  while (!shutting_down_ && !stop_->load()) {
    if (entries_.empty()) {
      changed_.wait_for(lock, IDLE_STOP_CHECK);
      continue;
    }
    const auto earliest =
        std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
          return a.due < b.due;
        })->due;
    if (earliest > Clock::now()) {
      changed_.wait_until(lock, earliest);
      continue;
    }
    // Take the due entries out and poll them without the lock, so that adding never waits for I/O.
    std::vector<Entry> due;
    const auto now = Clock::now();
    auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                       [&](const Entry& e) { return e.due > now; });
    std::move(split, entries_.end(), std::back_inserter(due));
    entries_.erase(split, entries_.end());
    lock.unlock();

    std::vector<Entry> unsettled;
    for (Entry& entry : due) {
      // Once stop is set, the rest of this batch is answered true without being polled.
      if (stop_->load()) {
        entry.settled(true);
        continue;
      }
      switch (entry.probe.poll()) {
        case StabilityProbe::Outcome::Stable:
          entry.settled(false);
          break;
        case StabilityProbe::Outcome::GaveUp:
          entry.settled(std::unexpected(entry.probe.never_stabilised_error()));
          break;
        case StabilityProbe::Outcome::Unsettled:
          entry.due = Clock::now() + entry.probe.poll_interval();
          unsettled.push_back(std::move(entry));
          break;
      }
    }
    lock.lock();
    std::move(unsettled.begin(), unsettled.end(), std::back_inserter(entries_));
  }
  // Entries still queued when the loop ends are answered true after the lock is released.
  std::vector<Entry> pending = std::move(entries_);
  entries_.clear();
  shutting_down_ = true;
  lock.unlock();
  for (Entry& entry : pending) entry.settled(true);
}

}  // namespace lumivar::imaging::edit_bridge::detail
