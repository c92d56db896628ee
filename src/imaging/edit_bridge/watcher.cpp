#include "imaging/edit_bridge/watcher.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "cache/manifest/manifest.h"
#include "cache/manifest/photo_record.h"
#include "commands/configured_roots/configured_roots.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/edit_bridge/ascii_case_internal.h"
#include "imaging/edit_bridge/inbox.h"
#include "imaging/edit_bridge/inotify_watcher_internal.h"
#include "imaging/edit_bridge/settle_queue_internal.h"
#include "imaging/edit_bridge/stability.h"
#include "imaging/edit_bridge/status_file.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/media/variants.h"
#include "json/strict_json.h"
#include "lib/app_state.h"
#include "lib/command_context.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;
using detail::ascii_lower;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";
// How long the loop waits for an item; bounds how long a stop goes unseen.
constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{500};
// Timeouts between two idle rescans (about 5 s without events).
constexpr unsigned IDLE_RESCAN_TIMEOUTS = 10;

// The keys ("{engagement id}/{stem with A-Z folded}") of the files with a job pending or running.
// A notice for a key in flight starts no second job; its path is remembered for the job's end,
// which looks whether the file changed after the job read it.
// Thread-safe.
class InFlightSet {
 public:
  // False when the key was already present; `path` is then remembered as its latest notice.
  bool insert(const std::string& key, const fs::path& path) {
    std::scoped_lock lock(mutex_);
    const auto [it, inserted] = keys_.try_emplace(key);
    if (!inserted) {
      it->second = path;
      log::debug(LOG_TARGET, fmt::format("coalesced duplicate inbox event for '{}'", key));
    }
    return inserted;
  }
  void erase(const std::string& key) {
    std::scoped_lock lock(mutex_);
    keys_.erase(key);
  }
  // At the end of a job: the path of a notice that arrived meanwhile (taken; the key stays in
  // flight), or none, and the key is released.
  std::optional<fs::path> release_or_take_notice(const std::string& key) {
    std::scoped_lock lock(mutex_);
    const auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    if (it->second) return std::exchange(it->second, std::nullopt);
    keys_.erase(it);
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  // Key -> the path of the latest notice that found it in flight, until the job end takes it.
  std::map<std::string, std::optional<fs::path>> keys_;  // guarded by mutex_
};

// What the loop, the settle queue's callbacks and the jobs of one watcher share. The jobs keep it
// alive after the watcher has stopped, until they end.
// Thread-safe.
struct WatcherShared {
  InboxWatcherContext context;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  InFlightSet in_flight;
  detail::SettleQueue settle{stop};

