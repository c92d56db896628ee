// AppState: the one program-wide coordination state of the windowed program. It holds which
// engagement has a running cull job, which engagements were asked to stop, the permits that
// bound gallery uploads and the ranking model, the running inbox watcher of the edit bridge and
// the paths the user granted since start. Nothing in it is stored on disk; it lives from start
// to exit and is shared by reference with every command, task and worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumivar::lib {

// The running-job registry: engagement id -> job token.
// Thread-safe.
class JobRegistry {
 public:
  std::mutex mutex;
  std::unordered_map<std::string, uint64_t> jobs;  // guarded by mutex
};

// Registration of one running job. Releasing it (destruction) removes the engagement from the
// registry only while the registry still holds this guard's token, so a newer job registered
// after `forget_job` keeps its entry. Move-only.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class JobGuard {
 public:
  JobGuard(std::string engagement_id, std::shared_ptr<JobRegistry> registry, uint64_t token);
  ~JobGuard();
  JobGuard(JobGuard&& other) noexcept = default;
  JobGuard& operator=(JobGuard&& other) noexcept;
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;

  const std::string& engagement_id() const { return engagement_id_; }
  uint64_t token() const { return token_; }

 private:
  void release();

  std::string engagement_id_;
  // Shared with AppState and every other guard: the registry outlives the last guard.
  std::shared_ptr<JobRegistry> registry_;
  uint64_t token_ = 0;
};

// A counting semaphore shared by the state and the users that hold its permits.
using PermitSemaphore = std::counting_semaphore<>;

// One permit of a PermitSemaphore, returned on destruction. Move-only.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(std::shared_ptr<PermitSemaphore> semaphore);
  ~SemaphorePermit();
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;

 private:
  std::shared_ptr<PermitSemaphore> semaphore_;
};

// The running inbox watcher of the edit bridge, as the slot of AppState keeps it. The edit
// bridge supplies the implementation.
class InboxWatcherHandle {
 public:
  virtual ~InboxWatcherHandle() = default;
  // Stops the watcher and waits for it to end; called on a blocking-pool thread.
  virtual void stop() = 0;
};

// The slot of the running inbox watcher.
// Thread-safe.
class InboxWatcherSlot {
 public:
  // Puts `handle` into the slot and gives back the watcher it held before, if any.
  std::unique_ptr<InboxWatcherHandle> replace(std::unique_ptr<InboxWatcherHandle> handle);
  // Takes the watcher out; the slot is empty afterwards.
  std::unique_ptr<InboxWatcherHandle> take();
  bool is_occupied() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<InboxWatcherHandle> handle_;  // guarded by mutex_
};

// The paths the user picked in a dialog or dropped on the window since start: canonical paths,
// oldest first, each at most once, at most MAX_GRANTED_PATHS.
// Thread-safe.
class GrantedPaths {
 public:
  static constexpr size_t MAX_GRANTED_PATHS = 256;

  // Appends `canonical` unless an equal path (component by component) is present; when the list
  // is full, the oldest entry goes first.
  void add(const std::filesystem::path& canonical);
  std::vector<std::filesystem::path> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;  // guarded by mutex_
};

// The cull runs of each engagement. Every run has a stop token of its own, so that a run stopped
// for good (by a cull reset) stays stopped whatever later clears the engagement's shared cancel
// flag; and every engagement has one lock under which a run checks its token, culls and stores
// its outcome, and a reset clears the cull results, so that no two of them work on one
// engagement's cull results at once.
// Thread-safe.
class CullRuns {
 public:
  // A new run of the engagement: its token, unset; set by stop_runs only.
  std::shared_ptr<const std::atomic<bool>> start_run(std::string_view engagement_id);
  // Sets the token of every run of the engagement started so far that still holds it.
  void stop_runs(std::string_view engagement_id);
  // The engagement's cull-results lock, created on first use; shared with its holders.
  std::shared_ptr<std::mutex> results_lock(std::string_view engagement_id);

 private:
  std::mutex mutex_;
  // Tokens of the runs not yet stopped; a run that has ended leaves an expired entry behind.
  std::unordered_map<std::string, std::vector<std::weak_ptr<std::atomic<bool>>>> runs_;  // guarded
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;                 // guarded
};

// Thread-safe.
class AppState {
 public:
  static constexpr std::ptrdiff_t UPLOAD_PERMITS = 4;
  static constexpr std::ptrdiff_t VLM_PERMITS = 1;

  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Registers a job for `engagement_id`; empty when the engagement already has one. Tokens
  // start at 1 and are never reused by this state.
  std::optional<JobGuard> try_begin_job(std::string_view engagement_id);
  bool is_job_running(std::string_view engagement_id) const;
  // Removes the engagement's job whatever its token.
  void forget_job(std::string_view engagement_id);

  // The key's stop-request flag, created false on first use. Shared: callers keep it and read or
  // write it without further locking.
  std::shared_ptr<std::atomic<bool>> cancel_flag(std::string_view key);
  void clear_cancel_flag(std::string_view key);

  // A permit of the ranking-model semaphore. Blocks the calling thread (never call it from a
  // thread that others wait on): empty at once when the key's flag is set, otherwise waits for
  // a permit, checking the flag at least every 200 ms, and gives up (empty) when it is set.
  std::optional<SemaphorePermit> acquire_vlm_residence_permit(std::string_view key);

  // Bounds the gallery uploads of the whole process; each upload holds one permit.
  const std::shared_ptr<PermitSemaphore>& upload_permits() const { return upload_permits_; }

  CullRuns& cull_runs() { return cull_runs_; }

  InboxWatcherSlot& inbox_watcher() { return inbox_watcher_; }
  GrantedPaths& granted_paths() { return granted_paths_; }
  const GrantedPaths& granted_paths() const { return granted_paths_; }

 private:
  // Declared in the reverse of their release order (members are destroyed last to first): the
  // cancel flags go first, then the inbox watcher, the cull runs, the job registry, the upload
  // and ranking-model permits, and the granted paths last.
  GrantedPaths granted_paths_;
  std::atomic<uint64_t> next_job_token_{1};
  // Shared with the uploads and the culling work that hold permits.
  std::shared_ptr<PermitSemaphore> vlm_permits_;
  std::shared_ptr<PermitSemaphore> upload_permits_;
  // Shared with every JobGuard.
  std::shared_ptr<JobRegistry> running_jobs_;
  CullRuns cull_runs_;
  InboxWatcherSlot inbox_watcher_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags_;  // guarded
  mutable std::mutex cancel_flags_mutex_;
};

}  // namespace lumivar::lib
