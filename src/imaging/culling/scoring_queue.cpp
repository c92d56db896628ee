#include "imaging/culling/scoring_queue.h"

#include <algorithm>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace lumivar::imaging::culling {

struct PhotoScoringQueue::Workers {
  tbb::task_group group;
};

PhotoScoringQueue::PhotoScoringQueue(
    std::vector<std::span<const cache::manifest::PhotoRow>> buckets, const SignalFn& signal_fn,
    const scoring_profile::TomlProfileFile& profile, const std::atomic<bool>& cancel)
    : buckets_(std::move(buckets)), signal_fn_(signal_fn), profile_(profile), cancel_(cancel) {
  bucket_start_.reserve(buckets_.size());
  remaining_.reserve(buckets_.size());
  for (size_t b = 0; b < buckets_.size(); ++b) {
    bucket_start_.push_back(bucket_of_.size());
    bucket_of_.insert(bucket_of_.end(), buckets_[b].size(), static_cast<uint32_t>(b));
    remaining_.push_back(buckets_[b].size());
  }
  outcomes_.resize(bucket_of_.size());
  parked_previews_.resize(bucket_of_.size());
}

PhotoScoringQueue::~PhotoScoringQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The tasks keep their exceptions for take_bucket, so waiting does not throw.
  if (workers_) workers_->group.wait();
}

bool PhotoScoringQueue::release_bucket(size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (released_ > index) return true;
    release_next_locked();
    if (released_ <= index) return false;
    if (!workers_) {
      // The calling thread works on photos while it waits for a bucket, so one task per other
      // worker of the pool keeps every processor busy. Each participant may hold two previews
      // decoded ahead: enough to bridge the wait for a bucket's last photos.
      workers_ = std::make_unique<Workers>();
      const int others = std::max(tbb::this_task_arena::max_concurrency() - 1, 0);
      const size_t tasks = std::min(static_cast<size_t>(others), outcomes_.size());
      ahead_limit_ = 2 * (tasks + 1);
      for (size_t t = 0; t < tasks; ++t) workers_->group.run([this] { run_worker(); });
      return true;
    }
  }
  changed_.notify_all();
  return true;
}

void PhotoScoringQueue::release_next_locked() {
  if (released_ < buckets_.size() && !cancel_.load()) ++released_;
}

PhotoScoringQueue::Claim PhotoScoringQueue::claim_locked(std::optional<size_t> only_bucket) {
  if (stopping_) return {};
  const auto allowed = [&](size_t bucket) { return !only_bucket || bucket == *only_bucket; };
  // Previews decoded ahead go first, so that their memory is freed soonest.
  if (!parked_.empty() && bucket_of_[*parked_.begin()] < released_ &&
      allowed(bucket_of_[*parked_.begin()])) {
    const size_t photo = *parked_.begin();
    parked_.erase(parked_.begin());
    return {Job::Score, photo};
  }
  if (next_photo_ == outcomes_.size()) return {};
  const uint32_t bucket = bucket_of_[next_photo_];
  if (!allowed(bucket)) return {};
  if (bucket < released_) return {Job::DecodeAndScore, next_photo_++};
  if (bucket == released_ && parked_.size() + decoding_ahead_ < ahead_limit_) {
    ++decoding_ahead_;
    return {Job::Decode, next_photo_++};
  }
  return {};
}

bool PhotoScoringQueue::is_drained_locked() const {
  return stopping_ || (next_photo_ == outcomes_.size() && parked_.empty() && decoding_ahead_ == 0);
}

void PhotoScoringQueue::run_claim(const Claim& claim) {
  const uint32_t bucket = bucket_of_[claim.photo];
  const cache::manifest::PhotoRow& photo = buckets_[bucket][claim.photo - bucket_start_[bucket]];
  if (claim.job == Job::Decode) {
    std::optional<ml::DecodedImage> preview = decode_cull_preview(photo);
    {
      std::lock_guard lock(mutex_);
      parked_previews_[claim.photo] = std::move(preview);
      parked_.insert(claim.photo);
      --decoding_ahead_;
    }
    changed_.notify_all();
    return;
  }
  std::optional<ml::DecodedImage> preview;
  if (claim.job == Job::Score) {
    {
      std::lock_guard lock(mutex_);
      preview = std::move(parked_previews_[claim.photo]);
      parked_previews_[claim.photo].reset();
    }
    // A slot for decoding ahead is free again.
    changed_.notify_all();
  } else {
    preview = decode_cull_preview(photo);
  }
  PhotoOutcome outcome =
      score_decoded_photo(photo, preview ? &*preview : nullptr, signal_fn_, profile_);
  preview.reset();
  bool bucket_done = false;
  {
    std::lock_guard lock(mutex_);
    outcomes_[claim.photo] = std::move(outcome);
    bucket_done = --remaining_[bucket] == 0;
    // The last photo of the latest released bucket releases the next one; buckets finish in
    // order because none is scored before the one before it is done.
    if (bucket_done && released_ == bucket + 1) release_next_locked();
  }
  if (bucket_done) changed_.notify_all();
}

void PhotoScoringQueue::keep_failure(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
    stopping_ = true;
  }
  changed_.notify_all();
}

void PhotoScoringQueue::run_worker() {
  try {
    std::unique_lock lock(mutex_);
    while (true) {
      const Claim claim = claim_locked();
      if (claim.job == Job::None) {
        if (is_drained_locked()) return;
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      run_claim(claim);
      lock.lock();
    }
  } catch (...) {
    keep_failure(std::current_exception());
  }
}

std::vector<PhotoOutcome> PhotoScoringQueue::take_bucket(size_t index) {
  std::unique_lock lock(mutex_);
  while (remaining_[index] != 0 && !failure_) {
    const Claim claim = claim_locked(index);
    if (claim.job == Job::None) {
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    try {
      run_claim(claim);
    } catch (...) {
      keep_failure(std::current_exception());
    }
    lock.lock();
  }
  // A failure of a later bucket's photo surfaces when that bucket is taken.
  if (remaining_[index] != 0) {
    const std::exception_ptr failure = failure_;
    lock.unlock();
    std::rethrow_exception(failure);
  }
  const auto first = outcomes_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[index]);
  const auto last = first + static_cast<std::ptrdiff_t>(buckets_[index].size());
  return std::vector<PhotoOutcome>(std::make_move_iterator(first), std::make_move_iterator(last));
}

}  // namespace lumivar::imaging::culling
