/*
 * Groups photos into bursts. A photo may carry a time key (camera serial and capture time in
 * milliseconds) and a 64-bit difference hash of its preview. Two photos join the same burst when
 * they come from the same camera within the temporal threshold, or when their hashes differ in at
 * most the Hamming threshold bits; UnionFind makes the grouping transitive. cluster_bursts
 * computes the hashes in parallel and hands off to cluster_bursts_with_hashes, which numbers the
 * resulting groups.
 */
#include "imaging/culling/policy/burst_clustering.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include <tbb/parallel_for.h>

#include "imaging/culling/preview_image.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::culling::policy {

namespace {

// |later - earlier| for later >= earlier, exact over the whole range: the difference of two
// signed 64-bit times may not fit a signed 64-bit value, but always fits an unsigned one.
uint64_t milliseconds_apart(int64_t earlier, int64_t later) {
  // Unsigned subtraction wraps modulo 2^64, which gives the exact gap. Example: earlier = -2^63
  // and later = 2^63 - 1 give 2^64 - 1.
  return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
}

}  // namespace

UnionFind::UnionFind(size_t n) : parent_(n), rank_(n, 0) {
  std::iota(parent_.begin(), parent_.end(), size_t{0});
}

size_t UnionFind::find(size_t element) {
  // The first pass finds the root. The second pass points every node on the path straight at the
  // root, so later finds on those nodes take one step.
  size_t root = element;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[element] != root) {
    const size_t next = parent_[element];
    parent_[element] = root;
    element = next;
  }
  return root;
}

void UnionFind::unite(size_t a, size_t b) {
  const size_t ra = find(a);
  const size_t rb = find(b);
  if (ra == rb) return;
  // Union by rank: the shallower tree goes under the deeper one. On a tie, a's root becomes the
  // parent and its rank grows by one.
  if (rank_[ra] < rank_[rb]) {
    parent_[ra] = rb;
  } else if (rank_[ra] > rank_[rb]) {
    parent_[rb] = ra;
  } else {
    parent_[rb] = ra;
    ++rank_[ra];
  }
}

std::vector<std::optional<BurstTimeKey>> build_burst_time_keys(
    std::span<const cache::manifest::PhotoRow> photos) {
  std::vector<std::optional<BurstTimeKey>> keys;
  keys.reserve(photos.size());
  for (const cache::manifest::PhotoRow& photo : photos) {
    const std::optional<time_fmt::Instant> at = time_fmt::parse_rfc3339(photo.capture_time);
    // A photo without a camera serial, or with a capture time that cannot be parsed, gets no key
    // and is linked only by its hash.
    if (!photo.camera_serial || !at) {
      keys.emplace_back();
      continue;
    }
    // Nanoseconds below a millisecond are truncated: 12 s and 345678901 ns give 12345 ms.
    keys.push_back(BurstTimeKey{*photo.camera_serial,
                                at->seconds * 1000 + static_cast<int64_t>(at->nanos / 1'000'000)});
  }
  return keys;
}

BurstHash burst_hash_from_grey_9x8(std::span<const uint8_t, 72> grey) {
  BurstHash hash{};
  for (size_t row = 0; row < 8; ++row) {
    uint8_t bits = 0;
    // Each row's 9 pixels give 8 left-versus-right comparisons, and the leftmost pair ends up in
    // the high bit. Equal neighbours give 0.
    for (size_t col = 0; col < 8; ++col) {
      const uint8_t left = grey[row * 9 + col];
      const uint8_t right = grey[row * 9 + col + 1];
      bits = static_cast<uint8_t>((bits << 1) | (left > right ? 1 : 0));
    }
    hash[row] = bits;
  }
  return hash;
}

std::optional<BurstHash> burst_hash(const ml::DecodedImage& preview) {
  auto grey = grey_lanczos3_9x8(preview);
  if (!grey) return std::nullopt;
  return burst_hash_from_grey_9x8(*grey);
}

