// Photo listing: which files of a memory card or folder are photos, and in which order ingest takes
// them. Owns the RAW and image extension tables, the recursive source walk (dot entries and links
// below the root are never listed nor entered), the rule that leaves out the camera's JPEG twin of
// a RAW file, the natural file-name order, and the lookup of that twin when a RAW file cannot be
// decoded.
//
// Everything here is synchronous and keeps no state between calls; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "imaging/error.h"

namespace lumivar::imaging::media {

inline constexpr std::array<std::string_view, 9> RAW_EXTENSIONS = {
    "cr2", "cr3", "nef", "arw", "raf", "orf", "dng", "pef", "rw2"};
inline constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {"jpg",  "jpeg", "png", "webp",
                                                                     "tiff", "tif",  "bmp", "gif"};
inline constexpr std::array<std::string_view, 2> JPEG_EXTENSIONS = {"jpg", "jpeg"};

// True iff the path has an extension, it is valid UTF-8 and it equals an entry of `table` ignoring
// ASCII case only ("CR2" matches "cr2"; a name such as ".cr2" has no extension).
bool path_has_extension(const std::filesystem::path& path, std::span<const std::string_view> table);

// Extension in either table and a file name that does not begin with ".".
bool is_supported_photo_file(const std::filesystem::path& path);

// (parent folder, stem) of a path; compared exactly, case-sensitively.
struct StemKey {
  std::filesystem::path parent;
  std::string stem;  // the operating system's bytes of the stem
  bool operator==(const StemKey&) const = default;
};
struct StemKeyHash {
  size_t operator()(const StemKey& key) const;
};
using RawStemSet = std::unordered_set<StemKey, StemKeyHash>;

StemKey photo_stem_key(const std::filesystem::path& path);

// RAW files are always listed; an image only when no RAW file of the listing has its folder and
// stem. Unsupported files and names beginning with "." are never listed.
bool is_listed_photo(const RawStemSet& raw_stems, const std::filesystem::path& path);

// The walk filter of recursive source walks: true when the entry at `depth` (0 = the root) must be
// dropped because its file name begins with "."; a dropped directory is not entered. The root is
// never dropped.
bool is_dot_entry(const std::filesystem::path& path, size_t depth);

// Listing of a source for copy ingest: the photo paths in natural file-name order and the sum of
// their sizes in bytes.
struct SourceListing {
  std::vector<std::filesystem::path> paths;
  uint64_t total_bytes = 0;
};

// Walks the tree under `source` depth-first (links below the root are neither listed nor entered,
// dot entries are dropped), keeps supported regular files, drops the image twins of RAW files and
// sorts by compare_natural of the file names (stable). Unreadable entries are logged and skipped.
// Errors: DirectoryNotFound when the source's metadata cannot be read, NotADirectory when it is not
// a directory; both carry the path text.
std::expected<SourceListing, ImagingError> walk_source_photos(const std::filesystem::path& source);

// The same listing without the sizes (reference ingest). Same errors.
std::expected<std::vector<std::filesystem::path>, ImagingError> list_source_photos(
    const std::filesystem::path& source);

// Natural order of two texts: white space is skipped, runs of ASCII digits compare by value
// (left-aligned when either run begins with "0"), other characters by code point. Returns <0, 0,
// >0.
int compare_natural(std::string_view a, std::string_view b);

// The first regular file in the RAW file's folder with the same stem (exactly) and an image
// extension, in the operating system's enumeration order; nothing for a non-RAW path or on any
// failure.
std::optional<std::filesystem::path> find_camera_jpeg_sibling(
    const std::filesystem::path& raw_path);

}  // namespace lumivar::imaging::media
