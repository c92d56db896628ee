#include "imaging/culling/policy/burst_clustering.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imaging/culling/preview_image.h"

namespace lumivar::imaging::culling::policy {
namespace {

using Ids = std::vector<std::string>;
using Keys = std::vector<std::optional<BurstTimeKey>>;
using Hashes = std::vector<std::optional<BurstHash>>;

std::optional<BurstTimeKey> at(std::string serial, int64_t ms) {
  return BurstTimeKey{std::move(serial), ms};
}

// A hash whose first `bits` bits are set.
BurstHash hash_with_bits(uint32_t bits) {
  BurstHash h{};
  for (uint32_t i = 0; i < bits; ++i) h[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return h;
}

struct Clustered {
  std::vector<uint32_t> burst_of;
  std::vector<uint32_t> sizes;
};

Clustered cluster(size_t n, const Keys& keys, const Hashes& hashes, uint32_t ms, uint32_t bits) {
  Ids ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("p" + std::to_string(i));
  const BurstClusters c = cluster_bursts_with_hashes(ids, hashes, keys, ms, bits);
  EXPECT_EQ(c.photo_ids, ids);
  EXPECT_EQ(c.burst_count, c.burst_sizes.size());
  return {c.burst_of, c.burst_sizes};
}

TEST(BurstClustering, TimeRuleJoinsFramesOfOneCameraWithinTheThreshold) {
  const Hashes none(3);
  struct Case {
    Keys keys;
    uint32_t threshold_ms;
    std::vector<uint32_t> burst_of;
  };
  const Case cases[] = {
      // 0, 1000, 2400 ms: the third joins through the second.
      {{at("A", 0), at("A", 1000), at("A", 2400)}, 1500, {0, 0, 0}},
      {{at("A", 0), at("A", 1500), std::nullopt}, 1500, {0, 0, 1}},
      {{at("A", 0), at("A", 1501), std::nullopt}, 1500, {0, 1, 2}},
      // Sorted by time within a camera, not by position.
      {{at("A", 3000), at("B", 0), at("A", 2000)}, 1500, {0, 1, 0}},
      // Other camera, same instant: no join by time.
      {{at("A", 0), at("B", 0), at("A", 5000)}, 1500, {0, 1, 2}},
      // Threshold 0 switches the rule off, even for equal times.
      {{at("A", 0), at("A", 0), std::nullopt}, 0, {0, 1, 2}},
      // Times at the ends of the range: their difference does not fit a signed 64-bit value.
      {{at("A", INT64_MIN), at("A", INT64_MAX), at("A", -1)}, 1500, {0, 1, 2}},
      {{at("A", INT64_MAX - 1500), at("A", INT64_MIN + 1000), at("A", INT64_MAX)}, 1500, {0, 1, 0}},
      {{at("A", INT64_MIN), at("A", INT64_MIN + 1500), std::nullopt}, 1500, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cluster(3, c.keys, none, c.threshold_ms, 10).burst_of, c.burst_of);
  }
}

TEST(BurstClustering, HashRuleJoinsAtMostThresholdDifferingBits) {
  const Keys no_time(2);
  const BurstHash zero{};
  EXPECT_EQ(cluster(2, no_time, {zero, hash_with_bits(10)}, 1500, 10).burst_of,
            (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(cluster(2, no_time, {zero, hash_with_bits(11)}, 1500, 10).burst_of,
            (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cluster(2, no_time, {zero, zero}, 1500, 0).burst_of, (std::vector<uint32_t>{0, 0}));
  // Equal times of different cameras join only by their hashes.
  EXPECT_EQ(cluster(2, {at("A", 0), at("B", 0)}, {zero, hash_with_bits(3)}, 1500, 10).burst_of,
            (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(cluster(2, no_time, {zero, std::nullopt}, 1500, 64).burst_of,
            (std::vector<uint32_t>{0, 1}));
}

TEST(BurstClustering, BurstsAreNumberedByTheirFirstPhoto) {
  // A, B, C, D where only B and D are alike.
  const Hashes hashes = {hash_with_bits(0), hash_with_bits(40), BurstHash{0x0F, 0x0F, 0x0F, 0x0F},
                         hash_with_bits(41)};
  const Clustered c = cluster(4, Keys(4), hashes, 1500, 10);
  EXPECT_EQ(c.burst_of, (std::vector<uint32_t>{0, 1, 2, 1}));
  EXPECT_EQ(c.sizes, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(cluster(0, {}, {}, 1500, 10).sizes, (std::vector<uint32_t>{}));
}

TEST(BurstClustering, UnionFindJoinsTransitively) {
  UnionFind sets(6);
  sets.unite(0, 1);
  sets.unite(2, 3);
  sets.unite(1, 3);
  sets.unite(4, 4);
  EXPECT_EQ(sets.find(0), sets.find(2));
  EXPECT_EQ(sets.find(1), sets.find(3));
  EXPECT_NE(sets.find(0), sets.find(4));
  EXPECT_NE(sets.find(4), sets.find(5));
}

TEST(BurstClustering, TimeKeysNeedASerialAndAZonedTime) {
  auto row = [](std::optional<std::string> serial, std::string time) {
    cache::manifest::PhotoRow r;
    r.camera_serial = std::move(serial);
    r.capture_time = std::move(time);
    return r;
  };
  const std::vector<cache::manifest::PhotoRow> rows = {
      row("S1", "2025-03-14T09:26:53.123999Z"), row("S1", "2025-03-14T10:26:53+01:00"),
      row(std::nullopt, "2025-03-14T09:26:53Z"), row("S1", "2025-03-14T09:26:53"),
      row("S1", "yesterday")};
  const Keys keys = build_burst_time_keys(rows);
  ASSERT_EQ(keys.size(), 5U);
  EXPECT_EQ(keys[0], at("S1", 1741944413123));
  EXPECT_EQ(keys[1], at("S1", 1741944413000));
  EXPECT_FALSE(keys[2]);
  EXPECT_FALSE(keys[3]);
  EXPECT_FALSE(keys[4]);
}

// A grey picture as 8-bit RGB.
ml::DecodedImage grey_image(uint32_t w, uint32_t h,
                            const std::function<uint8_t(uint32_t, uint32_t)>& value) {
  std::vector<uint8_t> samples;
  samples.reserve(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) samples.insert(samples.end(), 3, value(x, y));
  }
  return ml::DecodedImage::from_samples8(w, h, 3, std::move(samples));
}

TEST(BurstHashing, MatchesTheReferenceOnA9x8Picture) {
  // At 9 x 8 the resize keeps every sample, so the hash is the pairwise rule over the values.
  // Values are far apart so that the grey conversion's rounding cannot flip a pair.
  std::mt19937 random(7);
  std::array<uint8_t, 72> values{};
  for (auto& v : values) v = static_cast<uint8_t>(20 + 10 * (random() % 22));
  BurstHash expected{};
  for (size_t row = 0; row < 8; ++row) {
    for (size_t col = 0; col < 8; ++col) {
      if (values[row * 9 + col] > values[row * 9 + col + 1]) {
        expected[row] |= static_cast<uint8_t>(0x80 >> col);
      }
    }
  }
  const ml::DecodedImage image =
      grey_image(9, 8, [&](uint32_t x, uint32_t y) { return values[y * 9 + x]; });
  EXPECT_EQ(burst_hash(image), expected);
  EXPECT_EQ(burst_hash_from_grey_9x8(values), expected);
}

TEST(BurstHashing, HashesArePinnedForEveryPixelFormat) {
  // A blocky random scene with noise on top, in each sample format and at sizes that are thinned
  // out by uneven steps or not at all. The 9 x 8 grey samples (as an FNV-1a digest) and the hash
  // are pinned, so that a faster path must agree exactly.
  struct Case {
    uint32_t w, h, channels;
    bool wide;
    const char* grey_digest;
    const char* hash;
  };
  const Case cases[] = {
      {1600, 904, 3, false, "008b4143d9d1af2c", "293995cead9b6de9"},
      {1600, 1067, 3, false, "06bc0609f1607f3e", "69a86677f6d32529"},
      {401, 299, 1, false, "8ca83c27ee1d8102", "a5b5a39b410b9a19"},
      {203, 151, 4, false, "34474c1888baae2b", "a4244cb42e6a93b1"},
      {300, 200, 3, true, "33e0ca69d41d8f94", "b54f2ca86247e6a4"},
      {50, 40, 3, false, "881013f115f469e0", "999896a48acb8c46"},
      {75, 9, 2, false, "3b555cfcd322a3f1", "8599735b8ea832b6"},
  };
  std::mt19937 random(5);
  for (const Case& c : cases) {
    std::array<uint8_t, 16 * 16 * 4> blocks{};
    for (uint8_t& b : blocks) b = static_cast<uint8_t>(random() % 220);
    const size_t count = static_cast<size_t>(c.w) * c.h * c.channels;
    std::vector<uint16_t> values(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t pixel = i / c.channels;
      const size_t bx = (pixel % c.w) * 16 / c.w;
      const size_t by = (pixel / c.w) * 16 / c.h;
      values[i] =
          static_cast<uint16_t>(blocks[(by * 16 + bx) * 4 + i % c.channels] + random() % 36);
    }
    ml::DecodedImage image;
    if (c.wide) {
      for (uint16_t& v : values) v = static_cast<uint16_t>(v * 257 + random() % 200);
      image = ml::DecodedImage::from_samples16(c.w, c.h, c.channels, std::move(values));
    } else {
      image = ml::DecodedImage::from_samples8(c.w, c.h, c.channels,
                                              std::vector<uint8_t>(values.begin(), values.end()));
    }
    const std::string name = fmt::format("{}x{}x{}{}", c.w, c.h, c.channels, c.wide ? " wide" : "");
    const auto grey = grey_lanczos3_9x8(image);
    ASSERT_TRUE(grey) << name;
    uint64_t digest = 0xcbf29ce484222325ULL;
    for (uint8_t v : *grey) digest = (digest ^ v) * 0x100000001b3ULL;
    EXPECT_EQ(fmt::format("{:016x}", digest), c.grey_digest) << name;
    const auto hash = burst_hash(image);
    ASSERT_TRUE(hash) << name;
    std::string text;
    for (uint8_t byte : *hash) text += fmt::format("{:02x}", byte);
    EXPECT_EQ(text, c.hash) << name;
  }
}

TEST(BurstHashing, NearIdenticalPreviewsAreCloseAndDifferentOnesFar) {
  auto scene = [](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>((x * 255 / 400 + (y / 60) * 37) % 256);
  };
  std::mt19937 random(11);
  const ml::DecodedImage a = grey_image(400, 300, scene);
  const ml::DecodedImage noisy = grey_image(400, 300, [&](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(
        std::clamp<int>(scene(x, y) + static_cast<int>(random() % 5) - 2, 0, 255));
  });
  const ml::DecodedImage other = grey_image(
      400, 300, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * y) % 251); });
  const auto ha = burst_hash(a);
  const auto hn = burst_hash(noisy);
  const auto ho = burst_hash(other);
  ASSERT_TRUE(ha && hn && ho);
  EXPECT_EQ(burst_hash(a), ha);
  EXPECT_LE(hamming_distance(*ha, *hn), 3U);
  EXPECT_GT(hamming_distance(*ha, *ho), 10U);
  EXPECT_FALSE(burst_hash(ml::DecodedImage{}));

  // Through cluster_bursts: the two alike previews join, the third and the missing one do not.
  const Ids ids = {"a", "n", "o", "m"};
  const std::vector<const ml::DecodedImage*> previews = {&a, &noisy, &other, nullptr};
  const BurstClusters c = cluster_bursts(ids, previews, Keys(4), 1500, 10);
  EXPECT_EQ(c.burst_of, (std::vector<uint32_t>{0, 0, 1, 2}));
}

}  // namespace
}  // namespace lumivar::imaging::culling::policy
