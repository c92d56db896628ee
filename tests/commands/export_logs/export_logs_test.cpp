/*
 * Tests export_logs_to, which zips the plain files found directly in a log folder into
 * lumivar-logs.zip in a destination folder, and the export_logs command that writes to the
 * Desktop. read_entries reads an archive back through libzip, and central_dates pulls each entry's
 * DOS time and date from the raw bytes. Together they check names, contents, compression method
 * and fixed timestamps. Failure cases check that an earlier archive survives and no extra file
 * remains.
 */
#include "commands/export_logs/export_logs.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "commands/app_command_fixture.h"
#include "support/run_program.h"

namespace lumivar::commands::export_logs {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::AppCommandTest;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// One archive entry. method holds libzip's compression method code, compared with ZIP_CM_DEFLATE.
struct Entry {
  std::string name;
  std::string content;
  uint16_t method = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries as libzip reads them back, in archive order.
std::vector<Entry> read_entries(const fs::path& archive) {
  int error = 0;
  // Opens the archive read-only. On failure, error holds libzip's error code, which is printed
  // with the assertion.
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(zip, nullptr) << error;
  if (zip == nullptr) return {};
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    // The buffer is sized from the entry's uncompressed size, then filled by reading the whole
    // entry.
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    entries.push_back({st.name, content, st.comp_method});
  }
  zip_close(zip);
  return entries;
}

// Reads a little-endian 16-bit value: bytes 0x21 then 0x00 give 0x0021.
uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// (DOS time, DOS date) of every central directory record, read from the raw bytes.
std::vector<std::pair<uint16_t, uint16_t>> central_dates(const fs::path& archive) {
  const std::string bytes = read_file(archive);
  std::vector<std::pair<uint16_t, uint16_t>> dates;
  // Finds each central directory header signature. The modification time sits at offset 12 and the
  // date at offset 14 from it.
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    dates.emplace_back(le16(bytes, at + 12), le16(bytes, at + 14));
  }
  return dates;
}

TEST(ExportLogs, ArchivesThePlainFilesOfTheLogFolder) {
  TempDir logs;
  TempDir desktop;
  write_file(logs / "lumivar-photographer.log", std::string(100000, 'x') + "end");
  write_file(logs / "lumivar-photographer.1.log", "older");
  write_file(logs / "empty.log", "");
  write_file(logs / "sub/inner.log", "not archived");
  // Neither the subfolder nor the symlink is archived; only the three plain files are.
  fs::create_symlink(logs / "empty.log", logs / "link.log");
  // The destination "Desk top" does not exist yet and contains a space; the export creates it.
  const fs::path archive = export_logs_to(logs.path(), desktop / "Desk top").value();
  EXPECT_EQ(archive, desktop / "Desk top/lumivar-logs.zip");

  auto entries = read_entries(archive);
  std::ranges::sort(entries, {}, &Entry::name);
  EXPECT_EQ(entries, (std::vector<Entry>{{"empty.log", "", ZIP_CM_DEFLATE},
                                         {"lumivar-photographer.1.log", "older", ZIP_CM_DEFLATE},
                                         {"lumivar-photographer.log",
                                          std::string(100000, 'x') + "end", ZIP_CM_DEFLATE}}));
  // Every entry dated 1980-01-01 00:00:00: DOS time 0, date (0 << 9) | (1 << 5) | 1.
  EXPECT_EQ(central_dates(archive), (std::vector<std::pair<uint16_t, uint16_t>>(3, {0, 0x21})));
  // 100003 bytes that are almost all one letter compress below 2000 bytes, showing the data really
  // is deflated.
  EXPECT_LT(fs::file_size(archive), 2000u);
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(desktop / "Desk top"), fs::directory_iterator()),
            1);
}

