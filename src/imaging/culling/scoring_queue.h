// The per-photo work of a cull's buckets (decode the preview, score it, take its burst hash,
// release it) on the data-parallel pool, in bucket order, with one photo per task taken by
// whichever worker is free. Only the compact outcome of each photo outlives its task, so memory
// holds a bounded number of decoded previews whatever the size of a bucket.
//
// A bucket's photos are scored only once the bucket is released, and it is released only while
// the engagement's cancel flag is clear: the run's check before a bucket. The first bucket is
// released by the run; each later one by whoever finishes the last photo of the bucket before
// it, so that the workers go on with the next bucket while the run picks and writes the last
// one. A cancellation that comes while a bucket's photos are scored therefore leaves that bucket
// to be finished and the next one unscored. While the last photos of a bucket are under way,
// idle workers decode previews of the next bucket ahead, up to two per worker.
//
// Thread-safe: the workers and the caller share the queue through its own synchronisation;
// release_bucket and take_bucket are meant for one thread (the run's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "imaging/culling/bucket.h"
#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling {

class PhotoScoringQueue {
 public:
  // `buckets` are the photo lists in the order the run takes them. The photo rows, `signal_fn`,
  // `profile` and `cancel` (the engagement's cancel flag) must outlive the queue. No work starts
  // before the first release_bucket.
  PhotoScoringQueue(std::vector<std::span<const cache::manifest::PhotoRow>> buckets,
                    const SignalFn& signal_fn, const scoring_profile::TomlProfileFile& profile,
                    const std::atomic<bool>& cancel);
  // Stops handing out photos and waits for the photos under way.
  ~PhotoScoringQueue();
  PhotoScoringQueue(const PhotoScoringQueue&) = delete;
  PhotoScoringQueue& operator=(const PhotoScoringQueue&) = delete;

  // Whether bucket `index` may be scored: true when it was released already, or when the
  // cancel flag is clear now and it is released by this call; false when the flag stops it.
  // The first release puts the pool's workers to the photos. Requires: the buckets before
  // `index` were released.
  bool release_bucket(size_t index);

  // The outcomes of bucket `index`, in photo order, once every photo of it is done. While it
  // waits, the calling thread works on photos of that bucket itself (never on a later bucket's,
  // so a slow photo further on cannot hold back the bucket's pick and write). When an exception escaped the per-photo
  // work before the bucket was done, no more photos are taken and it is rethrown here.
  // Requires: release_bucket(index) gave true, and the bucket is taken once.
  std::vector<PhotoOutcome> take_bucket(size_t index);

 private:
  enum class Job { None, Decode, DecodeAndScore, Score };
  struct Claim {
    Job job = Job::None;
    size_t photo = 0;
  };

  // The next job for a participant, claimed under `mutex_`; Job::None when nothing can be done
  // now. With `only_bucket`, only a job on a photo of that bucket.
  Claim claim_locked(std::optional<size_t> only_bucket = std::nullopt);
  // Whether no job will ever be claimable again. Requires `mutex_`.
  bool is_drained_locked() const;
  // Runs a claimed job without the lock; takes it for the bookkeeping.
  void run_claim(const Claim& claim);
  void keep_failure(std::exception_ptr failure);
  // Releases the next bucket unless the cancel flag is set. Requires `mutex_`.
  void release_next_locked();
  void run_worker();

  // const after construction
  std::vector<std::span<const cache::manifest::PhotoRow>> buckets_;
  std::vector<size_t> bucket_start_;  // index of each bucket's first photo in the run's order
  std::vector<uint32_t> bucket_of_;   // bucket of every photo in the run's order
  const SignalFn& signal_fn_;
  const scoring_profile::TomlProfileFile& profile_;
  const std::atomic<bool>& cancel_;

  std::mutex mutex_;
  std::condition_variable changed_;  // any change that may let a participant go on
  size_t released_ = 0;              // guarded by mutex_: buckets below this may be scored
  size_t next_photo_ = 0;            // guarded by mutex_: the first photo nobody has taken
  size_t decoding_ahead_ = 0;        // guarded by mutex_: previews being decoded ahead
  size_t ahead_limit_ = 1;           // guarded by mutex_: previews decoded ahead, at most
  // guarded by mutex_: photos decoded ahead and not yet taken, by position in the run's order.
  // Decodes end in any order, so a later bucket's photo may be parked before an earlier one's;
  // the first in order is always the one whose bucket is released first.
  std::set<size_t> parked_;
  // guarded by mutex_: the previews of the parked photos (none where decoding failed)
  std::vector<std::optional<ml::DecodedImage>> parked_previews_;
  std::vector<size_t> remaining_;  // guarded by mutex_: photos of each bucket not yet done
  bool stopping_ = false;          // guarded by mutex_
  std::exception_ptr failure_;     // guarded by mutex_: the first exception of a photo's work
  // Each slot is written by the thread that scored its photo before it counts the photo done,
  // and read by take_bucket after the bucket's count reached zero (both under mutex_).
  std::vector<PhotoOutcome> outcomes_;

  struct Workers;
  std::unique_ptr<Workers> workers_;  // the pool tasks; present once started
};

}  // namespace lumivar::imaging::culling
