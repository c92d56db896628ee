// The test set ("corpus") of the console tools: a folder with one sub-folder per kid holding
// renamed copies of the kid's photos, and at its root `manifest.csv`, which lists every photo with
// its labels. The file is plain comma-separated UTF-8 text without quoting; lines end with LF. The
// writer never puts a comma or line break into a field; the reader splits every line at every
// comma.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::tools {

inline constexpr std::string_view CORPUS_MANIFEST_FILE = "manifest.csv";
inline constexpr std::string_view CORPUS_MANIFEST_HEADER =
    "original_filename,new_path,kid_id,photo_idx,keep_flag,capture_time,subject_count_min,"
    "subject_count_max,sibling_group_id";

// One data line as the tools use it. Value type.
struct CorpusRow {
  std::string new_path;  // relative to the test-set folder, never leaving it
  std::string kid_id;
  std::string capture_time;
  std::optional<std::string> sibling_group_id;
  uint32_t subject_count_max = 0;
  bool keep_flag = false;
  friend bool operator==(const CorpusRow&, const CorpusRow&) = default;
};

// One photo of a kid as the builder writes it. Value type.
struct CorpusPhoto {
  std::filesystem::path source_path;
  std::string original_filename;
  std::string new_path;
  std::string capture_time;
  size_t photo_idx = 0;
  bool keep_flag = false;
};

// One kid with its photos in photo_idx order. Value type.
struct CorpusKid {
  std::string kid_id;
  std::string folder;
  std::vector<CorpusPhoto> photos;
  std::optional<std::string> sibling_group_id;
  uint32_t subject_count_min = 1;
  uint32_t subject_count_max = 1;
};

// The rows of the manifest file at `path`, in file order, or the first failure's text:
// "read corpus CSV ({}): {}", "corpus CSV is empty", "corpus CSV header mismatch.\n  expected:
// {}\n  got:      {}", "corpus CSV line {} has {} columns, expected 9: {}", "corpus CSV line {}:
// subject_count_max: {}", or "corpus CSV line {}: new_path leaves the corpus folder: {}" for an
// absolute new_path or one with a ".." component.
std::expected<std::vector<CorpusRow>, std::string> read_corpus_manifest(const std::filesystem::path& path);

// The complete text of manifest.csv for `kids`, in list order.
std::string render_corpus_manifest(const std::vector<CorpusKid>& kids);

// The lines of a text file as the corpus files are read: split at LF, a CR before an LF dropped
// with it, no last line for a trailing LF.
std::vector<std::string_view> split_corpus_lines(std::string_view text);

// True when the line is empty or white space only.
bool is_blank_line(std::string_view line);

// The line split at every comma (n commas give n + 1 fields).
std::vector<std::string_view> split_commas(std::string_view line);

// An unsigned 32-bit decimal: an optional "+" then digits only. Errors: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in target type".
std::expected<uint32_t, std::string> parse_u32_field(std::string_view text);

// The whole file as UTF-8 text; errors: the operating system's text, or "stream did not contain
// valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace lumivar::tools
