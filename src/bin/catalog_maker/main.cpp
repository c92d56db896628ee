// catalog_maker: builds a test set ("corpus") from a folder of labelled photos exported with their
// metadata, one sub-folder per kid, keepers marked by a file name ending in "-keep" or "_keep".
// It numbers kids and photos, copies the photos under new names into a new folder, writes
// manifest.csv, reads it back as a check and prints a summary. It never touches an existing
// folder.
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "imaging/error.h"
#include "imaging/media/exif_metadata.h"
#include "imaging/media/file_copy.h"
#include "json/strict_json.h"
#include "text/white_space.h"
#include "tools/corpus.h"
#include "tools/tool_support.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;

constexpr std::string_view TOOL = "catalog_maker";
// This header is both the column hint in the usage text and the exact first line required of a
// --groups file, compared after trimming white space.
constexpr std::string_view GROUPS_HEADER = "folder,subject_count_min,subject_count_max,sibling_group_id";

void print_usage() {
  fmt::print(
      "catalog_maker \u2014 build a benchmark corpus + manifest.csv from a Lightroom export\n"
      "\n"
      "Usage:\n"
      "  catalog_maker \\\n"
      "    --source <dir>     # one sub-folder per kid; keepers end in -keep / _keep\n"
      "    --out <dir>        # must not exist; e.g. fixtures-local/benchmark_corpus\n"
      "    [--groups <csv>]   # {}\n",
      GROUPS_HEADER);
}

std::string os_text(const std::error_code& ec) { return imaging::os_error_text(ec); }

// Text counts as UTF-8 only when to_valid_utf8 leaves it unchanged. This check is applied to
// folder names, file names and extensions.
bool is_utf8(const std::string& text) { return json::to_valid_utf8(text) == text; }

// One row of the --groups file. Kid folders that are not listed keep these defaults: one to one
// faces and no sibling group.
struct GroupSpec {
  std::optional<std::string> sibling_group_id;
  uint32_t subject_count_min = 1;
  uint32_t subject_count_max = 1;
};

// capture_time is the EXIF DateTimeOriginal text and is the first sort key when photos are
// numbered.
struct FoundPhoto {
  fs::path source_path;
  std::string original_filename;
  std::string capture_time;
};

using GroupsMap = std::map<std::string, GroupSpec>;
using KidsMap = std::map<std::string, std::vector<FoundPhoto>>;

// The file must start with GROUPS_HEADER. Every later non-blank line must be
// folder,min,max,sibling. For example, "Ann,1,2," gives Ann min 1, max 2 and no sibling group,
// because an empty fourth column leaves the id unset.
std::expected<GroupsMap, std::string> read_groups(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("read --groups ({}): {}", path_text(path), text.error()));
  const auto lines = split_corpus_lines(*text);
  // An empty file has no first line, so it fails as a header mismatch against an empty string.
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  if (text::trim_unicode_white_space(first) != GROUPS_HEADER) {
    return std::unexpected(
        fmt::format("--groups header mismatch.\n  expected: {}\n  got:      {}", GROUPS_HEADER, first));
  }
  GroupsMap groups;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t line_number = i + 1;
    if (is_blank_line(lines[i])) continue;
    const auto fields = split_commas(lines[i]);
    if (fields.size() != 4) {
      return std::unexpected(
          fmt::format("--groups line {} has {} columns, expected 4: {}", line_number, fields.size(), lines[i]));
    }
    GroupSpec spec;
    auto min = parse_u32_field(fields[1]);
    if (!min) return std::unexpected(fmt::format("--groups line {}: subject_count_min: {}", line_number, min.error()));
    auto max = parse_u32_field(fields[2]);
    if (!max) return std::unexpected(fmt::format("--groups line {}: subject_count_max: {}", line_number, max.error()));
    // Rejects rows such as 0,3 (min below one) and 2,1 (min above max).
    if (*min < 1 || *min > *max) {
      return std::unexpected(
          fmt::format("--groups line {}: need 1 <= subject_count_min <= subject_count_max", line_number));
    }
    spec.subject_count_min = *min;
    spec.subject_count_max = *max;
    if (!fields[3].empty()) spec.sibling_group_id = std::string(fields[3]);
    // emplace returns false when the folder is already a key, so a folder listed twice is an error
    // rather than an overwrite.
    if (!groups.emplace(std::string(fields[0]), std::move(spec)).second) {
      return std::unexpected(fmt::format("--groups line {}: folder {} listed twice", line_number, fields[0]));
    }
  }
  return groups;
}

// The extension's dot is dropped and only ASCII letters are lowercased, so .JPG and .Jpeg match. A
// file with no extension, or a non-UTF-8 one, never counts as a JPEG.
bool is_jpeg_name(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return false;
  extension.erase(0, 1);
  if (!is_utf8(extension)) return false;
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension == "jpg" || extension == "jpeg";
}

