/*
 * Tests the source scanner, walk_source_photos and list_source_photos, on a tree of real files and
 * links. The tests check which files are listed, their natural order, their byte total and their
 * refusals on missing or non-folder sources. They also check the helpers the scanner is built
 * from: extension matching, stem keys, dot entries, natural comparison and finding a RAW file's
 * camera JPEG. Expected results are compared by file name only, through names().
 */
#include "imaging/media/scanner.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;

// Keeps only file names, so results can be compared with the plain expected lists.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(Scanner, ListsPhotosDropsTwinsAndHiddenEntriesInNaturalOrder) {
  testing::TempDir dir;
  const fs::path card = dir / ".card";  // a source whose own name begins with "." is walked
  const char* files[] = {
      "DCIM/100CANON/IMG_0001.CR2",
      "DCIM/100CANON/IMG_0001.JPG",  // twin dropped
      "a/IMG_0002.cr2",
      "a/IMG_0002.JPG",  // extension case ignored
      "b/IMG_0003.CR2",
      "b/img_0003.JPG",  // stem case kept
      "c/IMG_0004.JPG",
      "d/IMG_0004.NEF",  // different folders
      "e/IMG_0005.NEF",
      "e/IMG_0005.TIF",  // any image extension is a twin
      "IMG_0010.JPG",
      "IMG_0009.JPG",
      "IMG_0100.JPG",
      "deep/1/2/3/IMG_0011.jpeg",
      "DSC_2.NEF",
      "DSC_10.NEF",
      "DSC_1.NEF",
      "notes.txt",
      "IMG_0001.HEIC",
      "IMG_0001.CR2.bak",
      ".IMG_0006.JPG",
      ".Trashes/IMG_0007.JPG",
      "x/.thumbnails/IMG_0008.JPG",
      ".cr2",
      "noext",
      "trailing.",
  };
  // Every file gets a different size (7, 14, 21, ... bytes), so total_bytes shows exactly which
  // files were counted; file names are unique, so they serve as keys.
  std::map<std::string, uint64_t> sizes;
  size_t n = 1;
  for (const char* f : files) {
    const std::string content(n * 7, 'p');
    testing::write_file(card / f, content);
    sizes[fs::path(f).filename().string()] = content.size();
    ++n;
  }
  // A link to a file inside the source and a folder link to a file outside it are both absent from
  // the expected list.
  fs::create_symlink(card / "IMG_0009.JPG", card / "IMG_0900.JPG");
  fs::create_directories(dir / "elsewhere");
  testing::write_file(dir / "elsewhere" / "IMG_0901.JPG", "x");
  fs::create_directory_symlink(dir / "elsewhere", card / "linked");

  // DSC_10 follows DSC_2 by numeric value, and img_0003.JPG sorts after every upper-case name.
  const std::vector<std::string> expected = {
      "DSC_1.NEF",    "DSC_2.NEF",     "DSC_10.NEF",   "IMG_0001.CR2", "IMG_0002.cr2",
      "IMG_0003.CR2", "IMG_0004.JPG",  "IMG_0004.NEF", "IMG_0005.NEF", "IMG_0009.JPG",
      "IMG_0010.JPG", "IMG_0011.jpeg", "IMG_0100.JPG", "img_0003.JPG",
  };
  auto copy = walk_source_photos(card);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(names(copy->paths), expected);
  uint64_t total = 0;
  for (const auto& name : expected) total += sizes.at(name);
  EXPECT_EQ(copy->total_bytes, total);
  // Every path starts with the source path as given, so results stay under the source.
  for (const auto& p : copy->paths) EXPECT_EQ(p.string().rfind(card.string(), 0), 0u) << p;

  auto reference = list_source_photos(card);
  ASSERT_TRUE(reference);
  EXPECT_EQ(*reference, copy->paths);
}