TEST(ExportLogs, EmptyFolderGivesAnEmptyArchiveAndExportsReplaceTheOldOne) {
  TempDir logs;
  TempDir desktop;
  // A user file of the same name is overwritten, and an empty log folder still gives a valid
  // archive with no entries.
  write_file(desktop / "lumivar-logs.zip", "the user's own file");
  ASSERT_TRUE(export_logs_to(logs.path(), desktop.path()).has_value());
  EXPECT_TRUE(read_entries(desktop / "lumivar-logs.zip").empty());
  write_file(logs / "a.log", "a");
  ASSERT_TRUE(export_logs_to(logs.path(), desktop.path()).has_value());
  EXPECT_EQ(read_entries(desktop / "lumivar-logs.zip").size(), 1u);
}

TEST(ExportLogs, ALinkAtTheDestinationIsReplacedNotFollowed) {
  TempDir logs;
  TempDir desktop;
  TempDir elsewhere;
  write_file(elsewhere / "precious.txt", "keep me");
  // The symlink at the destination is replaced by a regular archive, and the file it pointed at
  // keeps its content.
  fs::create_symlink(elsewhere / "precious.txt", desktop / "lumivar-logs.zip");
  write_file(logs / "a.log", "a");
  ASSERT_TRUE(export_logs_to(logs.path(), desktop.path()).has_value());
  EXPECT_EQ(read_file(elsewhere / "precious.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(desktop / "lumivar-logs.zip"));
  EXPECT_EQ(read_entries(desktop / "lumivar-logs.zip").size(), 1u);
}

TEST(ExportLogs, FailuresLeaveNoArchiveBehind) {
  TempDir logs;
  TempDir desktop;
  // A missing log folder is reported with its path, and nothing is written.
  EXPECT_EQ(export_logs_to(logs / "missing", desktop.path()).error().message(),
            "Directory not found: " + (logs / "missing").string());
  EXPECT_FALSE(fs::exists(desktop / "lumivar-logs.zip"));

  write_file(desktop / "lumivar-logs.zip", "earlier archive");
  // Two names that read the same once invalid UTF-8 is replaced.
  write_file(logs / "a\xff.log", "1");
  write_file(logs / "a\xfe.log", "2");
  // Two entry names that collide after replacement make zip creation fail.
  const auto duplicate = export_logs_to(logs.path(), desktop.path());
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().message().starts_with("Zip creation error: "))
      << duplicate.error().message();
  fs::remove(logs / "a\xfe.log");

  // Larger than an entry can hold without the large-file extension (a sparse file).
  fs::resize_file(logs / "a\xff.log", 4294967296ull);
  const auto too_large = export_logs_to(logs.path(), desktop.path());
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(too_large.error().message().starts_with("File I/O error: "))
      << too_large.error().message();

  // After both failures the earlier file keeps its content and is the only entry in the folder, so
  // no temporary file remains.
  EXPECT_EQ(read_file(desktop / "lumivar-logs.zip"), "earlier archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(desktop.path()), fs::directory_iterator()), 1);
}

class ExportLogsCommand : public AppCommandTest {};

TEST_F(ExportLogsCommand, WritesToTheDesktopAndAnswersThePath) {
  // Before the log folder exists the command fails with file_system, and no archive appears.
  const std::string missing = result("export_logs");
  EXPECT_TRUE(
      missing.starts_with(R"(FAILED {"code":"file_system","message":"Directory not found: )"))
      << missing;
  EXPECT_FALSE(fs::exists(desktop_dir().value() / "lumivar-logs.zip"));

  write_file(app_data() / "logs/lumivar-photographer.log", "line\n");
  const fs::path archive = desktop_dir().value() / "lumivar-logs.zip";
  // The command answers the archive's path as a JSON string.
  EXPECT_EQ(result("export_logs"), json::dump_compact(json::Json(archive.string())));
  EXPECT_EQ(read_entries(archive),
            (std::vector<Entry>{{"lumivar-photographer.log", "line\n", ZIP_CM_DEFLATE}}));
  // The desktop is found in the home folder.
  EXPECT_TRUE(archive.string().starts_with(lumivar::testing::test_home().string()));
}

}  // namespace
}  // namespace lumivar::commands::export_logs
