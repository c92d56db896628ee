/*
 * Lists the photos under a source folder and puts them in order. walk_directory collects supported
 * regular files depth-first. list_walked then removes image files that share folder and stem with
 * a RAW file, and sorts the rest by file name with compare_code_points, the natural order that
 * compare_natural also exposes. Names are validated and decoded from UTF-8 by hand; invalid names
 * sort as empty text. walk_source_photos and list_source_photos differ only in whether sizes are
 * read and summed.
 */
#include "imaging/media/scanner.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "lumivar_photographer_lib::imaging::media::scanner";

// Declared ahead because list_walked uses it; it is defined after the public functions.
int compare_code_points(const std::u32string& a, const std::u32string& b);

// Rejects stray continuation bytes, lead bytes above 0xF7, truncated sequences, overlong forms,
// surrogates and code points above 0x10FFFF. Example: the bytes C0 80 give cp 0 with n = 1 and
// fail the cp < 0x80 test.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must lie inside the text.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Decodes valid UTF-8 into code points (the caller checked validity).
std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    // The bound matters only for invalid input; after is_valid_utf8, every sequence is complete.
    for (size_t k = 1; k <= n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

// Covers ASCII tab through carriage return, space, and the listed Unicode white-space code points.
// All of these are skipped by the natural comparison.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool name_begins_with_dot(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// Maps an errno value to the word used in the warning text; any unlisted value becomes Other.
std::string io_error_kind_name(const std::error_code& ec) {
  switch (ec.value()) {
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case ENOTDIR:
      return "NotADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EIO:
      return "Uncategorized";
    default:
      return "Other";
  }
}

void warn_unreadable(const std::error_code& ec) {
  log::warn(kTarget,
            fmt::format("Skipping unreadable source entry: Some({})", io_error_kind_name(ec)));
}

// size stays 0 when sizes are not requested or cannot be read.
struct WalkedFile {
  fs::path path;
  uint64_t size = 0;
};

// Depth-first walk in enumeration order; a subdirectory's content follows its own entry.
void walk_directory(const fs::path& dir, size_t depth, bool with_sizes,
                    std::vector<WalkedFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    warn_unreadable(ec);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends this folder's walk; it is logged once after the loop.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Dot entries are never listed or entered at any depth below the root.
    if (is_dot_entry(entry.path(), depth + 1)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // here and is skipped.
    const fs::file_status status = entry.symlink_status(sec);
    if (sec) {
      warn_unreadable(sec);
      continue;
    }
    if (fs::is_directory(status)) {
      walk_directory(entry.path(), depth + 1, with_sizes, out);
      continue;
    }
    if (!fs::is_regular_file(status) || !is_supported_photo_file(entry.path())) continue;
    WalkedFile file{entry.path(), 0};
    if (with_sizes) {
      std::error_code zec;
      const auto size = entry.file_size(zec);
      // A failed size read counts as 0 bytes; the file is still listed.
      file.size = zec ? 0 : size;
    }
    out.push_back(std::move(file));
  }
  if (ec) warn_unreadable(ec);
}

std::expected<std::vector<WalkedFile>, ImagingError> list_walked(const fs::path& source,
                                                                 bool with_sizes) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  // Unlike the entries below it, the root is examined with status, which follows a link.
  if (ec || !fs::exists(status)) {
    return std::unexpected(ImagingError::make(ImagingErrorKind::DirectoryNotFound,
                                              json::to_valid_utf8(source.string())));
  }
  if (!fs::is_directory(status)) {
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::NotADirectory, json::to_valid_utf8(source.string())));
  }
  std::vector<WalkedFile> walked;
  walk_directory(source, 0, with_sizes, walked);

  // Collects the folder and stem of every RAW file so that an image with the same pair can be
  // dropped. Example: DCIM/IMG_1.CR2 and DCIM/IMG_1.JPG keep only the CR2, while DCIM/img_1.jpg
  // stays because stems compare case-sensitively.
  RawStemSet raw_stems;
  for (const auto& f : walked) {
    if (path_has_extension(f.path, RAW_EXTENSIONS)) raw_stems.insert(photo_stem_key(f.path));
  }
  std::erase_if(walked, [&](const WalkedFile& f) { return !is_listed_photo(raw_stems, f.path); });

  // Names are decoded once, not on every comparison.
  auto sort_name = [](const fs::path& p) {
    const std::string name = p.filename().string();
    return is_valid_utf8(name) ? to_code_points(name) : std::u32string();
  };
  std::vector<std::pair<std::u32string, WalkedFile>> keyed;
  keyed.reserve(walked.size());
  for (auto& f : walked) keyed.emplace_back(sort_name(f.path), std::move(f));
  // Stable, so names that compare equal keep the walk order. This includes all invalid-UTF-8
  // names, which become empty.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return compare_code_points(a.first, b.first) < 0;
  });
  std::vector<WalkedFile> result;
  result.reserve(keyed.size());
  for (auto& [name, f] : keyed) result.push_back(std::move(f));
  return result;
}

}  // namespace

bool path_has_extension(const fs::path& path, std::span<const std::string_view> table) {
  const std::string ext_with_dot = path.extension().string();
  // Rejects a missing extension and a bare dot. filesystem::path gives no extension for a name
  // like .cr2, whose dot begins the stem.
  if (ext_with_dot.size() < 2) return false;
  const std::string_view ext = std::string_view(ext_with_dot).substr(1);
  if (!is_valid_utf8(ext)) return false;
  for (std::string_view entry : table) {
    if (entry.size() != ext.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < ext.size() && equal; ++i) {
      char c = ext[i];
      // Only ASCII letters are lowered. The tables hold lowercase entries, so any other byte must
      // match exactly.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      equal = c == entry[i];
    }
    if (equal) return true;
  }
  return false;
}

