// One bucket of a cull: the photos of one student. Every photo's preview is decoded, scored and
// hashed in one task on the data-parallel pool and released at once; a photo whose scoring fails
// goes to review instead of failing the run. The photos are ranked by score, the ranking and burst
// steps run, the pick sorts them into kept, rejected and review, and all verdicts, scores, face
// signals and burst indexes of the bucket are written in one manifest transaction.
//
// Log target "imaging::culling". score_bucket and write_bucket_verdicts run on the cull run's
// thread and use the data-parallel pool inside; the signal function is called from its workers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/manifest/buckets.h"
#include "cache/manifest/photo_record.h"
#include "imaging/culling/face_stack.h"
#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/policy/burst_clustering.h"
#include "imaging/culling/policy/pick_policy.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "imaging/error.h"

namespace lumivar::cache::manifest {
class Manifest;
}

namespace lumivar::imaging::culling {

// The per-photo operation of a cull: the photo, its decoded preview (null when it could not be
// decoded) and the profile give the photo's score and best-face signals. It is called from
// several workers of the data-parallel pool at once and must be thread-safe.
using SignalFn = std::function<std::expected<FaceStackResult, ImagingError>(
    const cache::manifest::PhotoRow& photo, const ml::DecodedImage* preview,
    const scoring_profile::TomlProfileFile& profile)>;

// One photo's scoring result. Intentionally copyable value.
struct ScoredPhoto {
  std::optional<double> cull_score;  // the face score when finite
  std::string photo_id;
  std::optional<std::string> face_signals_json;  // present iff best_signals is
  std::optional<FaceSignals> best_signals;
  std::optional<ml::EyeOpenness> best_eyes;
  bool signals_usable = false;
};

// What score_bucket hands back to the run. Intentionally copyable value.
struct BucketResult {
  std::vector<ScoredPhoto> scored;  // in bucket order
  policy::PickResult pick;
  // One entry per photo of the bucket, in bucket order: the burst index when the photo's burst
  // has two or more members, none otherwise (also for every photo when no bursts were formed),
  // so that writing it replaces whatever an earlier cull stored.
  std::vector<cache::manifest::BurstIndexUpdate> burst_indexes;
  policy::BucketCoverageReport coverage;
  uint64_t failed = 0;  // photos whose scoring failed
};

// What the work on one photo leaves once its preview is released: the scored photo or its
// scoring error, and the burst hash of the preview. Intentionally copyable value.
struct PhotoOutcome {
  std::expected<ScoredPhoto, ImagingError> scored;
  // None without a decoded preview, or when the profile switches burst diversity off.
  std::optional<policy::BurstHash> burst_hash;
};

// The work on one photo once its preview is decoded (null when it could not be), run on the
// data-parallel pool: scores the photo with the signal function and takes the preview's burst
// hash, so that the preview can be released afterwards.
PhotoOutcome score_decoded_photo(const cache::manifest::PhotoRow& photo,
                                 const ml::DecodedImage* preview, const SignalFn& signal_fn,
                                 const scoring_profile::TomlProfileFile& profile);

// Scores and picks one bucket (photos in listing order): decode_cull_preview and
// score_decoded_photo for every photo in one task on the data-parallel pool, then finish_bucket.
// Never fails.
BucketResult score_bucket(std::span<const cache::manifest::PhotoRow> photos,
                          const SignalFn& signal_fn,
                          const scoring_profile::TomlProfileFile& profile);

// The rest of a bucket once its photos are scored (`outcomes` parallel to `photos`): collects
// the scores, ranks them, runs the ranking and burst steps and the pick, and reports coverage.
// Never fails.
BucketResult finish_bucket(std::span<const cache::manifest::PhotoRow> photos,
                           std::vector<PhotoOutcome> outcomes,
                           const scoring_profile::TomlProfileFile& profile);

// The photo's decoded preview, or none (after a warning) when it cannot be opened or decoded.
std::optional<ml::DecodedImage> decode_cull_preview(const cache::manifest::PhotoRow& photo);

// The signal function's result for one photo as a ScoredPhoto; its error unchanged.
std::expected<ScoredPhoto, ImagingError> score_photo(
    const cache::manifest::PhotoRow& photo, const ml::DecodedImage* preview,
    const SignalFn& signal_fn, const scoring_profile::TomlProfileFile& profile);

// The scored photos in photo order; a failed photo (logged at Warn) keeps only its id and has
// unusable signals, which sends it to review.
struct CollectedScores {
  std::vector<ScoredPhoto> scored;
  uint64_t failed = 0;
};
CollectedScores collect_scored_photos(std::vector<std::expected<ScoredPhoto, ImagingError>> results,
                                      std::span<const cache::manifest::PhotoRow> photos);

// Logs at Error every burst that holds more than one of `kept_ids`; changes nothing.
void check_one_keeper_per_burst(std::span<const std::string> kept_ids,
                                std::span<const cache::manifest::BurstIndexUpdate> burst_indexes);

// Photos of a bucket written with each verdict.
struct BucketVerdictCounts {
  uint64_t kept = 0;
  uint64_t rejected = 0;
  uint64_t undecided = 0;
};

// Writes every scored photo's verdict (kept 5, rejected -1, else undecided with no rating), score
// and face signals, then the burst indexes, in one transaction.
// Errors: Manifest (PhotoNotFound for a photo that no longer exists, Sqlite); nothing of the
// bucket is written then.
std::expected<BucketVerdictCounts, ImagingError> write_bucket_verdicts(
    std::span<const ScoredPhoto> scored, const policy::PickResult& pick,
    std::span<const cache::manifest::BurstIndexUpdate> burst_indexes,
    cache::manifest::Manifest& manifest);

}  // namespace lumivar::imaging::culling
