// The test-set manifest: what the reader accepts and refuses, and the writer's exact text.
#include "tools/corpus.h"

#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::tools {
namespace {

// A copy of the manifest header constant, so test texts can be built by concatenation.
const std::string HEADER(CORPUS_MANIFEST_HEADER);

// Writes the text as manifest.csv in a fresh temporary folder and reads it back through the file
// reader, so every case goes the way a real manifest does.
std::expected<std::vector<CorpusRow>, std::string> read_text(const std::string& text) {
  lumivar::testing::TempDir dir;
  lumivar::testing::write_file(dir / "manifest.csv", text);
  return read_corpus_manifest(dir / "manifest.csv");
}

TEST(ReadCorpusManifest, LineEndsBlankLinesAndFields) {
  // Columns 4 and 7 hold x and y on the second row and are not read. Blank and whitespace-only
  // lines between rows are skipped, so two rows come back.
  const std::string rows =
      "IMG_1.jpg,kid_01/photo_001-keep.jpg,kid_01,1,1,2024-05-14T10:23:45Z,1,+2,sib\n"
      "\n"
      "   \t\n"
      "IMG_2.jpg, kid_01/photo_002.jpg ,kid_01,x,01,2024-05-14T10:23:46Z,y,2,\n";
  const auto lf = read_text(HEADER + "\n" + rows);
  ASSERT_TRUE(lf.has_value()) << lf.error();
  ASSERT_EQ(lf->size(), 2u);
  // "+2" in the eighth column is read as 2, and a non-empty last column becomes the sibling value.
  EXPECT_EQ((*lf)[0], (CorpusRow{"kid_01/photo_001-keep.jpg", "kid_01", "2024-05-14T10:23:45Z", "sib", 2, true}));
  // Fields are taken as they stand; only "1" is a keeper; unread columns may hold anything.
  EXPECT_EQ((*lf)[1], (CorpusRow{" kid_01/photo_002.jpg ", "kid_01", "2024-05-14T10:23:46Z", std::nullopt, 2, false}));

  // The header line may be padded with spaces and a tab and end in CRLF. The loop then gives every
  // later line a CR before its LF, searching on from two past each insert because the LF has moved
  // one place right.
  std::string crlf = "  " + HEADER + "\t\r\n" + rows;
  for (size_t at = crlf.find('\n', crlf.find('\n') + 1); at != std::string::npos; at = crlf.find('\n', at + 2))
    crlf.insert(at, "\r");
  EXPECT_EQ(read_text(crlf), lf);
  EXPECT_EQ(read_text(HEADER + "\n" + rows.substr(0, rows.size() - 1)), lf);  // no final LF
}

TEST(ReadCorpusManifest, FailuresNameTheLine) {
  const std::string good = "a.jpg,kid_01/photo_001.jpg,kid_01,1,0,t,1,1,";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "corpus CSV is empty"},
      {"\n", "corpus CSV header mismatch.\n  expected: " + HEADER + "\n  got:      "},
      {"\xEF\xBB\xBF" + HEADER + "\n", "corpus CSV header mismatch.\n  expected: " + HEADER + "\n  got:      \xEF\xBB\xBF" + HEADER},
      {HEADER + "\n\n" + good + ",\n", "corpus CSV line 3 has 10 columns, expected 9: " + good + ","},
      {HEADER + "\na.jpg,kid_01/p.jpg,kid_01,1,0,t,1, 2,\n", "corpus CSV line 2: subject_count_max: invalid digit found in string"},
      {HEADER + "\na.jpg,kid_01/p.jpg,kid_01,1,0,t,1,4294967296,\n",
       "corpus CSV line 2: subject_count_max: number too large to fit in target type"},
      {HEADER + "\na.jpg,kid_01/p.jpg,kid_01,1,0,t,1,,\n", "corpus CSV line 2: subject_count_max: cannot parse integer from empty string"},
      {HEADER + "\na.jpg,kid_01/p.jpg,kid_01,1,0,t,1,+,\n", "corpus CSV line 2: subject_count_max: invalid digit found in string"},
      // A new_path must stay inside the test-set folder.
      {HEADER + "\n" + good + "\na.jpg,/etc/passwd,kid_01,1,0,t,1,1,\n",
       "corpus CSV line 3: new_path leaves the corpus folder: /etc/passwd"},
      {HEADER + "\na.jpg,kid_01/../../x.jpg,kid_01,1,0,t,1,1,\n",
       "corpus CSV line 2: new_path leaves the corpus folder: kid_01/../../x.jpg"},
      {HEADER + "\na.jpg,..,kid_01,1,0,t,1,1,\n", "corpus CSV line 2: new_path leaves the corpus folder: .."},
  };
  for (const auto& c : cases) {
    const auto read = read_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  // A name that merely starts with two dots stays inside the folder, so the check looks at path
  // components, not at how the text begins.
  EXPECT_TRUE(read_text(HEADER + "\na.jpg,kid_01/..photo.jpg,kid_01,1,0,t,1,1,\n").has_value());
  const auto missing = read_corpus_manifest("/nowhere/manifest.csv");
  // A missing file's error names the path and carries the system's error text and number.
  EXPECT_EQ(missing.error(), "read corpus CSV (/nowhere/manifest.csv): No such file or directory (os error 2)");
}

TEST(RenderCorpusManifest, WritesKidByKidAndReadsBack) {
  // The kid's last two numbers become the seventh and eighth columns of each of its rows. Its
  // sibling value becomes the last column, left empty when there is none.
  CorpusKid first{"kid_01", "anna", {}, "s1", 1, 2};
  first.photos.push_back({"/x/anna/B.jpg", "B.jpg", "kid_01/photo_001.jpg", "2024-05-14T10:00:00Z", 1, false});
  first.photos.push_back({"/x/anna/A-keep.jpg", "A-keep.jpg", "kid_01/photo_002-keep.jpg", "2024-05-14T10:00:01Z", 2, true});
  CorpusKid second{"kid_02", "ben", {}, std::nullopt, 1, 1};
  second.photos.push_back({"/x/ben/C.jpg", "C.jpg", "kid_02/photo_001.jpg", "2024-05-14T11:00:00Z", 1, false});
  // Rows come out kid by kid and, within a kid, in the order the photos were added (B before
  // A-keep). The photos' source paths are not written.
  const std::string text = render_corpus_manifest({first, second});
  EXPECT_EQ(text, HEADER +
                      "\n"
                      "B.jpg,kid_01/photo_001.jpg,kid_01,1,0,2024-05-14T10:00:00Z,1,2,s1\n"
                      "A-keep.jpg,kid_01/photo_002-keep.jpg,kid_01,2,1,2024-05-14T10:00:01Z,1,2,s1\n"
                      "C.jpg,kid_02/photo_001.jpg,kid_02,1,0,2024-05-14T11:00:00Z,1,1,\n");
  const auto rows = read_text(text);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 3u);
  // Reading back gives the kid's second number, 2, as the row's count, and the 1 in the keep
  // column as a keeper.
  EXPECT_EQ((*rows)[1], (CorpusRow{"kid_01/photo_002-keep.jpg", "kid_01", "2024-05-14T10:00:01Z", "s1", 2, true}));
}

}  // namespace
}  // namespace lumivar::tools
