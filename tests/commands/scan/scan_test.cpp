/*
 * Tests the directory scan and its command. scan_directory walks a real temporary tree, and its
 * ScanResult is checked for which files are listed, their image and capture marks, extensions,
 * counts and order. scan_result_json then turns that result into the reply. The command tests go
 * through AppCommandTest: its result text starts with FAILED and a code when the path check or the
 * scan refuses, and its invoke reports a path that is not a string as rejected.
 */
#include "commands/scan/scan.h"

#include <gtest/gtest.h>

#include "commands/app_command_fixture.h"

namespace lumivar::commands::scan {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::AppCommandTest;
using lumivar::testing::json_text;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// name -> (is_image, is_capture, extension)
std::map<std::string, std::tuple<bool, bool, std::string>> marks(const ScanResult& result) {
  // Keyed by full path, so a repeated path would collapse into one entry; the size check in the
  // first test therefore also shows that no file is listed twice.
  std::map<std::string, std::tuple<bool, bool, std::string>> out;
  for (const auto& f : result.files) out[f.path] = {f.is_image, f.is_capture, f.extension};
  return out;
}

// The tree mixes raw and JPEG files, hidden entries, an empty folder and two symlinks. The
// expected eight entries show that names starting with a dot, files under such folders, empty
// folders and both symlinks are left out.
TEST(ScanDirectory, ListsRegularFilesWithPhotoMarks) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "IMG_1.CR2", "raw!");
  write_file(root / "IMG_1.JPG", "jpeg");
  write_file(root / "img_1.jpg", "");
  write_file(root / "notes.txt", "n");
  write_file(root / "README", "r");
  write_file(root / "sub/deeper/DSC_0001.NEF", "nef");
  write_file(root / "sub/IMG_1.JPG", "other folder");
  write_file(root / "sub/Caf\xc3\x89.\xc3\x89XT", "");
  write_file(root / ".thumbs/IMG_9.JPG", "hidden");
  write_file(root / ".hidden.jpg", "hidden");
  fs::create_directories(root / "empty");
  fs::create_symlink(root / "IMG_1.JPG", root / "link.jpg");
  fs::create_directory_symlink(root / "sub", root / "linked-sub");

  const ScanResult result = scan_directory(root).value();
  const auto m = marks(result);
  EXPECT_EQ(m.size(), 8u);
  // The root IMG_1.JPG is the only image not marked as a capture: it shares its exact stem with
  // IMG_1.CR2 in the same folder, while img_1.jpg differs in case and sub/IMG_1.JPG sits in
  // another folder. That gives 5 images and 4 captures.
  EXPECT_EQ(m.at((root / "IMG_1.CR2").string()), std::make_tuple(true, true, std::string("cr2")));
  EXPECT_EQ(m.at((root / "IMG_1.JPG").string()), std::make_tuple(true, false, std::string("jpg")));
  EXPECT_EQ(m.at((root / "img_1.jpg").string()), std::make_tuple(true, true, std::string("jpg")));
  EXPECT_EQ(m.at((root / "sub/IMG_1.JPG").string()),
            std::make_tuple(true, true, std::string("jpg")));
  EXPECT_EQ(m.at((root / "sub/deeper/DSC_0001.NEF").string()),
            std::make_tuple(true, true, std::string("nef")));
  EXPECT_EQ(m.at((root / "notes.txt").string()), std::make_tuple(false, false, std::string("txt")));
  // A name without a dot gets an empty extension and is not an image.
  EXPECT_EQ(m.at((root / "README").string()), std::make_tuple(false, false, std::string("")));
  // Only the extension is checked for the name with multi-byte characters, since its other marks
  // follow the same rules as notes.txt.
  EXPECT_EQ(std::get<2>(m.at((root / "sub/Caf\xc3\x89.\xc3\x89XT").string())), "\xc3\xa9xt");
  EXPECT_EQ(result.image_count, 5u);
  EXPECT_EQ(result.capture_count, 4u);

  const auto json = scan_result_json(result);
  EXPECT_EQ(json["total_count"], 8);
  const auto& cr2 =
      *std::ranges::find_if(json["files"], [](const auto& f) { return f["name"] == "IMG_1.CR2"; });
  // The compact JSON pins the key order of one entry, and size_bytes is the four bytes written for
  // it.
  EXPECT_EQ(json::dump_compact(cr2),
            R"({"name":"IMG_1.CR2","path":")" + (root / "IMG_1.CR2").string() +
                R"(","extension":"cr2","size_bytes":4,"is_image":true,"is_capture":true})");
}