  explicit WatcherShared(InboxWatcherContext c) : context(std::move(c)) {}
  bool stopping() const { return stop->load(); }
};

// The process-wide data-parallel pool's arena for inbox jobs: they share its worker threads with
// the culling. Only jobs whose file has settled are handed to it.
tbb::task_arena& data_parallel_arena() {
  static tbb::task_arena arena;
  return arena;
}

bool is_inbox_image(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() <= 1 || json::to_valid_utf8(ext) != ext) return false;
  const std::string lower = ascii_lower(std::string_view(ext).substr(1));
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

// What tells one state of a file from a later one: a rewrite changes its size or times, a
// replacement its inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

void start_settle(const std::shared_ptr<WatcherShared>& shared, const InboxEngagement& engagement,
                  const fs::path& path, const std::string& key);

// Ends a job: releases its key, or, when a notice for the key came in while the job ran and the
// file it names is not the one the job read (`read`: the job's file as it was when the reattach
// began), keeps the key and takes that file back again, through the stability wait. A writer that
// paused past the wait got its partial file taken back; its final notice lands here.
void finish_job(const std::shared_ptr<WatcherShared>& shared, const InboxEngagement& engagement,
                const fs::path& path, const std::string& key,
                const std::optional<FileIdentity>& read) {
  while (auto noticed = shared->in_flight.release_or_take_notice(key)) {
    if (shared->stopping()) continue;
    if (*noticed == path && read && file_identity(path) == read) continue;
    log::info(LOG_TARGET,
              fmt::format("inbox file {} changed while its job ran; taking it back again",
                          path_text(*noticed)));
    start_settle(shared, engagement, *noticed, key);
    return;
  }
}

void run_reattach_job(const std::shared_ptr<WatcherShared>& shared,
                      const InboxEngagement& engagement, const fs::path& path,
                      const std::string& key) {
  const InboxWatcherContext& c = shared->context;
  const lib::ProgressSink sink(c.events, lib::UiEventKind::BridgeInboxEvent);
  const std::optional<FileIdentity> read = file_identity(path);
  auto done =
      reattach_inbox_jpeg(sink, engagement.engagement_id, c.app_data_dir, engagement.edited_dir,
                          VariantFolders{c.thumbnails_dir, c.previews_dir}, path);
  if (!done)
    log::warn(LOG_TARGET,
              fmt::format("reattach failed for {}: {}", path_text(path), done.error().message()));
  finish_job(shared, engagement, path, key, read);
}

// The job of a file whose key is in flight: its stability wait on the settle queue, then the
// reattach on the data-parallel pool.
void start_settle(const std::shared_ptr<WatcherShared>& shared, const InboxEngagement& engagement,
                  const fs::path& path, const std::string& key) {
  shared->settle.add(
      path, [shared, engagement, path, key](std::expected<bool, ImagingError> settled) {
        if (!settled) {
          log::warn(LOG_TARGET, fmt::format("debounce failed for {}: {}", path_text(path),
                                            settled.error().message()));
        }
        if (!settled || *settled || shared->stopping()) {
          shared->in_flight.erase(key);
          return;
        }
        data_parallel_arena().enqueue(
            [shared, engagement, path, key] { run_reattach_job(shared, engagement, path, key); });
      });
}

// Starts the job of one image unless one for the same key is in flight. True when a job was
// started.
bool dispatch_inbox_file(const std::shared_ptr<WatcherShared>& shared,
                         const InboxEngagement& engagement, const fs::path& path) {
  const std::string stem = path.stem().string();
  if (stem.empty() || json::to_valid_utf8(stem) != stem) return false;
  const std::string key = fmt::format("{}/{}", engagement.engagement_id, ascii_lower(stem));
  if (!shared->in_flight.insert(key, path)) return false;
  start_settle(shared, engagement, path, key);
  return true;
}

void handle_status_file(const WatcherShared& shared, const InboxEngagement& engagement,
                        const fs::path& path) {
  auto waited = wait_for_stable(path, *shared.stop);
  if (!waited) {
    log::warn(LOG_TARGET, fmt::format("debounce failed for status file {}: {}", path_text(path),
                                      waited.error().message()));
    return;
  }
  const InboxWatcherContext& c = shared.context;
  const lib::ProgressSink sink(c.events, lib::UiEventKind::BridgeStatusEvent);
  if (auto applied = apply_status_file(sink, engagement.engagement_id, c.app_data_dir, path);
      !applied) {
    log::warn(LOG_TARGET, fmt::format("status file handling failed for {}: {}", path_text(path),
                                      applied.error().message()));
  }
}

void route_path(const std::shared_ptr<WatcherShared>& shared, const fs::path& path) {
  const auto engagement = resolve_inbox_engagement(shared->context, path);
  if (!engagement) return;
  if (path.filename() == STATUS_FILE_NAME) {
    handle_status_file(*shared, *engagement, path);
  } else if (is_inbox_image(path)) {
    dispatch_inbox_file(shared, *engagement, path);
  }
}

uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool newer_than(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// An edited or uploaded photo whose edited copy is newer than one of its edited variants: a
// reattach put a new edit in place and stopped (the program was killed) before it recorded the
// edit and rendered its variants, which are still those of the earlier edit. A finished reattach
// renders the variants after the copy. Variants kept from an identical earlier edit make a
// needless hand-over, which the reattach's content check ends without writing.
bool edit_may_be_stranded(const cache::manifest::PhotoRow& photo, const fs::path& edited_dir) {
  using cache::manifest::PhotoStatus;
  if (photo.status != PhotoStatus::Edited && photo.status != PhotoStatus::Uploaded) return false;
  if (!photo.edited_thumbnail_path || !photo.edited_preview_path) return false;
  const auto name = cache::manifest::photo_file_name(photo.id, ".jpg");
  if (!name) return false;  // the reattach refuses such an id
  const auto copy = file_identity(edited_dir / *name);
  const auto thumbnail = file_identity(fs::path(*photo.edited_thumbnail_path));
  const auto preview = file_identity(fs::path(*photo.edited_preview_path));
  if (!copy || !thumbnail || !preview) return false;
  return newer_than(copy->modified, thumbnail->modified) ||
         newer_than(copy->modified, preview->modified);
}

// Hands over the edited file of every photo still waiting for one ("{export stem}.jpg" in its
// engagement's folder), for notifications that were missed. The initial rescan also hands over
// the file of every photo whose last edit may have been left half applied by a killed program.
void rescan(const std::shared_ptr<WatcherShared>& shared, std::string_view reason) {
  const bool initial = reason == "initial";
  const auto start = Clock::now();
  uint64_t engagements = 0;
  uint64_t candidates = 0;
  uint64_t dispatched = 0;
  const InboxWatcherContext& c = shared->context;
  std::error_code ec;
  fs::directory_iterator it(c.inbox_root, ec);
  if (ec) {
    log::warn(LOG_TARGET,
              fmt::format("rescan({}): inbox root read failed: {}", reason, os_error_text(ec)));
    return;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (shared->stopping()) return;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const auto engagement = resolve_inbox_engagement(c, it->path());
    if (!engagement) continue;
    auto session = cache::manifest::open_session_manifest(
        c.app_data_dir, engagement->engagement_id,
        cache::manifest::SessionManifestMode<bool>::if_exists(false));
    if (!session) {
      log::debug(LOG_TARGET, fmt::format("rescan({}): manifest open failed for {}: {}", reason,
                                         engagement->engagement_id, session.error().message()));
      continue;
    }
    if (!session->is_opened()) continue;
    auto photos = session->manifest().list_by_engagement(engagement->engagement_id);
    if (!photos) {
      log::warn(LOG_TARGET, fmt::format("rescan({}): list_by_engagement failed for {}: {}", reason,
                                        engagement->engagement_id, photos.error().message()));
      continue;
    }
    ++engagements;
    for (const auto& photo : *photos) {
      if (shared->stopping()) return;
      if (!photo.export_filename) continue;
      if (photo.status != cache::manifest::PhotoStatus::ExportedForEditor &&
          !(initial && edit_may_be_stranded(photo, engagement->edited_dir)))
        continue;
      const fs::path candidate = it->path() / fmt::format("{}.jpg", *photo.export_filename);
      if (!detail::path_metadata_readable(candidate)) continue;
      ++candidates;
      if (dispatch_inbox_file(shared, *engagement, candidate)) ++dispatched;
    }
  }
  const std::string summary =
      fmt::format("rescan({}) engagements={} candidates={} dispatched={} in {}ms", reason,
                  engagements, candidates, dispatched, ms_since(start));
  if (reason == "idle") {
    log::debug(LOG_TARGET, summary);
  } else {
    log::info(LOG_TARGET, summary);
  }
}

void run_inbox_watcher_loop(const std::shared_ptr<WatcherShared>& shared,
                            detail::WatcherChannel& channel) {
  rescan(shared, "initial");
  unsigned timeouts = 0;
  std::optional<Clock::time_point> previous_event;
  for (;;) {
    if (shared->stopping()) break;
    std::optional<detail::WatcherItem> item;
    const auto received = channel.receive_for(RECEIVE_TIMEOUT, item);
    if (received == detail::WatcherChannel::Receive::Timeout) {
      if (++timeouts >= IDLE_RESCAN_TIMEOUTS) {
        rescan(shared, "idle");
        timeouts = 0;
      }
      continue;
    }
    if (received == detail::WatcherChannel::Receive::Closed) break;
    if (const auto* error = std::get_if<detail::WatcherError>(&*item)) {
      log::warn(LOG_TARGET, fmt::format("inbox watcher error: {}", error->text));
      continue;
    }
    if (std::holds_alternative<detail::QueueOverflow>(*item)) {
      log::warn(LOG_TARGET, "inbox notifications were lost (queue overflow); rescanning");
      rescan(shared, "overflow");
      continue;
    }
    const auto& event = std::get<detail::InboxEvent>(*item);
    const auto now = Clock::now();
    std::string paths;
    for (const auto& path : event.paths) paths += (paths.empty() ? "" : ",") + path_text(path);
    const uint64_t since =
        previous_event
            ? static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous_event)
                      .count())
            : 0;
    log::info(LOG_TARGET, fmt::format("inbox event {} kind={} (+{}ms since last)", paths,
                                      detail::inbox_event_kind_name(event.kind), since));
    for (const auto& path : event.paths) route_path(shared, path);
    previous_event = now;
  }
  log::info(LOG_TARGET, "global inbox watcher loop exiting");
}

