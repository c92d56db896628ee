// The two steps a bucket runs between scoring and the pick: the ranking-model step, which in
// this system always passes the score order through (no ranking model is ever loaded), and the
// burst step, which groups the bucket's photos into bursts when the profile asks for it.
//
// Log target "imaging::culling". Thread-safe: the steps share nothing between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "imaging/culling/ml/decoded_image.h"
#include "imaging/culling/policy/burst_clustering.h"
#include "imaging/culling/scoring_profile/scoring_profile.h"

namespace lumivar::imaging::culling {

// One photo of a bucket's ranking: its id and its score (-inf without one).
// Intentionally copyable value.
struct RankingEntry {
  std::string photo_id;
  float score = 0.0F;

  bool operator==(const RankingEntry&) const = default;
};

// Sorts best first: score descending in the IEEE total order, ties by photo id in byte order.
void sort_ranking(std::vector<RankingEntry>& ranking);

// Returns `ranking` unchanged. With `[vlm] enabled` it logs once at Info why no re-ranking
// happens: the hardware tier (detected afresh) is not Premium, or no ranking model is loaded.
std::vector<RankingEntry> vlm_rerank_step(std::vector<RankingEntry> ranking,
                                          std::span<const cache::manifest::PhotoRow> photos,
                                          const scoring_profile::TomlProfileFile& profile);

// The bursts of the bucket (`previews` parallel to `photos`, null where the preview could not be
// decoded), or none when the profile switches burst diversity off. Logs the burst sizes at
// Debug.
std::optional<policy::BurstClusters> burst_step(std::span<const cache::manifest::PhotoRow> photos,
                                                std::span<const ml::DecodedImage* const> previews,
                                                const scoring_profile::TomlProfileFile& profile);

// The same as burst_step with the burst hashes of the previews already computed (`hashes`
// parallel to `photos`, none where there was no preview), so that a caller can hash each preview
// in the same pool task that scores it.
std::optional<policy::BurstClusters> burst_step_with_hashes(
    std::span<const cache::manifest::PhotoRow> photos,
    std::span<const std::optional<policy::BurstHash>> hashes,
    const scoring_profile::TomlProfileFile& profile);

}  // namespace lumivar::imaging::culling
