/*
 * Turns one bucket's photo rows into verdicts. score_bucket decodes, scores and hashes every photo
 * in parallel, with each task writing only its own slot of a presized outcome vector.
 * finish_bucket then merges the outcomes, ranks them by score, runs the rerank and burst steps and
 * applies the pick policy. A photo whose scoring failed survives as an id-only entry with the
 * lowest possible score. write_bucket_verdicts maps the pick's kept and rejected lists to
 * decisions and ratings and hands the rows and burst indexes to the manifest in one call, while
 * check_one_keeper_per_burst only logs.
 */
#include "imaging/culling/bucket.h"

#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include "cache/manifest/manifest.h"
#include "imaging/culling/bucket_steps.h"
#include "imaging/timing/timing.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling {

namespace {

constexpr std::string_view LOG_TARGET = "imaging::culling";

using cache::manifest::BucketCullResult;
using cache::manifest::BurstIndexUpdate;
using cache::manifest::CullDecision;
using cache::manifest::PhotoRow;

// The first photo's id labels the bucket's timing records, and "-" stands in for an empty bucket.
std::string timing_detail(std::span<const PhotoRow> photos) {
  return photos.empty() ? std::string("-") : photos.front().id;
}

// Renders the optional reason as Some("…") or None for the coverage debug line.
std::string coverage_reason_text(const std::optional<std::string>& reason) {
  return reason ? fmt::format("Some(\"{}\")", *reason) : std::string("None");
}

}  // namespace