// The kid folders of `source` (a folder without JPEGs included) with the photos found in them.
std::expected<KidsMap, std::string> find_photos(const fs::path& source) {
  std::error_code ec;
  fs::directory_iterator kids_it(source, ec);
  if (ec) return std::unexpected(fmt::format("read --source ({}): {}", path_text(source), os_text(ec)));
  KidsMap kids;
  // An error from the last increment ends the loop before the check at its top runs, so ec is
  // checked again after the loop.
  for (const fs::directory_iterator end; kids_it != end; kids_it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("read --source entry: {}", os_text(ec)));
    const fs::path folder = kids_it->path();
    std::error_code type_ec;
    // type_ec is ignored, so an entry whose type cannot be read is skipped as if it were not a
    // folder.
    if (!fs::is_directory(folder, type_ec)) continue;
    const std::string name = folder.filename().string();
    if (!is_utf8(name)) return std::unexpected(fmt::format("{} has no UTF-8 file name", path_text(folder)));
    // The UTF-8 check comes first, so a hidden folder with a non-UTF-8 name still fails the run.
    if (name.starts_with('.')) continue;
    // operator[] inserts an empty list, so a folder without JPEGs stays in the map. The --groups
    // check in run needs that; number_kids drops such folders later.
    auto& photos = kids[name];

    fs::directory_iterator photos_it(folder, ec);
    if (ec) return std::unexpected(fmt::format("read {}: {}", path_text(folder), os_text(ec)));
    for (const fs::directory_iterator photos_end; photos_it != photos_end; photos_it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("read {} entry: {}", path_text(folder), os_text(ec)));
      const fs::path file = photos_it->path();
      if (!fs::is_regular_file(file, type_ec) || !is_jpeg_name(file)) continue;
      auto exif = imaging::media::extract_jpeg_metadata(file);
      if (!exif) return std::unexpected(fmt::format("read EXIF of {}: {}", path_text(file), exif.error().message()));
      // A photo without a capture time stops the run, since numbering sorts on it.
      if (!exif->capture_time) {
        return std::unexpected(
            fmt::format("{} has no EXIF DateTimeOriginal; export with metadata included", path_text(file)));
      }
      const std::string file_name = file.filename().string();
      if (!is_utf8(file_name)) return std::unexpected(fmt::format("{} has no UTF-8 file name", path_text(file)));
      photos.push_back({file, file_name, *exif->capture_time});
    }
    if (ec) return std::unexpected(fmt::format("read {} entry: {}", path_text(folder), os_text(ec)));
  }
  if (ec) return std::unexpected(fmt::format("read --source entry: {}", os_text(ec)));
  return kids;
}

// The stem is the text before the last dot, or the whole name if there is none, lowercased in
// ASCII. For example, "IMG_1_KEEP.jpg" gives "img_1_keep", a keeper, while "keeper.jpg" is not
// one.
bool is_keeper_name(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  std::string stem(file_name.substr(0, dot));
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return stem.ends_with("-keep") || stem.ends_with("_keep");
}

// kids is iterated in std::map key order, and empty folders are skipped without using up a number.
// For example, folders Ann (empty), Ben and Cal become Ben kid_01 and Cal kid_02.
std::expected<std::vector<CorpusKid>, std::string> number_kids(KidsMap kids, const GroupsMap& groups) {
  std::vector<CorpusKid> numbered;
  size_t kid_number = 0;
  for (auto& [folder, photos] : kids) {
    if (photos.empty()) continue;
    CorpusKid kid;
    kid.kid_id = fmt::format("kid_{:02}", ++kid_number);
    kid.folder = folder;
    if (const auto group = groups.find(folder); group != groups.end()) {
      kid.sibling_group_id = group->second.sibling_group_id;
      kid.subject_count_min = group->second.subject_count_min;
      kid.subject_count_max = group->second.subject_count_max;
    }
    // Capture times are compared as text, and equal times fall back to the original file name.
    // photo_idx then counts from 1 in that order.
    std::stable_sort(photos.begin(), photos.end(), [](const FoundPhoto& a, const FoundPhoto& b) {
      return std::tie(a.capture_time, a.original_filename) < std::tie(b.capture_time, b.original_filename);
    });
    for (size_t i = 0; i < photos.size(); ++i) {
      const FoundPhoto& found = photos[i];
      // A comma in any original name stops the whole run before anything is written.
      if (found.original_filename.find(',') != std::string::npos) {
        return std::unexpected(
            fmt::format("{} has a comma in its name; rename it and re-run", path_text(found.source_path)));
      }
      CorpusPhoto photo;
      photo.source_path = found.source_path;
      photo.original_filename = found.original_filename;
      photo.capture_time = found.capture_time;
      photo.photo_idx = i + 1;
      photo.keep_flag = is_keeper_name(found.original_filename);
      // Produces paths like kid_02/photo_007-keep.jpg. The index is padded to three digits, and an
      // index above 999 simply widens.
      photo.new_path = fmt::format("{}/photo_{:03}{}.jpg", kid.kid_id, photo.photo_idx, photo.keep_flag ? "-keep" : "");
      kid.photos.push_back(std::move(photo));
    }
    numbered.push_back(std::move(kid));
  }
  if (numbered.empty()) return std::unexpected(std::string("--source has no kid folders with JPEGs in them"));
  return numbered;
}

