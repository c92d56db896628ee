// Burst clustering: groups the photos of one bucket into bursts of near-identical shots. Two
// photos join one burst when the same camera took them within a short time of each other, or
// when their previews look alike by a 64-bit difference hash; joining is transitive (union-find),
// and bursts are numbered in the order of their first photo.
//
// The difference hash: the preview in grey, resized to 9 x 8 pixels with a Lanczos3 filter; each
// row gives 8 bits, bit set when the left pixel of a horizontal pair is brighter than the right.
//
// Pure functions over their arguments (the hashes are computed on the data-parallel pool);
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "imaging/culling/ml/decoded_image.h"

namespace lumivar::imaging::culling::policy {

// The bursts of one bucket. Intentionally copyable value.
struct BurstClusters {
  std::vector<uint32_t> burst_of;      // burst index of each photo, parallel to photo_ids
  std::vector<std::string> photo_ids;  // the bucket's ids in the order given
  std::vector<uint32_t> burst_sizes;   // photos per burst index
  uint32_t burst_count = 0;

  bool operator==(const BurstClusters&) const = default;
};

// The camera and capture instant of a photo, for the time rule. Intentionally copyable value.
struct BurstTimeKey {
  std::string camera_serial;
  int64_t capture_ms = 0;  // milliseconds since the Unix epoch

  bool operator==(const BurstTimeKey&) const = default;
};

// A 64-bit difference hash, as 8 bytes (row 0 first, leftmost pair in the highest bit).
using BurstHash = std::array<uint8_t, 8>;

// Disjoint sets over the elements 0 .. n-1, with full path compression and union by rank.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class UnionFind {
 public:
  explicit UnionFind(size_t n);
  // The root of the element's set.
  size_t find(size_t element);
  // Joins the sets of `a` and `b`.
  void unite(size_t a, size_t b);

 private:
  std::vector<size_t> parent_;
  std::vector<uint8_t> rank_;
};

// One key per row: none when the camera serial is absent or the capture time does not parse as
// RFC 3339 with an offset. Milliseconds = whole seconds * 1000 + nanoseconds / 1,000,000.
std::vector<std::optional<BurstTimeKey>> build_burst_time_keys(
    std::span<const cache::manifest::PhotoRow> photos);

// The difference hash of a preview; none when the image is empty or cannot be resized.
std::optional<BurstHash> burst_hash(const ml::DecodedImage& preview);

// The hash from the 9 x 8 grey samples, rows top to bottom.
BurstHash burst_hash_from_grey_9x8(std::span<const uint8_t, 72> grey);

// Number of differing bits of two hashes.
uint32_t hamming_distance(const BurstHash& a, const BurstHash& b);

// The bursts of the photos: the three lists are parallel (a null preview has no hash, a photo
// without a time key takes part in the hash rule only). The time rule joins photos of one camera
// at most `temporal_threshold_ms` apart (0 switches it off); the hash rule joins photos whose
// hashes differ in at most `hamming_threshold` bits. Hashes are computed on the data-parallel
// pool. Requires: the three lists have the same length.
BurstClusters cluster_bursts(std::span<const std::string> photo_ids,
                             std::span<const ml::DecodedImage* const> previews,
                             std::span<const std::optional<BurstTimeKey>> time_keys,
                             uint32_t temporal_threshold_ms, uint32_t hamming_threshold);

// As cluster_bursts, with the hashes already computed (parallel to the ids).
BurstClusters cluster_bursts_with_hashes(std::span<const std::string> photo_ids,
                                         std::span<const std::optional<BurstHash>> hashes,
                                         std::span<const std::optional<BurstTimeKey>> time_keys,
                                         uint32_t temporal_threshold_ms,
                                         uint32_t hamming_threshold);

}  // namespace lumivar::imaging::culling::policy
