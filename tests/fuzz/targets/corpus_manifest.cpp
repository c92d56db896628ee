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

#include "tools/corpus.h"

namespace tools = lumivar::tools;
namespace fs = std::filesystem;

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The scratch folder of this process, "fuzz_corpus_manifest.PID" in memory where possible (every
// save is flushed to disk). libFuzzer ends the process without running exit handlers, so the
// folders of processes that have ended are removed here instead.
const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "fuzz_corpus_manifest.";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        fs::remove_all(entry.path(), ec);
    }
    const fs::path own = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(own, ec);
    if (!fs::create_directory(own, ec)) __builtin_trap();
    return own;
  }();
  return dir;
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good());
}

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