// Expected order: digit runs compare by value, so IMG_9 comes before IMG_10, and upper case sorts
// before lower case. The two a.jpg files tie on name and fall back to path order, a/ before b/.
TEST(ScanDirectory, NaturalOrderThenPathOrder) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const std::string name : {"img_1.jpg", "IMG_10.jpg", "IMG_9.jpg", "x12.jpg", "x015.jpg",
                                 "b/a.jpg", "a/a.jpg", "a b.jpg", "ab.jpg"}) {
    write_file(root / name, "");
  }
  const ScanResult scanned = scan_directory(root).value();
  std::vector<std::string> order;
  // Drops the root and its separator so the expectation can list relative paths.
  for (const auto& f : scanned.files) order.push_back(f.path.substr(root.string().size() + 1));
  EXPECT_EQ(order,
            (std::vector<std::string>{"IMG_9.jpg", "IMG_10.jpg", "a/a.jpg", "b/a.jpg", "a b.jpg",
                                      "ab.jpg", "img_1.jpg", "x015.jpg", "x12.jpg"}));
}

TEST(ScanDirectory, RootRefusals) {
  TempDir dir;
  write_file(dir / "file.jpg", "");
  EXPECT_EQ(scan_directory(dir / "missing").error().message, "Directory does not exist");
  EXPECT_EQ(scan_directory(dir / "file.jpg").error().message, "Path is not a directory");
}

class ScanDirectoryCommand : public AppCommandTest {};

// A missing folder already fails the path check with path_not_allowed. An existing file passes the
// check, and the scan then refuses it with file_system.
TEST_F(ScanDirectoryCommand, ChecksThePathAndScansItsCanonicalForm) {
  write_file(app_data() / "card/.dotroot/IMG_2.JPG", "x");
  fs::create_directories(app_data() / "card/only-folders/a/b");
  // A tree holding only empty folders yields an empty list with all counts zero.
  EXPECT_EQ(result("scan_directory",
                   R"({"path":)" + json_text((app_data() / "card/only-folders").string()) + "}"),
            R"({"files":[],"total_count":0,"image_count":0,"capture_count":0})");
  // A root whose own name begins with "." is scanned normally.
  const std::string dotroot =
      result("scan_directory",
             R"({"path":)" + json_text((app_data() / "card/./.dotroot/").string()) + "}");
  EXPECT_NE(dotroot.find(R"("total_count":1)"), std::string::npos) << dotroot;
  // The listed path is the canonical one, without the ./ segment or the trailing slash given in
  // the request.
  EXPECT_NE(
      dotroot.find(json_text((fs::canonical(app_data()) / "card/.dotroot/IMG_2.JPG").string())),
      std::string::npos);
  // A folder that does not exist is refused by the check already.
  EXPECT_EQ(
      result("scan_directory", R"({"path":)" + json_text((app_data() / "nope").string()) + "}"),
      R"(FAILED {"code":"path_not_allowed","message":"Cannot resolve path"})");
  EXPECT_EQ(
      result("scan_directory",
             R"({"path":)" + json_text((app_data() / "card/.dotroot/IMG_2.JPG").string()) + "}"),
      R"(FAILED {"code":"file_system","message":"Path is not a directory"})");
  // A path that is not a JSON string is rejected with text rather than answered with a FAILED
  // reply.
  EXPECT_EQ(invoke("scan_directory", R"({"path":7})").kind,
            lib::CommandAnswer::Kind::RejectedWithText);
}

}  // namespace
}  // namespace lumivar::commands::scan
