/*
 * Holds the ordering and optional steps that finish_bucket runs between scoring and the pick: the
 * deterministic score ranking, the profile-gated rerank step, and burst clustering in two forms,
 * one from decoded previews and one from precomputed hashes. Both burst forms share
 * run_burst_step. It checks the profile switch, builds ids and time keys from the photos and logs
 * the cluster sizes, so the two forms differ only in the clustering call they pass in.
 */
#include "imaging/culling/bucket_steps.h"

#include <algorithm>
#include <compare>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "imaging/culling/ml/tier_detection.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling {

namespace {
constexpr std::string_view LOG_TARGET = "imaging::culling";
}  // namespace

void sort_ranking(std::vector<RankingEntry>& ranking) {
  // A stable sort with the photo id as tie-breaker makes equal inputs always produce the same
  // order.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const RankingEntry& a, const RankingEntry& b) {
                     // std::strong_order gives floats a total order, so -INFINITY sorts cleanly.
                     // Swapping the arguments makes the order descending, so scores 0.9, 0.5 (id
                     // A) and 0.5 (id C) come out 0.9, A, C.
                     const std::strong_ordering by_score = std::strong_order(b.score, a.score);
                     if (by_score != 0) return by_score < 0;
                     return a.photo_id < b.photo_id;
                   });
}

std::vector<RankingEntry> vlm_rerank_step(std::vector<RankingEntry> ranking,
                                          std::span<const cache::manifest::PhotoRow>,
                                          const scoring_profile::TomlProfileFile& profile) {
  // A disabled profile returns the ranking as given without probing the hardware.
  if (!profile.vlm.enabled) return ranking;
  const ml::HardwareProfile hardware = ml::detect_hardware_tier();
  // Every tier below Premium is logged and returns the ranking unchanged.
  if (hardware.tier != ml::HardwareTier::Premium) {
    log::info(
        LOG_TARGET,
        fmt::format("VLM enabled in profile but hardware tier is {} (requires Premium); skipping",
                    ml::hardware_tier_text(hardware.tier)));
    return ranking;
  }
  log::info(LOG_TARGET,
            "VLM enabled in profile but no model loaded (VLM_MODEL_PATH unset); skipping");
  return ranking;
}

namespace {

// The burst step around `cluster(ids, time_keys, temporal_threshold_ms, hamming_threshold)`.
template <typename Cluster>
std::optional<policy::BurstClusters> run_burst_step(
    std::span<const cache::manifest::PhotoRow> photos,
    const scoring_profile::TomlProfileFile& profile, Cluster&& cluster) {
  const scoring_profile::PickPolicy& pick = profile.pick_policy;
  // No clusters when the switch is off, which makes finish_bucket use the pick without bursts.
  if (!pick.burst_diversity_enabled) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(photos.size());
  for (const auto& photo : photos) ids.push_back(photo.id);
  // The time keys come from the photo rows, index for index with `ids`.
  const auto time_keys = policy::build_burst_time_keys(photos);
  policy::BurstClusters clusters =
      cluster(ids, time_keys, pick.burst_temporal_threshold_ms, pick.burst_hamming_threshold);
  // The level check skips joining the burst sizes when debug logging is off.
  if (log::is_enabled(log::Level::Debug)) {
    log::debug(LOG_TARGET,
               fmt::format("burst clustering: {} photos → {} bursts (sizes: [{}])", photos.size(),
                           clusters.burst_count, fmt::join(clusters.burst_sizes, ", ")));
  }
  return clusters;
}

}  // namespace

std::optional<policy::BurstClusters> burst_step(std::span<const cache::manifest::PhotoRow> photos,
                                                std::span<const ml::DecodedImage* const> previews,
                                                const scoring_profile::TomlProfileFile& profile) {
  return run_burst_step(
      photos, profile,
      [&](const std::vector<std::string>& ids, const auto& time_keys, uint32_t temporal_ms,
          uint32_t hamming) {
        // The previews are parallel to the photos; a shorter list leaves the
        // rest without a hash.
        std::vector<const ml::DecodedImage*> images(photos.size(), nullptr);
        // Previews beyond the photo count are ignored, and missing ones stay null.
        std::copy_n(previews.begin(), std::min(previews.size(), images.size()), images.begin());
        return policy::cluster_bursts(ids, images, time_keys, temporal_ms, hamming);
      });
}

std::optional<policy::BurstClusters> burst_step_with_hashes(
    std::span<const cache::manifest::PhotoRow> photos,
    std::span<const std::optional<policy::BurstHash>> hashes,
    const scoring_profile::TomlProfileFile& profile) {
  return run_burst_step(
      photos, profile,
      [&](const std::vector<std::string>& ids, const auto& time_keys, uint32_t temporal_ms,
          uint32_t hamming) {
        // Same padding for hashes: photos past the end of `hashes` are clustered with no hash, and
        // extra hashes are ignored.
        std::vector<std::optional<policy::BurstHash>> all(photos.size());
        std::copy_n(hashes.begin(), std::min(hashes.size(), all.size()), all.begin());
        return policy::cluster_bursts_with_hashes(ids, all, time_keys, temporal_ms, hamming);
      });
}

}  // namespace lumivar::imaging::culling
