/*
 * Compares two cull runs of the same test set. join_corpus_labels attaches each photo's kid and
 * keep flag from the manifest rows. The two rated lists, A and B, are then matched by photo id
 * through a hash index. render_diff_csv writes one line per A photo, and render_comparison_summary
 * counts decision flips, precision, coverage and per-kid keepers. write_diff_csv stores the CSV
 * and returns the row count that the summary prints. The indexes hold views and pointers into the
 * caller's lists, so those lists must outlive each call.
 */
#include "tools/profile_comparison.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "number_text/number_text.h"
#include "tools/tool_support.h"

namespace lumivar::tools {
namespace {

using cache::manifest::CullDecision;

// Bytes reserved per CSV line, so that the text is built without regrowing.
constexpr size_t CSV_LINE_RESERVE = 120;

// Photo id -> its entry; a later duplicate replaces an earlier one. Points into `list`.
std::unordered_map<std::string_view, const RatedPhoto*> index_by_photo_id(
    const std::vector<RatedPhoto>& list) {
  std::unordered_map<std::string_view, const RatedPhoto*> index;
  for (const RatedPhoto& photo : list) index.insert_or_assign(photo.photo_id, &photo);
  return index;
}

std::string score_text(const std::optional<double>& score) {
  // Prints a score with six decimals, or an empty field when the run gave none.
  return score ? number_text::fixed(*score, 6) : std::string();
}

// The six flips the summary lists, in its order; every other pair counts as unchanged.
constexpr std::array<std::pair<CullDecision, CullDecision>, 6> FLIPS = {{
    {CullDecision::Kept, CullDecision::Rejected},
    {CullDecision::Kept, CullDecision::Undecided},
    {CullDecision::Undecided, CullDecision::Kept},
    {CullDecision::Undecided, CullDecision::Rejected},
    {CullDecision::Rejected, CullDecision::Kept},
    {CullDecision::Rejected, CullDecision::Undecided},
}};

// Kept, kept and flagged, and flagged entries of one profile's list.
struct KeeperCounts {
  uint64_t kept = 0;
  uint64_t kept_flagged = 0;
  uint64_t flagged = 0;
};

KeeperCounts count_keepers(const std::vector<RatedPhoto>& list) {
  KeeperCounts counts;
  for (const RatedPhoto& photo : list) {
    const bool kept = photo.decision == CullDecision::Kept;
    counts.kept += kept ? 1 : 0;
    // kept_flagged counts photos that are both kept and flagged, the shared numerator of precision
    // and coverage.
    counts.kept_flagged += kept && photo.keep_flag ? 1 : 0;
    counts.flagged += photo.keep_flag ? 1 : 0;
  }
  return counts;
}

// "{:.1}% ({}/{})", or the n/a text when the denominator is 0.
std::string ratio_line(std::string_view profile, uint64_t numerator, uint64_t denominator,
                       std::string_view none) {
  // Example: 3 of 4 gives "  profile A: 75.0% (3/4)"; a zero denominator prints the given reason
  // instead of dividing.
  if (denominator == 0) return fmt::format("  profile {}: n/a ({})\n", profile, none);
  const double percent = static_cast<double>(numerator) / static_cast<double>(denominator) * 100.0;
  return fmt::format("  profile {}: {}% ({}/{})\n", profile, number_text::fixed(percent, 1),
                     numerator, denominator);
}

}  // namespace

std::vector<RatedPhoto> join_corpus_labels(
    const std::vector<CorpusRow>& corpus_rows,
    const std::vector<cache::manifest::PhotoRow>& photo_rows) {
  std::unordered_map<std::string_view, const CorpusRow*> labels;
  // Labels are keyed by new_path, which the harness uses as the photo id; a repeated new_path
  // keeps its last row.
  for (const CorpusRow& row : corpus_rows) labels.insert_or_assign(row.new_path, &row);
  std::vector<RatedPhoto> rated;
  rated.reserve(photo_rows.size());
  for (const cache::manifest::PhotoRow& photo : photo_rows) {
    // A photo with no label gets kid "unknown" and keep flag false, so it counts toward neither
    // flagged total.
    const auto label = labels.find(photo.id);
    const bool known = label != labels.end();
    rated.push_back(RatedPhoto{photo.cull_score, photo.id,
                               known ? label->second->kid_id : std::string("unknown"),
                               known && label->second->keep_flag, photo.cull_decision});
  }
  return rated;
}

std::string render_diff_csv(const std::vector<RatedPhoto>& a, const std::vector<RatedPhoto>& b) {
  const auto b_index = index_by_photo_id(b);
  std::string text;
  // Reserves room for the header plus a fixed guess per A photo; longer lines only cause regrowth.
  text.reserve(DIFF_CSV_HEADER.size() + 1 + a.size() * CSV_LINE_RESERVE);
  text += DIFF_CSV_HEADER;
  text += '\n';
  // Lines follow A's order; photos present only in B are not listed.
  for (const RatedPhoto& photo : a) {
    const auto found = b_index.find(photo.photo_id);
    const RatedPhoto* other = found == b_index.end() ? nullptr : found->second;
    // A photo missing from B shows an empty B score, the decision "missing" and flipped 0.
    const bool flipped = other != nullptr && other->decision != photo.decision;
    text += fmt::format(
        "{},{},{},{},{},{},{},{}\n", photo.photo_id, photo.kid_id, photo.keep_flag ? "1" : "0",
        score_text(photo.score), cache::manifest::as_str(photo.decision),
        other ? score_text(other->score) : std::string(),
        other ? cache::manifest::as_str(other->decision) : std::string_view("missing"),
        flipped ? "1" : "0");
  }
  return text;
}

std::expected<size_t, std::string> write_diff_csv(const std::filesystem::path& path,
                                                  const std::vector<RatedPhoto>& a,
                                                  const std::vector<RatedPhoto>& b) {
  if (auto written = write_text_file(path, render_diff_csv(a, b), ExistingFile::Replace); !written)
    return std::unexpected(written.error());
  // The count is one data line per A photo, with the header excluded.
  return a.size();
}

std::string render_comparison_summary(const std::vector<RatedPhoto>& a,
                                      const std::vector<RatedPhoto>& b, std::string_view label_a,
                                      std::string_view label_b,
                                      const std::filesystem::path& csv_path, size_t rows_written) {
  const auto b_index = index_by_photo_id(b);
  std::array<uint64_t, FLIPS.size()> flips{};
  uint64_t unchanged = 0;
  for (const RatedPhoto& photo : a) {
    const auto found = b_index.find(photo.photo_id);
    // A photo missing from B counts neither as a flip nor as unchanged, so flips plus unchanged
    // can fall below the photo total.
    if (found == b_index.end()) continue;
    // Pairs not in FLIPS, such as the same decision in both runs, count as unchanged.
    const auto flip = std::ranges::find(FLIPS, std::pair{photo.decision, found->second->decision});
    if (flip == FLIPS.end()) {
      ++unchanged;
    } else {
      ++flips[static_cast<size_t>(flip - FLIPS.begin())];
    }
  }
  uint64_t total_flipped = 0;
  for (const uint64_t count : flips) total_flipped += count;

  // Keeper counts use each whole list, including photos absent from the other run.
  const KeeperCounts counts_a = count_keepers(a);
  const KeeperCounts counts_b = count_keepers(b);
  // std::map prints kids sorted by id; a kid kept by only one run shows 0 for the other.
  std::map<std::string, std::pair<uint64_t, uint64_t>> per_kid;  // kid -> keepers under (A, B)
  for (const RatedPhoto& photo : a)
    if (photo.decision == CullDecision::Kept) ++per_kid[photo.kid_id].first;
  for (const RatedPhoto& photo : b)
    if (photo.decision == CullDecision::Kept) ++per_kid[photo.kid_id].second;

  // The photo total is A's size; B's size may differ.
  std::string text =
      fmt::format("\n=== batch_rater summary ===\nprofile A: {}\nprofile B: {}\n\nphotos: {}\n",
                  label_a, label_b, a.size());
  // The flips indexes follow FLIPS order, so reordering FLIPS changes what these labels mean.
  text += fmt::format("  flipped K\u2192R:  {:>4}    (kept by A, rejected by B)\n", flips[0]);
  text += fmt::format("  flipped K\u2192U:  {:>4}    (kept by A, undecided by B)\n", flips[1]);
  text += fmt::format("  flipped U\u2192K:  {:>4}\n", flips[2]);
  text += fmt::format("  flipped U\u2192R:  {:>4}\n", flips[3]);
  text += fmt::format("  flipped R\u2192K:  {:>4}    (rejected by A, kept by B)\n", flips[4]);
  text += fmt::format("  flipped R\u2192U:  {:>4}\n", flips[5]);
  text += fmt::format("  unchanged:    {:>4}\n", unchanged);
  text += fmt::format("  total flipped:{:>4}\n", total_flipped);
  text += "\nprecision (Kept \u2229 keep_flag=1 / Kept):\n";
  // Precision divides flagged keepers by all keepers; coverage below divides them by all flagged
  // photos.
  text += ratio_line("A", counts_a.kept_flagged, counts_a.kept, "no kept photos");
  text += ratio_line("B", counts_b.kept_flagged, counts_b.kept, "no kept photos");
  text += "\ncoverage (Kept \u2229 keep_flag=1 / total keep_flag=1):\n";
  text += ratio_line("A", counts_a.kept_flagged, counts_a.flagged, "no flagged photos");
  text += ratio_line("B", counts_b.kept_flagged, counts_b.flagged, "no flagged photos");
  text += "\nper-kid keeper counts (kid_id: A \u2192 B):\n";
  for (const auto& [kid, keepers] : per_kid)
    text += fmt::format("  {}: {} \u2192 {}\n", kid, keepers.first, keepers.second);
  text += fmt::format("\nCSV written to: {} ({} rows)\n", commands::ipc_path::path_text(csv_path),
                      rows_written);
  return text;
}

}  // namespace lumivar::tools
