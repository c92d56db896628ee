/*
 * Implements the coordination objects that AppState hands out. Job guards and permits share the
 * job registry and the semaphores through shared_ptr, so they remain usable whatever the order of
 * destruction. Every map and list is read and changed only under the mutex beside it. A cancel
 * flag is created on its first request and then shared, and the ranking-model permit wait polls
 * that flag so a stop request ends the wait.
 */
#include "lib/app_state.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace lumivar::lib {
namespace {

// How often a waiter for the ranking-model permit looks at its stop flag.
constexpr std::chrono::milliseconds VLM_PERMIT_POLL{200};

// Equal only if every path element matches: no normalization is done, so callers compare canonical
// paths.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

JobGuard::JobGuard(std::string engagement_id, std::shared_ptr<JobRegistry> registry, uint64_t token)
    : engagement_id_(std::move(engagement_id)), registry_(std::move(registry)), token_(token) {}

JobGuard::~JobGuard() { release(); }

// Drops this guard's own registration before taking over the other's.
JobGuard& JobGuard::operator=(JobGuard&& other) noexcept {
  if (this != &other) {
    release();
    engagement_id_ = std::move(other.engagement_id_);
    registry_ = std::move(other.registry_);
    token_ = other.token_;
  }
  return *this;
}

void JobGuard::release() {
  // A moved-from guard has a null registry_, because moving a shared_ptr empties the source, so
  // its release does nothing.
  if (!registry_) return;
  {
    std::scoped_lock lock(registry_->mutex);
    auto it = registry_->jobs.find(engagement_id_);
    // With job A as token 3, forget_job, then job B as token 4, destroying A's guard finds 4 and
    // leaves B's entry alone.
    if (it != registry_->jobs.end() && it->second == token_) registry_->jobs.erase(it);
  }
  registry_.reset();
}

SemaphorePermit::SemaphorePermit(std::shared_ptr<PermitSemaphore> semaphore)
    : semaphore_(std::move(semaphore)) {}

SemaphorePermit::~SemaphorePermit() {
  if (semaphore_) semaphore_->release();
}

// Returns the permit this object held before taking over the other's; a moved-from permit has no
// semaphore and returns nothing.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    if (semaphore_) semaphore_->release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

std::unique_ptr<InboxWatcherHandle> InboxWatcherSlot::replace(std::unique_ptr<InboxWatcherHandle> handle) {
  std::scoped_lock lock(mutex_);
  // The swap puts the new handle in the slot and leaves the old one in the variable that is
  // returned.
  std::swap(handle_, handle);
  return handle;
}

std::unique_ptr<InboxWatcherHandle> InboxWatcherSlot::take() {
  std::scoped_lock lock(mutex_);
  return std::move(handle_);
}

bool InboxWatcherSlot::is_occupied() const {
  std::scoped_lock lock(mutex_);
  return handle_ != nullptr;
}

void GrantedPaths::add(const std::filesystem::path& canonical) {
  std::scoped_lock lock(mutex_);
  for (const auto& existing : paths_) {
    if (same_components(existing, canonical)) return;
  }
  // At 256 entries, adding a new path removes the oldest, so the size stays 256. A duplicate keeps
  // its original place.
  if (paths_.size() >= MAX_GRANTED_PATHS) paths_.erase(paths_.begin());
  paths_.push_back(canonical);
}

std::vector<std::filesystem::path> GrantedPaths::snapshot() const {
  std::scoped_lock lock(mutex_);
  return paths_;
}

std::shared_ptr<const std::atomic<bool>> CullRuns::start_run(std::string_view engagement_id) {
  auto token = std::make_shared<std::atomic<bool>>(false);
  std::scoped_lock lock(mutex_);
  auto& live = runs_[std::string(engagement_id)];
  // Expired entries of this engagement are pruned only here, when a new run starts.
  std::erase_if(live, [](const std::weak_ptr<std::atomic<bool>>& run) { return run.expired(); });
  live.push_back(token);
  return token;
}

void CullRuns::stop_runs(std::string_view engagement_id) {
  std::scoped_lock lock(mutex_);
  auto it = runs_.find(std::string(engagement_id));
  if (it == runs_.end()) return;
  for (const auto& run : it->second) {
    if (auto token = run.lock()) token->store(true);
  }
  // Erasing the list means a run started after this gets a fresh, unset token.
  runs_.erase(it);
}

std::shared_ptr<std::mutex> CullRuns::results_lock(std::string_view engagement_id) {
  std::scoped_lock lock(mutex_);
  auto [it, inserted] = locks_.try_emplace(std::string(engagement_id));
  // A lock is created on first use and never removed, so every holder of one engagement shares the
  // same mutex.
  if (inserted) it->second = std::make_shared<std::mutex>();
  return it->second;
}

AppState::AppState()
    : vlm_permits_(std::make_shared<PermitSemaphore>(VLM_PERMITS)),
      upload_permits_(std::make_shared<PermitSemaphore>(UPLOAD_PERMITS)),
      running_jobs_(std::make_shared<JobRegistry>()) {}

std::optional<JobGuard> AppState::try_begin_job(std::string_view engagement_id) {
  std::scoped_lock lock(running_jobs_->mutex);
  std::string key(engagement_id);
  if (running_jobs_->jobs.contains(key)) return std::nullopt;
  // fetch_add returns the old value, so the first job gets token 1. The contains check and the
  // insertion happen under one lock, so two callers cannot both register one engagement.
  const uint64_t token = next_job_token_.fetch_add(1);
  running_jobs_->jobs.emplace(key, token);
  return JobGuard(std::move(key), running_jobs_, token);
}

bool AppState::is_job_running(std::string_view engagement_id) const {
  std::scoped_lock lock(running_jobs_->mutex);
  return running_jobs_->jobs.contains(std::string(engagement_id));
}

void AppState::forget_job(std::string_view engagement_id) {
  std::scoped_lock lock(running_jobs_->mutex);
  running_jobs_->jobs.erase(std::string(engagement_id));
}

std::shared_ptr<std::atomic<bool>> AppState::cancel_flag(std::string_view key) {
  std::scoped_lock lock(cancel_flags_mutex_);
  auto [it, inserted] = cancel_flags_.try_emplace(std::string(key));
  if (inserted) it->second = std::make_shared<std::atomic<bool>>(false);
  return it->second;
}

// Creates the flag if it is absent, so clearing an unknown key leaves a false flag behind.
void AppState::clear_cancel_flag(std::string_view key) { cancel_flag(key)->store(false); }

std::optional<SemaphorePermit> AppState::acquire_vlm_residence_permit(std::string_view key) {
  const auto flag = cancel_flag(key);
  if (flag->load()) return std::nullopt;
  // Fast path: a permit that is free right away is taken without waiting.
  if (vlm_permits_->try_acquire()) return SemaphorePermit(vlm_permits_);
  for (;;) {
    // After each wait the stop request wins, even over a permit that came free meanwhile.
    const bool acquired = vlm_permits_->try_acquire_for(VLM_PERMIT_POLL);
    if (flag->load()) {
      // The permit won during the wait goes back to the semaphore so that another waiter can take
      // it.
      if (acquired) vlm_permits_->release();
      return std::nullopt;
    }
    if (acquired) return SemaphorePermit(vlm_permits_);
  }
}

}  // namespace lumivar::lib