std::optional<ml::DecodedImage> decode_cull_preview(const PhotoRow& photo) {
  // Declared first so that the record is taken after the warning, decoded or not.
  const auto timer = timing::start_timer(photo.id, "cull.decode");
  auto decoded = ml::decode_image_file(photo.preview_path);
  if (!decoded) {
    log::warn(LOG_TARGET,
              fmt::format(
                  "preview decode failed for photo={}: {} — skipping inference + burst clustering",
                  photo.id, decoded.error().text));
    // The caller goes on with a null preview. Scoring still runs, but the photo gets no burst
    // hash.
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::expected<ScoredPhoto, ImagingError> score_photo(
    const PhotoRow& photo, const ml::DecodedImage* preview, const SignalFn& signal_fn,
    const scoring_profile::TomlProfileFile& profile) {
  auto result = signal_fn(photo, preview, profile);
  if (!result) return std::unexpected(std::move(result.error()));
  ScoredPhoto scored;
  scored.photo_id = photo.id;
  // A NaN or infinite score leaves cull_score empty, so finish_bucket ranks the photo at
  // -INFINITY.
  if (std::isfinite(result->score)) scored.cull_score = static_cast<double>(result->score);
  // The JSON is set only together with best_signals, which keeps the two fields present or absent
  // as a pair.
  if (result->best_signals) scored.face_signals_json = face_signals_to_json(*result->best_signals);
  scored.best_signals = result->best_signals;
  scored.best_eyes = result->best_eyes;
  scored.signals_usable = result->signals_usable;
  return scored;
}

CollectedScores collect_scored_photos(std::vector<std::expected<ScoredPhoto, ImagingError>> results,
                                      std::span<const PhotoRow> photos) {
  CollectedScores collected;
  // Entries beyond the shorter of the two lists are dropped, so a length mismatch loses photos
  // rather than reading out of range.
  const size_t n = std::min(results.size(), photos.size());
  collected.scored.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (results[i]) {
      collected.scored.push_back(std::move(*results[i]));
      continue;
    }
    ++collected.failed;
    log::warn(
        LOG_TARGET,
        fmt::format("photo scoring failed for photo={}: {} — routing to review (undecided) so the "
                    "run continues",
                    photos[i].id, results[i].error().message()));
    // The failed photo keeps its place in bucket order with no score and unusable signals. It
    // therefore ranks at -INFINITY and the pick leaves it for review.
    ScoredPhoto failed;
    failed.photo_id = photos[i].id;
    failed.signals_usable = false;
    collected.scored.push_back(std::move(failed));
  }
  return collected;
}

PhotoOutcome score_decoded_photo(const PhotoRow& photo, const ml::DecodedImage* preview,
                                 const SignalFn& signal_fn,
                                 const scoring_profile::TomlProfileFile& profile) {
  PhotoOutcome outcome{score_photo(photo, preview, signal_fn, profile), std::nullopt};
  // Taken while the preview is at hand, so that the burst step needs no decoded pixels.
  if (preview != nullptr && profile.pick_policy.burst_diversity_enabled) {
    outcome.burst_hash = policy::burst_hash(*preview);
  }
  return outcome;
}

BucketResult score_bucket(std::span<const PhotoRow> photos, const SignalFn& signal_fn,
                          const scoring_profile::TomlProfileFile& profile) {
  // The outcomes are presized to one slot per photo, so each parallel task writes only outcomes[i]
  // and no lock is needed.
  std::vector<PhotoOutcome> outcomes(photos.size());
  {
    const auto timer = timing::start_timer(timing_detail(photos), "cull.bucket_par_signals");
    // The timer's scope covers only the parallel loop, so its record measures decoding and scoring
    // without the finishing steps.
    tbb::parallel_for(size_t{0}, photos.size(), [&](size_t i) {
      // The decoded preview lives only for this task.
      const std::optional<ml::DecodedImage> preview = decode_cull_preview(photos[i]);
      outcomes[i] =
          score_decoded_photo(photos[i], preview ? &*preview : nullptr, signal_fn, profile);
    });
  }
  return finish_bucket(photos, std::move(outcomes), profile);
}

BucketResult finish_bucket(std::span<const PhotoRow> photos, std::vector<PhotoOutcome> outcomes,
                           const scoring_profile::TomlProfileFile& profile) {
  const std::string detail = timing_detail(photos);
  BucketResult result;
  std::vector<std::expected<ScoredPhoto, ImagingError>> results;
  std::vector<std::optional<policy::BurstHash>> hashes;
  results.reserve(outcomes.size());
  hashes.reserve(outcomes.size());
  // The outcomes are unzipped into two parallel lists, scores and hashes, in the same order as
  // `photos`.
  for (PhotoOutcome& outcome : outcomes) {
    results.push_back(std::move(outcome.scored));
    hashes.push_back(outcome.burst_hash);
  }
  // Every outcome has been moved from at this point, so the vector is only cleared.
  outcomes.clear();
  CollectedScores collected = collect_scored_photos(std::move(results), photos);
  result.scored = std::move(collected.scored);
  result.failed = collected.failed;

  std::vector<RankingEntry> ranking;
  ranking.reserve(result.scored.size());
  for (const ScoredPhoto& scored : result.scored) {
    // A photo without a score ranks at -INFINITY. sort_ranking then puts it after every scored
    // photo and orders such photos by id.
    ranking.push_back(RankingEntry{
        scored.photo_id, scored.cull_score ? static_cast<float>(*scored.cull_score) : -INFINITY});
  }
  sort_ranking(ranking);
  ranking = vlm_rerank_step(std::move(ranking), photos, profile);

  std::optional<policy::BurstClusters> clusters;
  {
    const auto timer = timing::start_timer(detail, "cull.burst_step");
    // Empty when burst diversity is off, and the plain pick below is used in that case.
    clusters = burst_step_with_hashes(photos, hashes, profile);
  }

  result.burst_indexes.reserve(photos.size());
  for (size_t i = 0; i < photos.size(); ++i) {
    BurstIndexUpdate entry{photos[i].id, std::nullopt};
    if (clusters && i < clusters->burst_of.size()) {
      const uint32_t burst = clusters->burst_of[i];
      // Only bursts of two or more get an index. For burst_of [0,0,1] with sizes [2,1], the first
      // two photos get 0 and the third gets none, which clears any older index.
      if (burst < clusters->burst_sizes.size() && clusters->burst_sizes[burst] >= 2) {
        entry.burst_index = burst;
      }
    }
    result.burst_indexes.push_back(std::move(entry));
  }

  // The map holds pointers into result.scored, which must not be resized until `inputs` is built.
  // With duplicate ids, emplace keeps the first entry.
  std::unordered_map<std::string_view, const ScoredPhoto*> scored_by_id;
  for (const ScoredPhoto& scored : result.scored) scored_by_id.emplace(scored.photo_id, &scored);
  std::vector<policy::PickInput> inputs;
  inputs.reserve(ranking.size());
  // The inputs follow the ranking order, not bucket order. An id missing from the scores keeps
  // default signals and marks its signals unusable.
  for (const RankingEntry& entry : ranking) {
    policy::PickInput input;
    input.photo_id = entry.photo_id;
    input.score = entry.score;
    if (const auto it = scored_by_id.find(entry.photo_id); it != scored_by_id.end()) {
      const ScoredPhoto& scored = *it->second;
      if (scored.best_signals) input.signals = *scored.best_signals;
      input.eyes = scored.best_eyes;
      input.signals_usable = scored.signals_usable;
    }
    inputs.push_back(std::move(input));
  }

  const auto& pick = profile.pick_policy;
  result.pick =
      clusters ? policy::apply_pick_policy_with_bursts(inputs, pick, *clusters, profile.rule_sets,
                                                       profile.classifier)
               : policy::apply_pick_policy(inputs, pick, profile.rule_sets, profile.classifier);
  // Coverage is computed from the same ranked inputs the pick used.
  result.coverage = policy::bucket_coverage_report(inputs, profile.coverage);
  // The level check skips formatting the message when debug logging is off.
  if (log::is_enabled(log::Level::Debug)) {
    log::debug(LOG_TARGET, fmt::format("bucket coverage: size={} reshoot={} reason={}",
                                       result.coverage.photo_count, result.coverage.reshoot,
                                       coverage_reason_text(result.coverage.reshoot_reason)));
  }
  return result;
}

void check_one_keeper_per_burst(std::span<const std::string> kept_ids,
                                std::span<const BurstIndexUpdate> burst_indexes) {
  std::unordered_map<std::string_view, int64_t> burst_of;
  for (const BurstIndexUpdate& entry : burst_indexes) {
    // Photos without a burst index are left out, so they can never count as a second keeper.
    if (entry.burst_index) burst_of.emplace(entry.photo_id, *entry.burst_index);
  }
  if (burst_of.empty()) return;
  // The ordered map makes the report list bursts in ascending index. For kept [a, b, c] with a and
  // b in burst 3 and c in none, only burst 3 is reported, with its two ids.
  std::map<int64_t, std::vector<std::string>> keepers;
  for (const std::string& id : kept_ids) {
    if (const auto it = burst_of.find(id); it != burst_of.end()) keepers[it->second].push_back(id);
  }
  std::vector<std::string> entries;
  for (const auto& [burst, ids] : keepers) {
    if (ids.size() > 1) entries.push_back(fmt::format("burst {}: {}", burst, ids));
  }
  if (entries.empty()) return;
  log::error(
      LOG_TARGET,
      fmt::format("one-keeper-per-burst invariant violated: {} burst(s) have multiple keepers — {}",
                  entries.size(), entries));
}

std::expected<BucketVerdictCounts, ImagingError> write_bucket_verdicts(
    std::span<const ScoredPhoto> scored, const policy::PickResult& pick,
    std::span<const BurstIndexUpdate> burst_indexes, cache::manifest::Manifest& manifest) {
  const std::unordered_set<std::string_view> kept(pick.kept.begin(), pick.kept.end());
  const std::unordered_set<std::string_view> rejected(pick.rejected.begin(), pick.rejected.end());
  BucketVerdictCounts counts;
  std::vector<BucketCullResult> rows;
  rows.reserve(scored.size());
  for (const ScoredPhoto& photo : scored) {
    BucketCullResult row;
    row.photo_id = photo.photo_id;
    row.cull_score = photo.cull_score;
    row.face_signals_json = photo.face_signals_json;
    // Kept is tested first, so an id in both of the pick's lists is written as kept. Ids in
    // neither list become undecided and keep no rating.
    if (kept.contains(photo.photo_id)) {
      row.cull_decision = CullDecision::Kept;
      row.xmp_rating = 5;
      ++counts.kept;
    } else if (rejected.contains(photo.photo_id)) {
      row.cull_decision = CullDecision::Rejected;
      row.xmp_rating = -1;
      ++counts.rejected;
    } else {
      row.cull_decision = CullDecision::Undecided;
      ++counts.undecided;
    }
    rows.push_back(std::move(row));
  }
  const std::vector<BurstIndexUpdate> bursts(burst_indexes.begin(), burst_indexes.end());
  // Rows and burst indexes go to the manifest in a single call. On an error, no counts are
  // returned.
  auto written = manifest.write_bucket_cull_results(rows, bursts);
  if (!written) return std::unexpected(ImagingError::from(std::move(written.error())));
  return counts;
}

}  // namespace lumivar::imaging::culling