// A running watcher as the slot holds it. Stopping (also on destruction): set the stop flag, join
// the loop thread, end the stability waits, release the file-system watcher. Jobs already on the
// data-parallel pool are not waited for.
// Thread-safe.
class InboxWatcher final : public lib::InboxWatcherHandle {
 public:
  InboxWatcher(std::shared_ptr<WatcherShared> shared,
               std::unique_ptr<detail::InotifyWatcher> fs_watcher, std::thread loop)
      : shared_(std::move(shared)), fs_watcher_(std::move(fs_watcher)), loop_(std::move(loop)) {}
  ~InboxWatcher() override { stop(); }
  InboxWatcher(const InboxWatcher&) = delete;
  InboxWatcher& operator=(const InboxWatcher&) = delete;

  void stop() override {
    std::call_once(stopped_, [this] {
      shared_->stop->store(true);
      if (loop_.joinable()) loop_.join();
      shared_->settle.shutdown();
      fs_watcher_.reset();
    });
  }

 private:
  std::shared_ptr<WatcherShared> shared_;
  std::unique_ptr<detail::InotifyWatcher> fs_watcher_;
  std::thread loop_;
  std::once_flag stopped_;
};

lib::CommandError path_resolve_error(std::string text) {
  return lib::command_error_from_imaging_error(
      ImagingError::make(ImagingErrorKind::PathResolve, std::move(text)));
}

}  // namespace

