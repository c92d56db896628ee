// The comparison of two scoring profiles on a labelled test set (batch_rater): each photo's
// verdict and score under profile A and B, paired with the test set's kid and keep flag, written
// as one CSV row per photo, and a summary of the decision flips between the two profiles, the
// precision and coverage of each profile's kept set against the keep flags, and the keepers per
// kid.
//
// Pure functions apart from write_diff_csv; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "tools/corpus.h"

namespace lumivar::tools {

inline constexpr std::string_view DIFF_CSV_HEADER =
    "photo_id,kid_id,keep_flag,score_a,decision_a,score_b,decision_b,flipped";

// One photo's outcome under one profile with its test-set labels. Value type.
struct RatedPhoto {
  std::optional<double> score;  // the photo's cull_score
  std::string photo_id;         // the test set's new_path
  std::string kid_id;           // "unknown" when no test-set row has the photo's id
  bool keep_flag = false;       // false when no test-set row has the photo's id
  cache::manifest::CullDecision decision = cache::manifest::CullDecision::Pending;
};

// One RatedPhoto per photo row, in photo-row order; labels come from the corpus row whose
// new_path equals the photo id (a later row with the same new_path wins).
std::vector<RatedPhoto> join_corpus_labels(
    const std::vector<CorpusRow>& corpus_rows,
    const std::vector<cache::manifest::PhotoRow>& photo_rows);

// The CSV text: the header, then one line per A entry in order with the same photo's B outcome
// ("missing" decision and no score when B has none; a later B duplicate wins). Lines end with LF.
std::string render_diff_csv(const std::vector<RatedPhoto>& a, const std::vector<RatedPhoto>& b);

// Writes render_diff_csv to `path` at once, replacing any content; no folder is created. Gives the
// number of rows (A entries). Error: "write {}: {}" (path, system error).
std::expected<size_t, std::string> write_diff_csv(const std::filesystem::path& path,
                                                  const std::vector<RatedPhoto>& a,
                                                  const std::vector<RatedPhoto>& b);

// The summary text, every line ending with LF: flips of the photos present under both profiles,
// precision and coverage per profile, keepers per kid (kids with a keeper under either profile, in
// byte order), and where the CSV went.
std::string render_comparison_summary(const std::vector<RatedPhoto>& a,
                                      const std::vector<RatedPhoto>& b, std::string_view label_a,
                                      std::string_view label_b,
                                      const std::filesystem::path& csv_path, size_t rows_written);

}  // namespace lumivar::tools
