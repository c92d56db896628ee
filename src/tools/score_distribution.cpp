/*
 * Turns a list of cull scores into a text report. Scores are gathered from manifest rows and put
 * in ascending total order. They are then summarised as count, extremes, mean, a percentile table,
 * a ten-bin histogram and two recommended pick thresholds. Percentiles and histogram bins both
 * come from whole_index, which turns a float position into a clamped index. render_score_report
 * reads everything from one sorted span, so callers sort first and pass at least one score.
 */
#include "tools/score_distribution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "number_text/number_text.h"

namespace lumivar::tools {
namespace {

constexpr std::array<double, 8> TABLE_PERCENTILES = {10, 25, 40, 50, 60, 70, 80, 90};
constexpr size_t HISTOGRAM_BINS = 10;
constexpr uint64_t FULLEST_BAR_CHARS = 50;
constexpr std::string_view BAR_CHAR = "\u2588";
// Scores closer together than this count as one value: the histogram would have no width.
constexpr double EQUAL_SCORES_TOLERANCE = std::numeric_limits<double>::epsilon();

std::string fixed4(double value) { return number_text::fixed(value, 4); }

// A float as a whole index: negative and NaN give 0, larger values are capped at `cap`.
size_t whole_index(double value, size_t cap) {
  const double floored = std::floor(value);
  // The negated comparison sends NaN as well as zero and negative values to index 0.
  if (!(floored > 0)) return 0;
  return floored >= static_cast<double>(cap) ? cap : static_cast<size_t>(floored);
}

void append_histogram(std::string& text, std::span<const double> sorted) {
  const double min = sorted.front();
  const double max = sorted.back();
  // With every score equal the bin width would be zero and the division below would give NaN or
  // infinity, so one summary line replaces the bins.
  if (max - min <= EQUAL_SCORES_TOLERANCE) {
    text += fmt::format("  all {} scores \u2248 {}\n", sorted.size(), fixed4(min));
    return;
  }
  // With min 0 and max 1 the width is 0.1: a score of 0.35 lands in bin 3, and the maximum, at
  // position 10, is capped into bin 9.
  const double width = (max - min) / static_cast<double>(HISTOGRAM_BINS);
  std::array<uint64_t, HISTOGRAM_BINS> counts{};
  // The last bin is closed on the right, so the maximum falls into it.
  for (const double score : sorted)
    ++counts[whole_index((score - min) / width, HISTOGRAM_BINS - 1)];
  // The floor of one keeps the divisor of the bar scaling below non-zero.
  const uint64_t fullest = std::max<uint64_t>(*std::ranges::max_element(counts), 1);
  for (size_t k = 0; k < HISTOGRAM_BINS; ++k) {
    const double lower = std::fma(width, static_cast<double>(k), min);
    const double upper = lower + width;
    const uint64_t scaled = counts[k] * FULLEST_BAR_CHARS;
    // The count is scaled so the fullest bin gets 50 characters, rounded up so any non-empty bin
    // shows at least one: a bin of 3 beside a fullest of 7 gives 150 / 7 = 21 remainder 3, so 22.
    const uint64_t bar_chars = scaled / fullest + (scaled % fullest != 0 ? 1 : 0);
    std::string bar;
    for (uint64_t i = 0; i < bar_chars; ++i) bar += BAR_CHAR;
    text += fmt::format("  [{:>7} .. {:>7})  {:>5}  {}\n", number_text::fixed(lower, 3),
                        number_text::fixed(upper, 3), counts[k], bar);
  }
}

}  // namespace

std::vector<double> collect_cull_scores(const std::vector<cache::manifest::PhotoRow>& rows) {
  std::vector<double> scores;
  for (const cache::manifest::PhotoRow& row : rows)
    if (row.cull_score) scores.push_back(*row.cull_score);
  return scores;
}

void sort_scores(std::vector<double>& scores) {
  // std::strong_order gives NaN and signed zeros fixed places, so the comparison stays a strict
  // weak ordering whatever the scores hold.
  std::ranges::stable_sort(scores,
                           [](double a, double b) { return std::is_lt(std::strong_order(a, b)); });
}

std::optional<double> percentile(std::span<const double> sorted, double p) {
  if (sorted.empty()) return std::nullopt;
  if (sorted.size() == 1) return sorted.front();
  // The rank is a fractional position from first to last element: for five scores and p = 40 it is
  // 4 × 0.4 = 1.6, so lo = 1, hi = 2 and the result is sorted[1] plus 0.6 of the gap to sorted[2].
  const double rank = static_cast<double>(sorted.size() - 1) * (p / 100.0);
  const size_t lo = whole_index(rank, sorted.size() - 1);
  const size_t hi = whole_index(std::ceil(rank), sorted.size() - 1);
  if (lo == hi) return sorted[lo];
  return std::fma(rank - static_cast<double>(lo), sorted[hi] - sorted[lo], sorted[lo]);
}

std::string render_score_report(std::span<const double> sorted, const ScoreReportLabels& labels) {
  // Dereferencing the percentile relies on the non-empty requirement, as do front, back and the
  // mean's division.
  const auto at = [&](double p) { return fixed4(*percentile(sorted, p)); };
  double sum = 0;
  for (const double score : sorted) sum += score;
  const double mean = sum / static_cast<double>(sorted.size());

  std::string text =
      fmt::format("\n=== Score distribution for profile '{}' ===\n", labels.profile_label);
  text += fmt::format("  n      : {}\n", sorted.size());
  text += fmt::format("  min    : {}\n", fixed4(sorted.front()));
  text += fmt::format("  max    : {}\n", fixed4(sorted.back()));
  text += fmt::format("  mean   : {}\n", fixed4(mean));
  text += "\nPercentiles:\n";
  for (const double p : TABLE_PERCENTILES)
    text += fmt::format("  P{:<3} : {}\n", number_text::fixed(p, 0), at(p));
  text += "\nHistogram (10 bins):\n";
  append_histogram(text, sorted);
  text += "\n=== Recommended thresholds ===\n";
  text += fmt::format("Paste into [pick_policy] in profiles/{}.toml:\n\n", labels.profile_name);
  text += fmt::format("  excellent_threshold = {}   # P{}\n", at(labels.excellent_percentile),
                      number_text::shortest(labels.excellent_percentile));
  text += fmt::format("  acceptable_threshold = {}  # P{}\n", at(labels.acceptable_percentile),
                      number_text::shortest(labels.acceptable_percentile));
  text +=
      "\nThen refresh the cull baselines: bash scripts/cull-baselines.sh --update (from the repo "
      "root)\n";
  return text;
}

}  // namespace lumivar::tools
