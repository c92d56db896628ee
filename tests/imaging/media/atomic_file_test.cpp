// Atomic writes: the temporary file is never opened through an entry at its name.
#include "imaging/media/atomic_file.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::imaging::media {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// The temporary file of an atomic write is created anew: links planted at the next names this
// process would pick are skipped, and the file they point at keeps its bytes.
TEST(AtomicWrite, TemporaryFileIsNeverOpenedThroughAnEntryAtItsName) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "precious", "keep");
  const fs::path target = dir / "cache.jpg";
  const std::string probe =
      temp_sibling_path(target).filename().string();  // cache.jpg.{pid}-{n}.tmp
  const std::string counter =
      probe.substr(probe.rfind('-') + 1, probe.size() - probe.rfind('-') - 5);
  const uint64_t next = std::stoull(counter) + 1;
  for (uint64_t k = next; k < next + 3; ++k)
    fs::create_symlink(elsewhere / "precious",
                       dir / fmt::format("cache.jpg.{}-{}.tmp", ::getpid(), k));

  const std::string bytes = "fresh bytes";
  ASSERT_TRUE(write_file_atomically(
      target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      WriteDurability::Synced));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(read_file(elsewhere / "precious"), "keep");
}

}  // namespace
}  // namespace lumivar::imaging::media
