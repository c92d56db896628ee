// Copies into new files: what stands at the name is never written through, a failed copy leaves
// nothing, and a full disk is reported as one.
#include "imaging/media/file_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/small_volume.h"
#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

TEST(CopyToNewFile, CopiesBytesAndPermissionsIntoANewFileOnly) {
  TempDir dir;
  const std::string bytes(3 * 1024 * 1024 + 7, 'b');  // more than one read buffer
  write_file(dir / "src", bytes);
  ::chmod((dir / "src").c_str(), 0640);
  ASSERT_TRUE(copy_to_new_file(dir / "src", dir / "copy"));
  EXPECT_EQ(read_file(dir / "copy"), bytes);
  EXPECT_EQ(fs::status(dir / "copy").permissions(), fs::perms(0640));

  // An entry at the destination is left alone, a link there is not followed.
  write_file(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / "link");
  write_file(dir / "taken", "other");
  for (const char* name : {"link", "taken"}) {
    const auto refused = copy_to_new_file(dir / "src", dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::errc::file_exists) << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "outside"), "keep");
  EXPECT_EQ(read_file(dir / "taken"), "other");

  // A missing source or one that is not a regular file creates nothing.
  EXPECT_EQ(copy_to_new_file(dir / "none", dir / "a").error(),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(copy_to_new_file(dir.path(), dir / "b").error(), std::errc::not_supported);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

// A copy that fills the disk part-way fails with ENOSPC and removes its partial file, whether the
// source is on another volume (read and write) or on the same one (copied in the kernel).
TEST(CopyToNewFile, AFullDiskIsReportedAsOne) {
  const auto volume = lumivar::testing::small_volume_for_test(256 * 1024);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  TempDir dir;
  const fs::path on_volume = *volume.path / "src";
  write_file(dir / "src", std::string(200 * 1024, 's'));
  write_file(on_volume, std::string(200 * 1024, 's'));
  for (const fs::path& source : {dir / "src", on_volume}) {
    SCOPED_TRACE(source.string());
    const auto failed = copy_to_new_file(source, *volume.path / "copy");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::no_space_on_device) << failed.error().message();
    EXPECT_FALSE(fs::exists(*volume.path / "copy"));
  }
}

}  // namespace
}  // namespace lumivar::imaging::media
