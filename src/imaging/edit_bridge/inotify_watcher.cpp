/*
 * Implements the inbox watcher's file-system side. create opens a nonblocking inotify instance and
 * an eventfd that serves only as a stop signal, watch_recursive registers folders, and start
 * launches the reader thread. That thread polls both descriptors, drains inotify into
 * handle_buffer, and turns each record into an item on the shared WatcherChannel; new folders are
 * watched and listed on the same thread. The destructor signals the eventfd, joins the reader,
 * closes both descriptors and then closes the channel, so the consumer gets the queued items
 * before Closed.
 */
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "imaging/edit_bridge/inotify_watcher_internal.h"
#include "imaging/error.h"

namespace lumivar::imaging::edit_bridge::detail {
namespace {

namespace fs = std::filesystem;

// Files that appear or are finished. Reads and opens are left out on purpose: the reattach reads
// each file itself, and those events would hand the same file over again.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO;
// Room for many records per read; read hands over whole records only, each a fixed header followed
// by a name of header.len bytes.
constexpr size_t READ_BUFFER_BYTES = 64 * 1024;

std::string errno_text(int error) {
  return os_error_text(std::error_code(error, std::generic_category()));
}

}  // namespace

std::string_view inbox_event_kind_name(InboxEventKind kind) {
  return kind == InboxEventKind::Create ? "Create" : "Modify";
}

// Notifying after the lock is released means the woken consumer does not block at once on the
// mutex; items pushed after close are dropped without notice.
void WatcherChannel::push(WatcherItem item) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

void WatcherChannel::close() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  // notify_all wakes every waiting receiver so each of them sees closed_ and returns Closed.
  ready_.notify_all();
}

WatcherChannel::Receive WatcherChannel::receive_for(std::chrono::milliseconds timeout,
                                                    std::optional<WatcherItem>& item) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups. Queued items are handed out before Closed is
  // reported, so a close never loses items that were already pushed.
  ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
  if (!items_.empty()) {
    item = std::move(items_.front());
    items_.pop_front();
    return Receive::Item;
  }
  return closed_ ? Receive::Closed : Receive::Timeout;
}

std::expected<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(
    std::shared_ptr<WatcherChannel> channel) {
  // IN_NONBLOCK lets read_loop drain until EAGAIN once poll reports input; IN_CLOEXEC keeps the
  // descriptor out of child processes.
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(errno_text(errno));
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    // errno is saved before close can overwrite it, and the inotify descriptor is closed so that a
    // failure here leaks nothing.
    const int error = errno;
    ::close(inotify_fd);
    return std::unexpected(errno_text(error));
  }
  // Plain new because the constructor is private and make_unique cannot reach it.
  return std::unique_ptr<InotifyWatcher>(
      new InotifyWatcher(inotify_fd, stop_fd, std::move(channel)));
}

InotifyWatcher::InotifyWatcher(int inotify_fd, int stop_fd, std::shared_ptr<WatcherChannel> channel)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), channel_(std::move(channel)) {}

InotifyWatcher::~InotifyWatcher() {
  // Only a started reader is signalled. Writing to the eventfd makes stop_fd readable, read_loop
  // returns, and join cannot hang; the write is retried on EINTR.
  if (reader_.joinable()) {
    const uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  ::close(inotify_fd_);
  ::close(stop_fd_);
  // The channel is closed last, once the reader can push nothing more.
  channel_->close();
}

std::expected<void, std::string> InotifyWatcher::add_watch(const fs::path& dir) {
  const int wd =
      ::inotify_add_watch(inotify_fd_, dir.c_str(), WATCH_MASK | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return std::unexpected(errno_text(errno));
  // Maps the watch descriptor back to its folder, because event names are relative to it. Watching
  // the same folder again returns the same descriptor and overwrites the entry.
  watched_[wd] = dir;
  return {};
}

std::expected<void, std::string> InotifyWatcher::watch_recursive(const fs::path& root) {
  // Only a failure on the root is returned; failures below it go to the channel.
  if (auto added = add_watch(root); !added) return added;
  std::error_code ec;
  // An error while walking ends the walk without a report, because ec is tested in the loop
  // condition; unreadable folders are skipped.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps links to folders out.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (auto added = add_watch(it->path()); !added) {
      channel_->push(WatcherError{fmt::format(
          "cannot watch {}: {}", commands::ipc_path::path_text(it->path()), added.error())});
    }
  }
  return {};
}

