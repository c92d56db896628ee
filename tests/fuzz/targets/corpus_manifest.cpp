// Fuzz target of the console tools' manifest.csv: the bytes are the file's text, written to a
// scratch folder and read with read_corpus_manifest. A refusal has a message; every row read has
// a relative new_path without a ".." component, and the rows rendered back as a manifest (one kid
// per row) read the same unless a field holds a CR. The line splitter never keeps an LF, the comma
// splitter gives one field more than there are commas, and a number field that parses prints and
// parses back the same.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "../fuzz_support.h"
#include "tools/corpus.h"

namespace tools = lumivar::tools;
namespace fs = std::filesystem;

namespace {

using lumivar::fuzz::require;
using lumivar::fuzz::write_bytes;

const fs::path& scratch() { return lumivar::fuzz::scratch_folder("corpus_manifest"); }

std::vector<tools::CorpusKid> as_kids(const std::vector<tools::CorpusRow>& rows) {
  std::vector<tools::CorpusKid> kids;
  for (const tools::CorpusRow& row : rows) {
    tools::CorpusPhoto photo;
    photo.original_filename = "IMG.CR3";
    photo.new_path = row.new_path;
    photo.capture_time = row.capture_time;
    photo.keep_flag = row.keep_flag;
    kids.push_back(tools::CorpusKid{
        row.kid_id, row.kid_id, {photo}, row.sibling_group_id, 1, row.subject_count_max});
  }
  return kids;
}

void check_splitters(std::string_view text) {
  for (const std::string_view line : tools::split_corpus_lines(text)) {
    require(line.find('\n') == std::string_view::npos);
    const auto fields = tools::split_commas(line);
    require(fields.size() == static_cast<size_t>(std::ranges::count(line, ',')) + 1);
    if (auto number = tools::parse_u32_field(line)) {
      require(tools::parse_u32_field(std::to_string(*number)) == number);
    } else {
      require(!number.error().empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_splitters(text);
  const fs::path file = scratch() / tools::CORPUS_MANIFEST_FILE;
  write_bytes(file, text);
  auto rows = tools::read_corpus_manifest(file);
  if (!rows) {
    require(!rows.error().empty());
    return 0;
  }
  bool line_break_in_field = false;
  for (const tools::CorpusRow& row : *rows) {
    const fs::path path(row.new_path);
    require(!path.is_absolute() && std::ranges::find(path, fs::path("..")) == path.end());
    for (const auto& field :
         {row.new_path, row.kid_id, row.capture_time, row.sibling_group_id.value_or("")})
      line_break_in_field = line_break_in_field || field.find('\r') != std::string::npos;
  }
  // A CR that no LF follows stays in the last line's field; the writer, which never puts a line
  // break into a field, is not asked to reproduce it.
  if (line_break_in_field) return 0;
  write_bytes(file, tools::render_corpus_manifest(as_kids(*rows)));
  auto again = tools::read_corpus_manifest(file);
  require(again && *again == *rows);
  return 0;
}
