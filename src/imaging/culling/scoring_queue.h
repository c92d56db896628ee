// The per-photo work of a cull's buckets (decode the preview, score it, take its burst hash,
// release it) on the data-parallel pool, in bucket order, with one photo per task taken by
// whichever worker is free. A bucket's photos are scored only once the run has released the
// bucket (after its cancel check), but while the run waits for a bucket's last photos and then
// picks and writes it, idle workers already decode the next bucket's previews, up to two per
// worker. Only the compact outcome of each photo outlives its task, so memory holds a bounded
// number of decoded previews whatever the size of a bucket.
//
// Thread-safe: the workers and the caller share the queue through its own synchronisation;
// release_next_bucket and take_bucket are meant for one thread (the run's).
#pragma once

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
  // `buckets` are the photo lists in the order the run takes them. The photo rows, `signal_fn`
  // and `profile` must outlive the queue. No work starts before the first release_next_bucket.
  PhotoScoringQueue(std::vector<std::span<const cache::manifest::PhotoRow>> buckets,
                    const SignalFn& signal_fn, const scoring_profile::TomlProfileFile& profile);
  // Stops handing out photos and waits for the photos under way.
  ~PhotoScoringQueue();
  PhotoScoringQueue(const PhotoScoringQueue&) = delete;
  PhotoScoringQueue& operator=(const PhotoScoringQueue&) = delete;

  // Lets the photos of the next bucket in order be scored. The first call puts the pool's
  // workers to the photos.
  void release_next_bucket();

  // The outcomes of bucket `index`, in photo order, once every photo of it is done. While it
  // waits, the calling thread works on photos itself. Rethrows an exception that escaped the
  // per-photo work. Requires: bucket `index` was released and is taken once.
  std::vector<PhotoOutcome> take_bucket(size_t index);

 private:
  enum class Job { None, Decode, DecodeAndScore, Score };
  struct Claim {
    Job job = Job::None;
    size_t photo = 0;
  };

  // The next job for a participant, claimed under `mutex_`; Job::None when nothing can be done
  // now.
  Claim claim_locked();
  // Whether no job will ever be claimable again. Requires `mutex_`.
  bool is_drained_locked() const;
  // Runs a claimed job without the lock; takes it for the bookkeeping.
  void run_claim(const Claim& claim);
  void keep_failure(std::exception_ptr failure);
  void run_worker();

  // const after construction
  std::vector<std::span<const cache::manifest::PhotoRow>> buckets_;
  std::vector<size_t> bucket_start_;  // index of each bucket's first photo in the run's order
  std::vector<uint32_t> bucket_of_;   // bucket of every photo in the run's order
  const SignalFn& signal_fn_;
  const scoring_profile::TomlProfileFile& profile_;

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
