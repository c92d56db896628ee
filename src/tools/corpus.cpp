/*
 * Reads and writes the test-set manifest. The reader loads the file as UTF-8, splits it into lines
 * and then into comma fields, and checks the header plus each line's column count, count field and
 * path. It then copies the kept columns into CorpusRow values. The writer emits the header and one
 * line per photo in the same nine-column order. The helpers work on string views into the loaded
 * text, so everything kept after the read is copied.
 */
#include "tools/corpus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "imaging/error.h"
#include "json/strict_json.h"
#include "text/white_space.h"

namespace lumivar::tools {
namespace {

constexpr size_t MANIFEST_COLUMNS = 9;

// A new_path must name a file inside the test-set folder.
bool stays_inside(std::string_view new_path) {
  // Absolute paths and any ".." component are refused, for example "a/../../x"; components are
  // compared whole, so "a..b" passes.
  if (new_path.starts_with('/')) return false;
  for (const auto& part : std::filesystem::path(new_path)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_corpus_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    // A last line without LF is kept as it is, including a trailing CR; the header trim and the
    // blank test treat that CR as white space.
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

bool is_blank_line(std::string_view line) { return text::trim_unicode_white_space(line).empty(); }

std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    // An empty line yields one empty field.
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

std::expected<uint32_t, std::string> parse_u32_field(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Example: "4294967296" passes UINT32_MAX on its last digit. "99999999999x" still reports the
    // invalid digit, because every character is checked before the overflow error is returned.
    if (value > UINT32_MAX) {
      too_large = true;
      value = UINT32_MAX + 1ull;  // keeps the product small; every later digit is still checked
    }
  }
  if (too_large) return std::unexpected(std::string("number too large to fit in target type"));
  return static_cast<uint32_t>(value);
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(imaging::os_error_text(std::error_code(errno, std::system_category())));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried. errno is saved before close, which may
      // overwrite it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(imaging::os_error_text(std::error_code(err, std::system_category())));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The file counts as UTF-8 only when the conversion leaves it byte for byte unchanged.
  if (json::to_valid_utf8(text) != text) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::vector<CorpusRow>, std::string> read_corpus_manifest(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("read corpus CSV ({}): {}", path.string(), text.error()));
  const auto lines = split_corpus_lines(*text);
  if (lines.empty()) return std::unexpected(std::string("corpus CSV is empty"));
  // Only the header is trimmed; data lines are split as they stand, so spaces around commas stay
  // in the fields.
  if (text::trim_unicode_white_space(lines[0]) != CORPUS_MANIFEST_HEADER) {
    return std::unexpected(fmt::format("corpus CSV header mismatch.\n  expected: {}\n  got:      {}",
                                       CORPUS_MANIFEST_HEADER, lines[0]));
  }
  std::vector<CorpusRow> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t line_number = i + 1;
    const std::string_view line = lines[i];
    if (is_blank_line(line)) continue;
    const auto fields = split_commas(line);
    if (fields.size() != MANIFEST_COLUMNS) {
      return std::unexpected(fmt::format("corpus CSV line {} has {} columns, expected 9: {}", line_number,
                                         fields.size(), line));
    }
    // Column 7 is checked before the path, so a line that fails both checks reports the count.
    auto max = parse_u32_field(fields[7]);
    if (!max) return std::unexpected(fmt::format("corpus CSV line {}: subject_count_max: {}", line_number, max.error()));
    if (!stays_inside(fields[1])) {
      return std::unexpected(
          fmt::format("corpus CSV line {}: new_path leaves the corpus folder: {}", line_number, fields[1]));
    }
    CorpusRow row;
    row.new_path = std::string(fields[1]);
    row.kid_id = std::string(fields[2]);
    // Only the exact text "1" counts as flagged; anything else is false.
    row.keep_flag = fields[4] == "1";
    row.capture_time = std::string(fields[5]);
    row.subject_count_max = *max;
    // An empty last column becomes no sibling group, which matches what the writer prints when
    // there is none.
    if (!fields[8].empty()) row.sibling_group_id = std::string(fields[8]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_corpus_manifest(const std::vector<CorpusKid>& kids) {
  std::string text(CORPUS_MANIFEST_HEADER);
  text += '\n';
  for (const CorpusKid& kid : kids) {
    for (const CorpusPhoto& photo : kid.photos) {
      // Fields are written without quoting or escaping, in header column order; a kid with no
      // photos adds no line.
      text += fmt::format("{},{},{},{},{},{},{},{},{}\n", photo.original_filename, photo.new_path, kid.kid_id,
                          photo.photo_idx, photo.keep_flag ? "1" : "0", photo.capture_time, kid.subject_count_min,
                          kid.subject_count_max, kid.sibling_group_id.value_or(""));
    }
  }
  return text;
}

}  // namespace lumivar::tools