uint32_t hamming_distance(const BurstHash& a, const BurstHash& b) {
  uint32_t bits = 0;
  for (size_t i = 0; i < a.size(); ++i) bits += std::popcount(static_cast<uint8_t>(a[i] ^ b[i]));
  return bits;
}

BurstClusters cluster_bursts(std::span<const std::string> photo_ids,
                             std::span<const ml::DecodedImage* const> previews,
                             std::span<const std::optional<BurstTimeKey>> time_keys,
                             uint32_t temporal_threshold_ms, uint32_t hamming_threshold) {
  std::vector<std::optional<BurstHash>> hashes(previews.size());
  // Each task writes only its own slot of hashes, so no lock is needed. A null preview leaves its
  // slot empty.
  tbb::parallel_for(size_t{0}, previews.size(), [&](size_t i) {
    if (previews[i] != nullptr) hashes[i] = burst_hash(*previews[i]);
  });
  return cluster_bursts_with_hashes(photo_ids, hashes, time_keys, temporal_threshold_ms,
                                    hamming_threshold);
}

BurstClusters cluster_bursts_with_hashes(std::span<const std::string> photo_ids,
                                         std::span<const std::optional<BurstHash>> hashes,
                                         std::span<const std::optional<BurstTimeKey>> time_keys,
                                         uint32_t temporal_threshold_ms,
                                         uint32_t hamming_threshold) {
  const size_t n = photo_ids.size();
  BurstClusters clusters;
  if (n == 0) return clusters;
  UnionFind sets(n);

  // A threshold of 0 turns time linking off entirely, rather than linking only equal times.
  if (temporal_threshold_ms != 0) {
    std::map<std::string_view, std::vector<size_t>> by_camera;
    // Keys beyond the end of photo_ids are ignored, and photos beyond the end of a short time_keys
    // have no key.
    for (size_t i = 0; i < std::min(n, time_keys.size()); ++i) {
      if (time_keys[i]) by_camera[time_keys[i]->camera_serial].push_back(i);
    }
    for (auto& [camera, members] : by_camera) {
      // stable_sort keeps photos with equal capture times in input order.
      std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
        return time_keys[a]->capture_ms < time_keys[b]->capture_ms;
      });
      for (size_t m = 0; m < members.size(); ++m) {
        const int64_t at = time_keys[members[m]]->capture_ms;
        // Because members are sorted, the scan stops at the first photo beyond the threshold.
        // Chains still merge through UnionFind: with a 500 ms threshold, photos at 0, 400 and 800
        // ms form one burst even though the first and last are 800 ms apart.
        for (size_t k = m + 1; k < members.size(); ++k) {
          if (milliseconds_apart(at, time_keys[members[k]]->capture_ms) > temporal_threshold_ms) {
            break;
          }
          sets.unite(members[m], members[k]);
        }
      }
    }
  }

  const size_t hashed = std::min(n, hashes.size());
  // Every pair of hashed photos is compared, so the cost grows with the square of the photo count.
  // A threshold of 0 links only identical hashes.
  for (size_t i = 0; i < hashed; ++i) {
    if (!hashes[i]) continue;
    for (size_t j = i + 1; j < hashed; ++j) {
      if (hashes[j] && hamming_distance(*hashes[i], *hashes[j]) <= hamming_threshold) {
        sets.unite(i, j);
      }
    }
  }

  // Bursts are numbered in the order their first photo appears in the input. Photo 0 is therefore
  // always in burst 0, and the numbering does not depend on which element UnionFind chose as root.
  std::unordered_map<size_t, uint32_t> index_of_root;
  clusters.burst_of.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t root = sets.find(i);
    const auto [it, inserted] =
        index_of_root.emplace(root, static_cast<uint32_t>(clusters.burst_sizes.size()));
    if (inserted) clusters.burst_sizes.push_back(0);
    clusters.burst_of.push_back(it->second);
    ++clusters.burst_sizes[it->second];
  }
  clusters.burst_count = static_cast<uint32_t>(clusters.burst_sizes.size());
  clusters.photo_ids.assign(photo_ids.begin(), photo_ids.end());
  return clusters;
}

}  // namespace lumivar::imaging::culling::policy
