/*
 * Checks the names given to partial copies in a staging folder and how the writer's process id is
 * read back from them, in both the current form and the older one. It then checks which partial
 * copies count as abandoned and get removed, which bytes count as already staged, and how
 * flush_folder reports a folder it cannot open. Files are written into temporary folders, and one
 * of them is held under an exclusive flock for the whole removal.
 */
#include "imaging/ingest/staging_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_environment.h"

namespace lumivar::imaging::ingest {
namespace {

// No process can have this id (it is above the kernel's largest pid).
constexpr uint64_t kDeadPid = 999'999'999;

TEST(PartialCopy, NamesAreRecognisedWithTheirWriter) {
  testing::TempDir dir;
  const auto made = partial_copy_path(dir.path(), "IMG_0001.CR2");
  EXPECT_EQ(made.parent_path(), dir.path());
  EXPECT_EQ(partial_copy_writer(made.filename().string()), static_cast<uint64_t>(getpid()));
  // Two calls with the same name give different paths, so concurrent copies of one file do not
  // collide.
  EXPECT_NE(partial_copy_path(dir.path(), "IMG_0001.CR2"), made);

  // In the current form a pid and a counter, both non-empty digits, sit between the prefix and a
  // non-empty file name, which may itself hold dashes and dots. In the older form they come last
  // before .part, so ".a.5-6.12-0.part" reads 12, not 5. Both forms must start with a dot.
  const struct {
    std::string_view name;
    std::optional<uint64_t> writer;
  } cases[] = {
      {".lumivar-part.4242-7.IMG_0001.CR2", 4242},
      {".lumivar-part.12-0.a-5.6", 12},
      {"lumivar-part.4242-7.IMG_0001.CR2", std::nullopt},  // not hidden
      {".lumivar-part.4242.IMG_0001.CR2", std::nullopt},
      {".lumivar-part.x42-7.IMG_0001.CR2", std::nullopt},
      {".lumivar-part.42-.IMG_0001.CR2", std::nullopt},
      {".lumivar-part.42-7.", std::nullopt},  // no file name
      {".IMG_0001.CR2.4242-7.part", 4242},  // the form of earlier versions
      {".a.5-6.12-0.part", 12},
      {"IMG_0001.CR2.4242-7.part", std::nullopt},
      {".IMG_0001.CR2.4242.part", std::nullopt},
      {"..4242-7.part", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_copy_writer(c.name), c.writer) << c.name;
}

TEST(PartialCopy, OnlyAbandonedOnesAreRemovedAndNoneCountsAsStaged) {
  testing::TempDir dir;
  const auto& staging = dir.path();
  testing::write_file(staging / "IMG_0001.CR2", std::string(1000, 'a'));  // a staged copy
  const std::string dead = fmt::format(".lumivar-part.{}-3.IMG_0002.CR2", kDeadPid);
  testing::write_file(staging / dead, std::string(500, 'b'));
  // Look-alikes of other programs, and a link with our form, stay.
  testing::write_file(staging / "IMG_0003.CR2.part", std::string(70, 'c'));
  // It carries our prefix, but its counter is not digits, so it is not read as a partial copy.
  testing::write_file(staging / ".lumivar-part.12-x.IMG_0004.CR2", std::string(7, 'd'));
  const std::string link = fmt::format(".lumivar-part.{}-1.IMG_0005.CR2", kDeadPid);
  std::filesystem::create_symlink(staging / "IMG_0001.CR2", staging / link);
  // A writer that is alive: this process, and the first process of the system.
  const auto own = partial_copy_path(staging, "IMG_0006.CR2");
  testing::write_file(own, std::string(300, 'e'));
  // Process 1 always exists, so this copy counts as still being written.
  const std::string init = ".lumivar-part.1-0.IMG_0007.CR2";
  testing::write_file(staging / init, std::string(200, 'f'));
  // A writer whose process id was reused but that still holds the lock (another pid namespace).
  const std::string locked = fmt::format(".lumivar-part.{}-0.IMG_0008.CR2", kDeadPid);
  testing::write_file(staging / locked, std::string(100, 'g'));
  // The lock is taken through a separate descriptor and held until after the removal below.
  const int holder = open((staging / locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  // Staged bytes are the copy plus the two files not read as partial copies: 1000 + 70 + 7. The
  // four recognised partial copies (500, 300, 200 and 100 bytes) and the link add nothing.
  EXPECT_EQ(bytes_already_staged(staging), 1000u + 70u + 7u);
  // Only the dead writer's regular file goes. The locked copy stays even though its pid is not
  // running.
  EXPECT_EQ(remove_abandoned_partial_copies(staging), 1u);
  close(holder);

  EXPECT_FALSE(std::filesystem::exists(staging / dead));
  for (const auto& kept : {std::string("IMG_0001.CR2"), std::string("IMG_0003.CR2.part"),
                           std::string(".lumivar-part.12-x.IMG_0004.CR2"), own.filename().string(), init, locked}) {
    EXPECT_TRUE(std::filesystem::exists(staging / kept)) << kept;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(staging / link));
  // A folder that does not exist removes nothing and is not an error.
  EXPECT_EQ(remove_abandoned_partial_copies(staging / "missing"), 0u);
}

TEST(FlushFolder, FlushesAFolderAndReportsOneThatCannotBeOpened) {
  testing::TempDir dir;
  EXPECT_TRUE(flush_folder(dir.path()).has_value());
  auto missing = flush_folder(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // The message carries the OS text and errno number.
  EXPECT_EQ(missing.error().message(), "File I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumivar::imaging::ingest
