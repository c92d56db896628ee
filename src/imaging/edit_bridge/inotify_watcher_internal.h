// The inbox watcher's file-system side: an inotify instance that watches the inbox root and every
// folder below it for files that appear or are finished (IN_CREATE, IN_CLOSE_WRITE, IN_MOVED_TO;
// never reads or opens, which the reattach itself causes), read on its own thread into an
// unbounded channel. A folder that appears is watched at once and the files already in it are
// reported, so nothing written into a new engagement folder is missed. A kernel queue overflow is
// reported as an item of its own, upon which the consumer rescans.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lumivar::imaging::edit_bridge::detail {

// Create: a file appeared (created, or renamed into a watched folder); Modify: a file opened for
// writing was closed.
enum class InboxEventKind : uint8_t { Create = 0, Modify = 1 };

// "Create", "Modify".
std::string_view inbox_event_kind_name(InboxEventKind kind);

// Value types; copyable.
struct InboxEvent {
  InboxEventKind kind = InboxEventKind::Create;
  std::vector<std::filesystem::path> paths;
};
struct WatcherError {
  std::string text;
};
struct QueueOverflow {};
using WatcherItem = std::variant<InboxEvent, WatcherError, QueueOverflow>;

// The unbounded channel between the watcher and its consumer.
// Thread-safe.
class WatcherChannel {
 public:
  enum class Receive : uint8_t { Item, Timeout, Closed };

  // Adds an item; ignored once closed.
  void push(WatcherItem item);
  // No more items are added; the consumer still receives those already queued.
  void close();
  // The next item (Item), nothing within `timeout` (Timeout), or nothing ever again (Closed).
  Receive receive_for(std::chrono::milliseconds timeout, std::optional<WatcherItem>& item);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatcherItem> items_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
};

// Owns the inotify and stop descriptors and the reader thread "bridge-inotify". Destroying it
// stops and joins the reader, closes the descriptors and closes the channel. Move: not allowed.
// Not thread-safe: const methods may run concurrently; mutation needs external locking. (After
// start() only the reader thread touches the watch table.)
class InotifyWatcher {
 public:
  // Errors: the operating system's text (no inotify instance, no event descriptor).
  static std::expected<std::unique_ptr<InotifyWatcher>, std::string> create(
      std::shared_ptr<WatcherChannel> channel);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `root` and every folder below it (links not followed). Errors: the operating
  // system's text for the root; a subfolder that cannot be watched is reported on the channel.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);
  // Starts the reader thread. Errors: the operating system's text.
  std::expected<void, std::string> start();

 private:
  InotifyWatcher(int inotify_fd, int stop_fd, std::shared_ptr<WatcherChannel> channel);
  std::expected<void, std::string> add_watch(const std::filesystem::path& dir);
  // Watches a folder that appeared and reports the files already in it.
  void adopt_new_folder(const std::filesystem::path& dir);
  void read_loop();
  void handle_buffer(const char* data, size_t length);

  const int inotify_fd_;
  const int stop_fd_;
  const std::shared_ptr<WatcherChannel> channel_;
  std::unordered_map<int, std::filesystem::path>
      watched_;  // owned by the reader thread once started
  std::thread reader_;
};

}  // namespace lumivar::imaging::edit_bridge::detail