std::optional<InboxEngagement> resolve_inbox_engagement(const InboxWatcherContext& context,
                                                        const fs::path& path) {
  if (!commands::ipc_path::is_path_under(path, context.inbox_root)) return std::nullopt;
  const fs::path relative = path.lexically_relative(context.inbox_root);
  if (relative.empty() || relative == ".") return std::nullopt;
  const std::string first = relative.begin()->string();
  if (!cache::manifest::is_valid_engagement_id(first)) return std::nullopt;
  fs::path edited_dir = context.app_data_dir / "edited" / first;
  std::error_code ec;
  fs::create_directories(edited_dir, ec);
  if (ec) return std::nullopt;
  return InboxEngagement{first, std::move(edited_dir)};
}

std::expected<void, lib::CommandError> start_inbox_watcher(const lib::CommandContext& context,
                                                           std::string_view inbox_root_text) {
  auto root = commands::configured_roots::ensure_path_under_configured_root(
      context, commands::configured_roots::ConfiguredRootKind::EditorInbox, inbox_root_text);
  if (!root) return std::unexpected(root.error());
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(path_resolve_error("app data dir"));
  const fs::path thumbnails = media::thumbnails_dir(*app_data);
  const fs::path previews = media::previews_dir(*app_data);
  for (const fs::path& dir : {thumbnails, previews}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(lib::command_error_from_imaging_error(ImagingError::file_io(ec)));
  }

  auto channel = std::make_shared<detail::WatcherChannel>();
  auto fs_watcher = detail::InotifyWatcher::create(channel);
  if (!fs_watcher)
    return std::unexpected(
        path_resolve_error("creating the inbox watcher failed: " + fs_watcher.error()));
  if (auto watched = (*fs_watcher)->watch_recursive(*root); !watched) {
    return std::unexpected(
        path_resolve_error("watching the inbox folder failed: " + watched.error()));
  }
  auto shared = std::make_shared<WatcherShared>(
      InboxWatcherContext{context.shared_events(), *root, *app_data, thumbnails, previews});
  // Any failure from here on stops what was started: the stop flag ends the settle queue and the
  // loop, and dropping the file-system watcher joins its reader.
  const auto abandon = [&](std::string what) {
    shared->stop->store(true);
    shared->settle.shutdown();
    return std::unexpected(path_resolve_error(fmt::format("watcher thread spawn: {}", what)));
  };
  if (auto started = shared->settle.start(); !started) return abandon(started.error());
  if (auto started = (*fs_watcher)->start(); !started) return abandon(started.error());
  std::thread loop;
  try {
    loop = std::thread([shared, channel] {
      pthread_setname_np(pthread_self(), "bridge-inbox");
      try {
        run_inbox_watcher_loop(shared, *channel);
      } catch (const std::exception& e) {
        log::warn(LOG_TARGET, fmt::format("inbox watcher loop ended abnormally: {}", e.what()));
      }
    });
  } catch (const std::system_error& e) {
    return abandon(e.what());
  }

  std::unique_ptr<lib::InboxWatcherHandle> previous = context.app_state().inbox_watcher().replace(
      std::make_unique<InboxWatcher>(shared, std::move(*fs_watcher), std::move(loop)));
  if (previous) previous->stop();
  log::info(LOG_TARGET, fmt::format("global inbox watcher started at {}", path_text(*root)));
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
