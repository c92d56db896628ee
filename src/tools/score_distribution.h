// The score distribution of one cull of a test set (cutoff_tuner): count, minimum, maximum, mean,
// percentiles and a ten-bin histogram of the photos' cull scores, and the pair of pick thresholds
// that sits at two chosen percentiles.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/photo_record.h"

namespace lumivar::tools {

// The cull_score of every row that has one, in row order.
std::vector<double> collect_cull_scores(const std::vector<cache::manifest::PhotoRow>& rows);

// `scores` in ascending IEEE 754 total order (negative zero before positive zero); stable.
void sort_scores(std::vector<double>& scores);

// The inclusive percentile `p` (0 to 100) of ascending `sorted`: linear interpolation between the
// closest ranks, so 0 gives the minimum and 100 the maximum. None for an empty list.
std::optional<double> percentile(std::span<const double> sorted, double p);

// What the report shows besides the scores. Value type.
struct ScoreReportLabels {
  std::string profile_label;  // the label of the resolved profile argument
  std::string profile_name;   // the profile's own name, which names its TOML file
  double excellent_percentile = 70;
  double acceptable_percentile = 40;
};

// The report text, every line ending with LF. Requires: `sorted` ascending and not empty.
std::string render_score_report(std::span<const double> sorted, const ScoreReportLabels& labels);

}  // namespace lumivar::tools