TEST(Scanner, EmptySourceAndRefusals) {
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  testing::write_file(dir / "empty" / "readme.txt", "x");
  // A folder holding only non-photo files is a success with no paths and zero bytes, not an error.
  auto empty = walk_source_photos(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->paths.empty());
  EXPECT_EQ(empty->total_bytes, 0u);

  const fs::path missing = dir / "missing";
  EXPECT_EQ(walk_source_photos(missing).error().message(),
            fmt::format("Directory not found: {}", missing.string()));
  EXPECT_EQ(list_source_photos(missing).error().kind, ImagingErrorKind::DirectoryNotFound);
  testing::write_file(dir / "file.jpg", "x");
  EXPECT_EQ(list_source_photos(dir / "file.jpg").error().message(),
            fmt::format("Path is not a directory: {}", (dir / "file.jpg").string()));

  // A source that is itself a link to a folder is followed.
  testing::write_file(dir / "real" / "IMG_1.JPG", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto linked = list_source_photos(dir / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(names(*linked), std::vector<std::string>{"IMG_1.JPG"});
}

TEST(Scanner, ExtensionTests) {
  // Extensions match regardless of case and only on the last suffix; a bare ".cr2", a trailing dot
  // and a trailing space give no match.
  EXPECT_TRUE(path_has_extension("a/IMG.Cr2", RAW_EXTENSIONS));
  EXPECT_TRUE(path_has_extension("IMG.TIFF", IMAGE_EXTENSIONS));
  EXPECT_FALSE(path_has_extension(".cr2", RAW_EXTENSIONS));
  EXPECT_FALSE(path_has_extension("IMG.", IMAGE_EXTENSIONS));
  EXPECT_FALSE(path_has_extension("IMG.jpg ", IMAGE_EXTENSIONS));
  EXPECT_TRUE(path_has_extension("IMG_0001.tar.cr2", RAW_EXTENSIONS));
  EXPECT_TRUE(is_supported_photo_file("IMG.gif"));
  EXPECT_FALSE(is_supported_photo_file(".IMG.gif"));
  EXPECT_FALSE(is_supported_photo_file("IMG.heic"));
  // The key pairs the parent folder with the stem, keeping inner dots such as ".tar".
  EXPECT_EQ(photo_stem_key("a/IMG_0001.tar.cr2"), (StemKey{"a", "IMG_0001.tar"}));
  EXPECT_TRUE(is_dot_entry("root/.hidden", 1));
  EXPECT_FALSE(is_dot_entry(".root", 0));
}

TEST(Scanner, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Digit runs compare by value, and for equal values more leading zeros sort first. Plain and
  // no-break spaces are ignored, upper case sorts before lower case, and a proper prefix comes
  // first.
  const Case cases[] = {
      {"IMG_0009.CR2", "IMG_0010.CR2", -1},
      {"IMG_9.CR2", "IMG_10.CR2", -1},
      {"a01b", "a1b", -1},
      {"a9", "a10", -1},
      {"IMG1.jpg", "IMG 1.jpg", 0},
      {"B", "a", -1},
      {"x", "x", 0},
      {"", "a", -1},
      {"a2b", "a12", -1},
      {"a10", "a9", 1},
      {"abc", "ab", 1},
      {"0010", "010", -1},
      {"x\u00a0y", "xy", 0},
      {"\u00e9", "z", 1},
  };
  for (const Case& c : cases) {
    const int r = compare_natural(c.a, c.b);
    // Only the sign of compare_natural is checked, since its magnitude can be anything.
    EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(Scanner, FindsTheCameraJpegOfARawFile) {
  testing::TempDir dir;
  testing::write_file(dir / "one" / "IMG_0001.CR2", "r");
  // The lookup skips a folder named like the twin and finds the .jpeg file.
  fs::create_directories(dir / "one" / "IMG_0001.jpg");  // a folder is never the twin
  testing::write_file(dir / "one" / "IMG_0001.jpeg", "j");
  EXPECT_EQ(find_camera_jpeg_sibling(dir / "one" / "IMG_0001.CR2"), dir / "one" / "IMG_0001.jpeg");

  testing::write_file(dir / "two" / "IMG_0001.CR2", "r");
  testing::write_file(dir / "two" / "img_0001.jpg", "j");
  // The stem must match in case, a JPEG has no camera JPEG of its own, and a missing folder gives
  // nullopt.
  EXPECT_EQ(find_camera_jpeg_sibling(dir / "two" / "IMG_0001.CR2"), std::nullopt);
  EXPECT_EQ(find_camera_jpeg_sibling(dir / "two" / "img_0001.jpg"), std::nullopt);
  EXPECT_EQ(find_camera_jpeg_sibling(dir / "missing" / "IMG_0001.CR2"), std::nullopt);
}

}  // namespace
}  // namespace lumivar::imaging::media