bool is_supported_photo_file(const fs::path& path) {
  if (!path_has_extension(path, RAW_EXTENSIONS) && !path_has_extension(path, IMAGE_EXTENSIONS))
    return false;
  return !name_begins_with_dot(path);
}

size_t StemKeyHash::operator()(const StemKey& key) const {
  // Combines the two hashes as parent x 31 + stem; equality still compares both members exactly.
  return fs::hash_value(key.parent) * 31 + std::hash<std::string>{}(key.stem);
}

StemKey photo_stem_key(const fs::path& path) {
  return StemKey{path.parent_path(), path.stem().string()};
}

bool is_listed_photo(const RawStemSet& raw_stems, const fs::path& path) {
  if (!is_supported_photo_file(path)) return false;
  if (path_has_extension(path, RAW_EXTENSIONS)) return true;
  // A supported non-RAW file is listed only when no RAW file shares its folder and stem.
  return !raw_stems.contains(photo_stem_key(path));
}

bool is_dot_entry(const fs::path& path, size_t depth) {
  // Depth 0 is the root, which is kept even if its name begins with a dot.
  return depth >= 1 && name_begins_with_dot(path);
}

std::expected<SourceListing, ImagingError> walk_source_photos(const fs::path& source) {
  auto walked = list_walked(source, true);
  if (!walked) return std::unexpected(std::move(walked.error()));
  SourceListing listing;
  listing.paths.reserve(walked->size());
  for (auto& f : *walked) {
    // Files whose size could not be read add 0.
    listing.total_bytes += f.size;
    listing.paths.push_back(std::move(f.path));
  }
  return listing;
}

std::expected<std::vector<fs::path>, ImagingError> list_source_photos(const fs::path& source) {
  auto walked = list_walked(source, false);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<fs::path> paths;
  paths.reserve(walked->size());
  for (auto& f : *walked) paths.push_back(std::move(f.path));
  return paths;
}

int compare_natural(std::string_view a_text, std::string_view b_text) {
  // Invalid UTF-8 on either side compares as empty text, so it sorts before any name holding a
  // non-white-space character.
  return compare_code_points(is_valid_utf8(a_text) ? to_code_points(a_text) : std::u32string(),
                             is_valid_utf8(b_text) ? to_code_points(b_text) : std::u32string());
}

namespace {

int compare_code_points(const std::u32string& a, const std::u32string& b) {
  size_t ai = 0, bi = 0;
  while (true) {
    while (ai < a.size() && is_white_space(a[ai])) ++ai;
    while (bi < b.size() && is_white_space(b[bi])) ++bi;
    // After skipped white space, the text that ends first is smaller; example: "a" < "a b".
    if (ai == a.size() && bi == b.size()) return 0;
    if (ai == a.size()) return -1;
    if (bi == b.size()) return 1;
    if (is_digit(a[ai]) && is_digit(b[bi])) {
      // A run starting with 0 compares digit by digit from the left, and a shorter run that is a
      // prefix is smaller. Example: 01 < 1 because 0 < 1, and 007 < 0070.
      if (a[ai] == U'0' || b[bi] == U'0') {
        while (true) {
          const bool ad = ai < a.size() && is_digit(a[ai]);
          const bool bd = bi < b.size() && is_digit(b[bi]);
          if (!ad && !bd) break;
          if (!ad) return -1;
          if (!bd) return 1;
          if (a[ai] != b[bi]) return a[ai] < b[bi] ? -1 : 1;
          ++ai, ++bi;
        }
      } else {
        // Without a leading zero, the longer run is larger; for equal lengths the first differing
        // digit decides. Example: 2 against 10 first remembers 1 (2 > 1), but returns -1 because
        // the first run ends first.
        int remembered = 0;
        while (true) {
          const bool ad = ai < a.size() && is_digit(a[ai]);
          const bool bd = bi < b.size() && is_digit(b[bi]);
          if (!ad && !bd) break;
          if (!ad) return -1;
          if (!bd) return 1;
          if (remembered == 0 && a[ai] != b[bi]) remembered = a[ai] < b[bi] ? -1 : 1;
          ++ai, ++bi;
        }
        if (remembered != 0) return remembered;
      }
      // Equal digit runs fall through, and the comparison resumes after them.
      continue;
    }
    if (a[ai] != b[bi]) return a[ai] < b[bi] ? -1 : 1;
    ++ai, ++bi;
  }
}

}  // namespace

std::optional<fs::path> find_camera_jpeg_sibling(const fs::path& raw_path) {
  if (!path_has_extension(raw_path, RAW_EXTENSIONS)) return std::nullopt;
  const std::string stem = raw_path.stem().string();
  const fs::path parent = raw_path.parent_path();
  // A RAW path with no stem or no parent folder gives nothing without searching.
  if (stem.empty() || parent.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the search with nothing, even if a later entry would have
    // matched.
    if (ec) return std::nullopt;
    std::error_code sec;
    const fs::file_status status = it->symlink_status(sec);
    // Skips directories, links and entries whose status cannot be read. The stem must match
    // exactly, so a difference in case does not match.
    if (sec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const fs::path& candidate = it->path();
    if (candidate.stem().string() == stem && path_has_extension(candidate, IMAGE_EXTENSIONS))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace lumivar::imaging::media