// Creates out and its parents, then one folder per kid. Photos are copied with copy_to_new_file.
std::expected<void, std::string> write_corpus(const fs::path& out, const std::vector<CorpusKid>& kids) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", path_text(out), os_text(ec)));
  for (const CorpusKid& kid : kids) {
    const fs::path kid_dir = out / kid.kid_id;
    if (!fs::create_directory(kid_dir, ec) || ec) {
      // create_directory returns false without an error when the folder already exists. That case
      // is reported as file_exists, so a kid folder is never reused.
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      return std::unexpected(fmt::format("create {}: {}", path_text(kid_dir), os_text(ec)));
    }
    for (const CorpusPhoto& photo : kid.photos) {
      const fs::path destination = out / photo.new_path;
      if (auto copied = imaging::media::copy_to_new_file(photo.source_path, destination); !copied) {
        return std::unexpected(fmt::format("copy {} \u2192 {}: {}", path_text(photo.source_path),
                                           path_text(destination), os_text(copied.error())));
      }
    }
  }
  return {};
}

// The order is: check that --out is absent, read --groups, scan --source, match groups to folders,
// number the photos, copy them, write manifest.csv, read it back, and print the summary.
std::expected<void, std::string> run(std::span<char* const> args) {
  constexpr std::string_view OPTIONS[] = {"--source", "--out", "--groups"};
  auto parsed = read_tool_args(args, OPTIONS);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->help) {
    print_usage();
    return {};
  }
  const auto source = parsed->value("--source");
  if (!source) return std::unexpected(std::string("--source is required (see --help)"));
  const auto out_text = parsed->value("--out");
  if (!out_text) return std::unexpected(std::string("--out is required (see --help)"));
  const fs::path out(*out_text);
  std::error_code ec;
  // symlink_status counts a dangling link as existing. A status that cannot be read gives a type
  // other than not_found, which also refuses.
  if (fs::symlink_status(out, ec).type() != fs::file_type::not_found) {
    return std::unexpected(
        fmt::format("{} already exists; pick a new --out (this tool never overwrites a corpus)", path_text(out)));
  }

  // Without --groups this map stays empty, so every kid gets the GroupSpec-style defaults.
  GroupsMap groups;
  if (const auto groups_file = parsed->value("--groups")) {
    auto read = read_groups(*groups_file);
    if (!read) return std::unexpected(read.error());
    groups = std::move(*read);
  }
  auto kids = find_photos(*source);
  if (!kids) return std::unexpected(kids.error());
  // Every folder named in --groups must be one found in --source, including folders without JPEGs.
  // Dot folders were never added, so naming one fails here before anything is written.
  for (const auto& [folder, spec] : groups) {
    if (!kids->contains(folder))
      return std::unexpected(fmt::format("--groups names folder {}, which is not in --source", folder));
  }
  auto numbered = number_kids(std::move(*kids), groups);
  if (!numbered) return std::unexpected(numbered.error());

  // The photos are copied before the manifest is written. Each step returns its own error
  // unchanged.
  if (auto written = write_corpus(out, *numbered); !written) return written;
  const fs::path manifest = out / CORPUS_MANIFEST_FILE;
  // ExistingFile::Refuse keeps an existing manifest from being overwritten.
  if (auto written = write_text_file(manifest, render_corpus_manifest(*numbered), ExistingFile::Refuse); !written) return written;
  // The manifest is read back as a check, and the photo count printed below comes from these rows.
  auto rows = read_corpus_manifest(manifest);
  if (!rows) return std::unexpected(rows.error());

  fmt::print("\u2713 wrote {} photo(s) to {}\n", rows->size(), *out_text);
  for (const CorpusKid& kid : *numbered) {
    // Keepers are counted from keep_flag, which was set from the original file name.
    const auto keepers = std::count_if(kid.photos.begin(), kid.photos.end(), [](const CorpusPhoto& p) { return p.keep_flag; });
    fmt::print("  {}  \u2190 {}  {} photo(s), {} keeper(s), faces {}\u2013{}{}\n", kid.kid_id, kid.folder, kid.photos.size(),
               keepers, kid.subject_count_min, kid.subject_count_max,
               kid.sibling_group_id ? fmt::format(", sibling group {}", *kid.sibling_group_id) : std::string());
  }
  fmt::print("  next: point --corpus-dir / SMOKE_CORPUS_DIR at {}, then regenerate baselines\n", *out_text);
  return {};
}

}  // namespace
}  // namespace lumivar::tools

// Hands the tool name and run to run_tool.
int main(int argc, char** argv) { return lumivar::tools::run_tool(lumivar::tools::TOOL, argc, argv, lumivar::tools::run); }