std::expected<void, std::string> InotifyWatcher::start() {
  try {
    // std::thread throws system_error when no thread can be started. From here on the reader owns
    // watched_.
    reader_ = std::thread([this] { read_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void InotifyWatcher::adopt_new_folder(const fs::path& dir) {
  // Watch first, then list: a file written meanwhile is reported twice at worst, never missed.
  if (auto watched = watch_recursive(dir); !watched) {
    channel_->push(WatcherError{
        fmt::format("cannot watch {}: {}", commands::ipc_path::path_text(dir), watched.error())});
    return;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Regular files found by the listing are reported as Create, like a file that has just
    // appeared.
    if (it->is_regular_file(type_ec))
      channel_->push(InboxEvent{InboxEventKind::Create, {it->path()}});
  }
}

void InotifyWatcher::handle_buffer(const char* data, size_t length) {
  size_t offset = 0;
  // The loop runs while a whole header fits. offset moves past the header and the padded name:
  // with a 16-byte header and len 16, it advances 32.
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event header;
    // The header is copied out because the buffer bytes need not be aligned for inotify_event.
    std::memcpy(&header, data + offset, sizeof header);
    const char* name = data + offset + sizeof(inotify_event);
    offset += sizeof(inotify_event) + header.len;

    if (header.mask & IN_Q_OVERFLOW) {
      // An overflow record belongs to no watch and means events were lost; the consumer rescans.
      channel_->push(QueueOverflow{});
      continue;
    }
    if (header.mask & IN_IGNORED) {
      // The kernel removed this watch, for example because the folder was deleted. Dropping the
      // entry keeps a reused descriptor from mapping to a stale path.
      watched_.erase(header.wd);
      continue;
    }
    const auto dir = watched_.find(header.wd);
    // Records for an unknown descriptor, and nameless records about the watched folder itself, are
    // skipped.
    if (dir == watched_.end() || header.len == 0) continue;
    // strnlen stops at the NUL padding that fills the name out to len bytes.
    const fs::path path = dir->second / std::string(name, ::strnlen(name, header.len));
    if (header.mask & IN_ISDIR) {
      // A folder created or moved in is watched and listed at once; other folder records are
      // ignored.
      if (header.mask & (IN_CREATE | IN_MOVED_TO)) adopt_new_folder(path);
      continue;
    }
    const InboxEventKind kind =
        (header.mask & IN_CLOSE_WRITE) ? InboxEventKind::Modify : InboxEventKind::Create;
    channel_->push(InboxEvent{kind, {path}});
  }
}

void InotifyWatcher::read_loop() {
  // "bridge-inotify" is 14 characters, within the 15 that a thread name may hold.
  pthread_setname_np(pthread_self(), "bridge-inotify");
  std::vector<char> buffer(READ_BUFFER_BYTES);
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    // Timeout -1 blocks until inotify input or the stop signal arrives.
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Any poll failure other than EINTR ends the reader. The error item reaches the consumer;
      // the channel stays open until the watcher is destroyed.
      channel_->push(WatcherError{fmt::format("inbox watcher poll failed: {}", errno_text(errno))});
      return;
    }
    // The stop signal is checked first, so inotify input still pending at a stop is dropped.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: drained
      handle_buffer(buffer.data(), static_cast<size_t>(n));
    }
  }
}

}  // namespace lumivar::imaging::edit_bridge::detail
