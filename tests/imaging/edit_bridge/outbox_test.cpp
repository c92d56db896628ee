/*
 * Checks how a session's culled photos are sent to an editor's outbox folder. It covers export
 * stem validation, outbox file naming, and export_session_to_outbox. That function selects kept
 * photos in a given status and writes each one's rating into an XMP sidecar beside its staged
 * file. It then places the photo and its sidecar in the outbox and records the new status and stem
 * in the manifest. Placement goes through link_or_copy_file, which hard-links where it can and
 * otherwise copies. Progress is reported as bridge-send-progress events, one for each candidate
 * photo.
 */
#include "imaging/edit_bridge/outbox.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "imaging/edit_bridge/xmp_sidecar.h"
#include "lib/event_emit.h"
#include "support/small_volume.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::CullDecision;
using cache::manifest::PhotoStatus;
using testing::SeedPhoto;
using testing::write_file;

TEST(ExportStem, Rule) {
  // Stems keep their case, may be up to 200 bytes long and may contain single dots, underscores
  // and hyphens. A stem is refused if it is longer, empty, starts or ends with a dot, has two dots
  // in a row, or holds a space or slash. Also refused are the reserved device names CON, NUL, COM1
  // to COM9 and LPT1 to LPT9 in any case, even before an extension. COM0, LPT0, COM10 and names
  // that only begin with one, such as auxiliary and CONX, are allowed.
  const std::string longest(200, 'a');
  for (const std::string& stem :
       {longest, std::string("a.b"), std::string("COM0"), std::string("auxiliary"),
        std::string("LPT0"), std::string("COM10"), std::string("CONX"),
        std::string("SMITH_0001-b")}) {
    EXPECT_EQ(validate_export_stem(stem), stem) << stem;
  }
  for (const std::string& stem :
       {longest + "a", std::string(""), std::string(".a"), std::string("a."), std::string("a..b"),
        std::string("con"), std::string("Com3.final"), std::string("LPT9"), std::string("nul.x"),
        std::string("a b"), std::string("a/b"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(validate_export_stem(stem), std::unexpected(std::string("invalid export stem")))
        << stem;
  }
}

TEST(OutboxFileName, FromStemAndStagingName) {
  // The stem replaces the staging file's name but keeps its extension.
  EXPECT_EQ(outbox_file_name("/st/IMG_0042.CR3", "SMITH_0001"), "SMITH_0001.CR3");
  EXPECT_EQ(outbox_file_name("/st/IMG_0042.CR3", std::nullopt), "IMG_0042.CR3");
  // A name with no extension or an empty one gives the stem alone, as does the extension with the
  // escaped byte. A dotted stem such as "a.b" is kept whole, not split at its dot.
  EXPECT_EQ(outbox_file_name("/st/IMG", "a.b"), "a.b");
  EXPECT_EQ(outbox_file_name("/st/IMG.", "s"), "s");
  EXPECT_EQ(outbox_file_name("/st/IMG.j\xffg", "s"), "s");
  EXPECT_EQ(outbox_file_name("/st/x.jpeg", "s"), "s.jpeg");
  // With no stem the staging name is kept; "/" has no file name, so the result is empty.
  EXPECT_EQ(outbox_file_name("/", std::nullopt), "");
}

class OutboxExport : public ::testing::Test {
 protected:
  // Each file's content names it, so staged files differ in their bytes. Names of equal length
  // give files of equal size, which the copy case in a later test relies on.
  fs::path staging(const std::string& name) {
    const fs::path path = app_.scratch() / "staging" / name;
    write_file(path, "raw bytes of " + name);
    return path;
  }

  std::expected<uint64_t, ImagingError> run(const ExportNames& names, PhotoStatus select) {
    // The manifest is opened fresh on each call, so statuses written by one send are seen by the
    // next.
    auto manifest = app_.open("e1");
    const lib::ProgressSink sink(app_.shared_events(), lib::UiEventKind::BridgeSendProgress);
    return export_session_to_outbox(sink, manifest, "e1", app_.outbox_root(), names, select);
  }

  std::vector<json::Json> progress() { return app_.events().payloads("bridge-send-progress"); }

  testing::BridgeApp app_;
};

TEST_F(OutboxExport, SendsTheSelectedKeepersAndRecordsThem) {
  SeedPhoto named{"p1", staging("IMG_0042.CR3"), "2024-05-01T10:00:01+00:00"};
  SeedPhoto unnamed{"p2", staging("IMG_0043.JPG"), "2024-05-01T10:00:02+00:00"};
  unnamed.rating = std::nullopt;
  SeedPhoto rejected{"p3", staging("IMG_0044.JPG"), "2024-05-01T10:00:03+00:00",
                     CullDecision::Rejected};
  SeedPhoto already{"p4", staging("IMG_0045.JPG"), "2024-05-01T10:00:04+00:00"};
  already.status = PhotoStatus::ExportedForEditor;
  SeedPhoto missing{"p5", app_.scratch() / "staging" / "GONE.JPG", "2024-05-01T10:00:05+00:00"};
  SeedPhoto marked{"p6", staging("IMG_0046.JPG"), "2024-05-01T10:00:06+00:00"};
  marked.rating = -1;
  SeedPhoto bad_rating{"p7", staging("IMG_0047.JPG"), "2024-05-01T10:00:07+00:00"};
  bad_rating.rating = 0;
  // Only kept photos still Ingested are candidates: p3 is rejected and p4 already exported, which
  // leaves five. p5's file is missing and p7's rating 0 cannot be written, so three are sent.
  app_.seed("e1", {named, unnamed, rejected, already, missing, marked, bad_rating});

  const auto sent =
      run({{"p1", "SMITH_0001"}, {"p5", "GONE_1"}, {"p6", "JONES_0001"}}, PhotoStatus::Ingested);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 3u);

  const fs::path outbox = app_.outbox_root() / "e1";
  std::vector<std::string> names;
  const auto events = progress();
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& p = events[i];
    // Failed photos still count, so current runs from 1 to 5 against a total of 5.
    EXPECT_EQ(p["current"], i + 1);
    EXPECT_EQ(p["total"], 5);
    names.push_back(p["filename"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"SMITH_0001.CR3", "IMG_0043.JPG", "GONE_1.JPG",
                                             "JONES_0001.JPG", "IMG_0047.JPG"}));

  // fs::equivalent shows the outbox files are hard links to the staged photo and its sidecar.
  EXPECT_TRUE(
      fs::equivalent(outbox / "SMITH_0001.CR3", app_.scratch() / "staging" / "IMG_0042.CR3"));
  EXPECT_TRUE(
      fs::equivalent(outbox / "SMITH_0001.xmp", app_.scratch() / "staging" / "IMG_0042.xmp"));
  EXPECT_EQ(testing::exiftool_xmp(outbox / "SMITH_0001.xmp").value("XMP-xmp:Rating", 0), 5);
  // p2 has no rating, yet its sidecar holds 5 like p1's; p6's -1 is written as -1.
  EXPECT_EQ(testing::exiftool_xmp(outbox / "IMG_0043.xmp").value("XMP-xmp:Rating", 0), 5);
  EXPECT_EQ(testing::exiftool_xmp(outbox / "JONES_0001.xmp").value("XMP-xmp:Rating", 0), -1);
  EXPECT_FALSE(fs::exists(outbox / "GONE_1.JPG"));
  EXPECT_TRUE(
      fs::exists(app_.scratch() / "staging" / "GONE.xmp"));  // written before the placement failed
  EXPECT_FALSE(fs::exists(outbox / "IMG_0047.JPG"));         // rating 0 cannot be written

  // Only photos that were placed move to ExportedForEditor. A stem is recorded only when one was
  // given, and failed photos stay Ingested with no stem.
  EXPECT_EQ(app_.photo("e1", "p1").status, PhotoStatus::ExportedForEditor);
  EXPECT_EQ(app_.photo("e1", "p1").export_filename, "SMITH_0001");
  EXPECT_EQ(app_.photo("e1", "p2").status, PhotoStatus::ExportedForEditor);
  EXPECT_EQ(app_.photo("e1", "p2").export_filename, std::nullopt);
  EXPECT_EQ(app_.photo("e1", "p3").status, PhotoStatus::Ingested);
  EXPECT_EQ(app_.photo("e1", "p5").status, PhotoStatus::Ingested);
  EXPECT_EQ(app_.photo("e1", "p5").export_filename, std::nullopt);
  EXPECT_EQ(app_.photo("e1", "p7").status, PhotoStatus::Ingested);

  // A send right after selects nothing; a resend selects the sent ones and the earlier one again.
  EXPECT_EQ(run({}, PhotoStatus::Ingested), 0u);
  EXPECT_EQ(run({{"p1", "SMITH_0001"}}, PhotoStatus::ExportedForEditor), 4u);
}

TEST_F(OutboxExport, BadStemOrNothingSelected) {
  app_.seed("e1", {SeedPhoto{"p1", staging("IMG_1.JPG")}});
  // The stem is checked before anything else, even for an id that is not in the session. A bad
  // stem therefore refuses the whole send, and the outbox folder is not created.
  const auto refused = run({{"not-a-photo", "con"}}, PhotoStatus::Ingested);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to resolve path: invalid export stem");
  EXPECT_FALSE(fs::exists(app_.outbox_root() / "e1"));

  // With nothing selected the send succeeds with 0 and no events, but it still creates the
  // session's outbox folder.
  EXPECT_EQ(run({}, PhotoStatus::ExportedForEditor), 0u);
  EXPECT_TRUE(fs::is_directory(app_.outbox_root() / "e1"));
  EXPECT_TRUE(progress().empty());

  auto manifest = app_.open("e1");
  const lib::ProgressSink sink(app_.shared_events(), lib::UiEventKind::BridgeSendProgress);
  // The engagement id becomes a folder under the outbox root, so "../e1" is refused.
  const auto bad_id = export_session_to_outbox(sink, manifest, "../e1", app_.outbox_root(), {},
                                               PhotoStatus::Ingested);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "invalid engagement id: not a single path segment");
}

TEST_F(OutboxExport, PhotosThatWouldShareAnOutboxNameGetDistinctOnes) {
  app_.seed("e1", {SeedPhoto{"a", staging("A/IMG_0001.CR3"), "2024-05-01T10:00:01+00:00"},
                   SeedPhoto{"b", staging("B/IMG_0001.CR3"), "2024-05-01T10:00:02+00:00"},
                   SeedPhoto{"c", staging("C/img_0001.cr3"), "2024-05-01T10:00:03+00:00"},
                   SeedPhoto{"d", staging("D/IMG_0001.CR3"), "2024-05-01T10:00:04+00:00"}});
  // Names are compared without regard to case. c takes img_0001.cr3 first, so d's IMG_0001.CR3
  // becomes IMG_0001-2.CR3, and b's repeated stem SMITH becomes SMITH-2. The suffix starts at -2
  // and goes before the extension.
  const auto sent = run({{"a", "SMITH"}, {"b", "SMITH"}}, PhotoStatus::Ingested);
  ASSERT_EQ(sent, 4u);
  const fs::path outbox = app_.outbox_root() / "e1";
  EXPECT_TRUE(fs::equivalent(outbox / "SMITH.CR3", app_.scratch() / "staging" / "A/IMG_0001.CR3"));
  EXPECT_TRUE(
      fs::equivalent(outbox / "SMITH-2.CR3", app_.scratch() / "staging" / "B/IMG_0001.CR3"));
  EXPECT_TRUE(
      fs::equivalent(outbox / "SMITH-2.xmp", app_.scratch() / "staging" / "B/IMG_0001.xmp"));
  EXPECT_TRUE(
      fs::equivalent(outbox / "img_0001.cr3", app_.scratch() / "staging" / "C/img_0001.cr3"));
  EXPECT_TRUE(
      fs::equivalent(outbox / "IMG_0001-2.CR3", app_.scratch() / "staging" / "D/IMG_0001.CR3"));
  EXPECT_EQ(app_.photo("e1", "a").export_filename, "SMITH");
  EXPECT_EQ(app_.photo("e1", "b").export_filename, "SMITH-2");

  // The first one moves on; a resend of the second alone keeps its own stem.
  ASSERT_TRUE(app_.open("e1").set_photo_status("a", PhotoStatus::Edited));
  ASSERT_EQ(run({{"b", "SMITH"}}, PhotoStatus::ExportedForEditor), 3u);
  EXPECT_EQ(app_.photo("e1", "b").export_filename, "SMITH-2");
  EXPECT_EQ(app_.events().payloads("bridge-send-progress").back()["filename"], "IMG_0001-2.CR3");
}

// X.CR3 and X.JPG from two folders would share the outbox sidecar X.xmp: the second photo's
// rating would be written through the first one's hard link into its source sidecar.
TEST_F(OutboxExport, PhotosThatWouldShareAnOutboxSidecarGetDistinctNames) {
  SeedPhoto raw{"a", staging("A/X.CR3"), "2024-05-01T10:00:01+00:00"};
  SeedPhoto jpeg{"b", staging("B/X.JPG"), "2024-05-01T10:00:02+00:00"};
  // b's rating 3 must not reach a's sidecar, and the later checks show A/X.xmp keeps 5.
  jpeg.rating = 3;
  SeedPhoto bare{"c", staging("C/IMG"), "2024-05-01T10:00:03+00:00"};
  SeedPhoto named{"d", staging("D/IMG.CR3"), "2024-05-01T10:00:04+00:00"};
  named.rating = 2;
  app_.seed("e1", {raw, jpeg, bare, named});
  // "s.b" without extension has the sidecar s.xmp, as "s" with one has.
  ASSERT_EQ(run({{"c", "s.b"}, {"d", "s"}}, PhotoStatus::Ingested), 4u);

  // c's file is named s.b but its sidecar is s.xmp, so d with stem s clashes on the sidecar and
  // becomes s-2. C/IMG.xmp then keeps 5 instead of d's 2.
  const fs::path outbox = app_.outbox_root() / "e1";
  const fs::path staged = app_.scratch() / "staging";
  EXPECT_TRUE(fs::equivalent(outbox / "X.xmp", staged / "A/X.xmp"));
  EXPECT_TRUE(fs::equivalent(outbox / "X-2.JPG", staged / "B/X.JPG"));
  EXPECT_TRUE(fs::equivalent(outbox / "X-2.xmp", staged / "B/X.xmp"));
  EXPECT_TRUE(fs::equivalent(outbox / "s.xmp", staged / "C/IMG.xmp"));
  EXPECT_TRUE(fs::equivalent(outbox / "s-2.CR3", staged / "D/IMG.CR3"));
  EXPECT_TRUE(fs::equivalent(outbox / "s-2.xmp", staged / "D/IMG.xmp"));
  EXPECT_EQ(app_.photo("e1", "d").export_filename, "s-2");
  EXPECT_EQ(testing::exiftool_xmp(staged / "A/X.xmp").value("XMP-xmp:Rating", 0), 5);
  EXPECT_EQ(testing::exiftool_xmp(staged / "C/IMG.xmp").value("XMP-xmp:Rating", 0), 5);
}

// A resend moved photo a from stem S to T; its S.CR3 and S.xmp (hard links to its own files) stay
// in the outbox. Photos given S later must not take those files for theirs: the name is taken, so
// they get the next free stem, and a's sidecar keeps a's rating.
TEST_F(OutboxExport, OutboxFilesLeftByAnEarlierSendForAnotherPhotoAreNotTaken) {
  SeedPhoto b{"b", staging("B/IMG_2.CR3"), "2024-05-01T10:00:02+00:00", CullDecision::Rejected};
  SeedPhoto c{"c", staging("C/IMG_3.JPG"), "2024-05-01T10:00:03+00:00", CullDecision::Rejected};
  // b and c start rejected, so the first two sends place only a. The second send moves a from S to
  // T.
  app_.seed("e1", {SeedPhoto{"a", staging("A/IMG_1.CR3"), "2024-05-01T10:00:01+00:00"}, b, c});
  ASSERT_EQ(run({{"a", "S"}}, PhotoStatus::Ingested), 1u);
  ASSERT_EQ(run({{"a", "T"}}, PhotoStatus::ExportedForEditor), 1u);

  const fs::path outbox = app_.outbox_root() / "e1";
  const fs::path staged = app_.scratch() / "staging";
  // b's name S.CR3 is a's photo file.
  ASSERT_TRUE(app_.open("e1").set_cull_verdict("b", 0.9, CullDecision::Kept, 3, std::nullopt));
  // S.CR3 is a's hard link, so b gets the next free stem, S-2.
  ASSERT_EQ(run({{"b", "S"}}, PhotoStatus::Ingested), 1u);
  EXPECT_EQ(progress().back()["filename"], "S-2.CR3");
  EXPECT_TRUE(fs::equivalent(outbox / "S-2.CR3", staged / "B/IMG_2.CR3"));
  EXPECT_TRUE(fs::equivalent(outbox / "S-2.xmp", staged / "B/IMG_2.xmp"));
  EXPECT_EQ(app_.photo("e1", "b").export_filename, "S-2");
  // c's own name S.JPG is free, but its sidecar name S.xmp is a's sidecar.
  ASSERT_TRUE(app_.open("e1").set_cull_verdict("c", 0.9, CullDecision::Kept, 2, std::nullopt));
  // S.JPG is free, but S.xmp belongs to a, so c skips past S-2 as well and becomes S-3.
  ASSERT_EQ(run({{"c", "S"}}, PhotoStatus::Ingested), 1u);
  EXPECT_TRUE(fs::equivalent(outbox / "S-3.JPG", staged / "C/IMG_3.JPG"));
  EXPECT_EQ(app_.photo("e1", "c").export_filename, "S-3");
  EXPECT_TRUE(fs::equivalent(outbox / "S.CR3", staged / "A/IMG_1.CR3"));
  EXPECT_EQ(testing::exiftool_xmp(staged / "A/IMG_1.xmp").value("XMP-xmp:Rating", 0), 5);

  // On another volume the outbox holds copies: a copy with the photo's own content is its file,
  // one of the same size with other content is not.
  for (const auto& [copy, of] : {std::pair{"S-2.CR3", "B/IMG_2.CR3"}, {"T.CR3", "B/IMG_2.CR3"}}) {
    fs::remove(outbox / copy);
    fs::copy_file(staged / of, outbox / copy);
  }
  ASSERT_EQ(run({{"a", "T"}, {"b", "S-2"}, {"c", "S-3"}}, PhotoStatus::ExportedForEditor), 3u);
  EXPECT_EQ(app_.photo("e1", "b").export_filename, "S-2");
  EXPECT_EQ(app_.photo("e1", "c").export_filename, "S-3");
  EXPECT_FALSE(fs::exists(outbox / "S-4.CR3"));
  EXPECT_EQ(app_.photo("e1", "a").export_filename, "T-2");
  EXPECT_TRUE(fs::equivalent(outbox / "T-2.CR3", staged / "A/IMG_1.CR3"));
}

TEST_F(OutboxExport, ResendRewritesTheRatingOfAnOutboxSidecarCopy) {
  app_.seed("e1", {SeedPhoto{"p1", staging("IMG_0042.CR3")}});
  ASSERT_EQ(run({{"p1", "S1"}}, PhotoStatus::Ingested), 1u);
  // An outbox on another volume holds a copy, and the editor has written its settings into it.
  const fs::path outbox_sidecar = app_.outbox_root() / "e1" / "S1.xmp";
  // The hard link is replaced by an independent copy, so the new rating has to be written into the
  // outbox file itself and not only through the staged sidecar.
  fs::remove(outbox_sidecar);
  fs::copy_file(testing::test_data_dir() / "edit_bridge" / "develop_settings.xmp", outbox_sidecar);
  ASSERT_TRUE(app_.open("e1").set_cull_verdict("p1", 0.9, CullDecision::Kept, 3, std::nullopt));

  // The resend writes rating 3 into both sidecars, and the editor's Exposure2012 value in the copy
  // stays.
  ASSERT_EQ(run({{"p1", "S1"}}, PhotoStatus::ExportedForEditor), 1u);
  const auto xmp = testing::exiftool_xmp(outbox_sidecar);
  EXPECT_EQ(xmp.value("XMP-xmp:Rating", 0), 3);
  EXPECT_EQ(xmp.value("XMP-crs:Exposure2012", ""), "+0.35");
  EXPECT_EQ(
      testing::exiftool_xmp(app_.scratch() / "staging" / "IMG_0042.xmp").value("XMP-xmp:Rating", 0),
      3);
}

TEST(LinkOrCopy, LinksOrLeavesAnExistingDestination) {
  testing::TempDir dir;
  write_file(dir / "src", "one");
  write_file(dir / "taken", "other");
  ASSERT_TRUE(link_or_copy_file(dir / "src", dir / "dst"));
  EXPECT_TRUE(fs::equivalent(dir / "src", dir / "dst"));
  // A destination that already exists is left as it is, and the call still succeeds.
  ASSERT_TRUE(link_or_copy_file(dir / "src", dir / "taken"));
  EXPECT_EQ(testing::read_file(dir / "taken"), "other");
  const auto missing = link_or_copy_file(dir / "none", dir / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("File I/O error: "));
}

// A source on another file system is copied. A copy that fails part-way (here: the process may
// not write beyond 32 KiB) leaves no truncated file behind that a later send would take as placed.
TEST(LinkOrCopy, CopyThatFailsPartWayLeavesNoDestination) {
  testing::TempDir dir;
  std::string shm_pattern = "/dev/shm/lumivar-outbox-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the folder. Cleanup removes it when the test
  // ends, even after a failed assertion.
  if (::mkdtemp(shm_pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other_volume(shm_pattern);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{other_volume};
  const std::string bytes(200 * 1024, 'r');
  write_file(other_volume / "IMG_0001.CR3", bytes);
  std::error_code linked;
  // If the hard link succeeds, the two folders share a file system and there would be no copy to
  // test.
  fs::create_hard_link(other_volume / "IMG_0001.CR3", dir / "probe", linked);
  if (!linked) GTEST_SKIP() << "/dev/shm is on the same file system as the test folder";

  // The size limit lives only inside the lambda, so it applies to the first copy and is lifted
  // before the checks and the second copy.
  const auto failed = [&] {
    const testing::FileSizeLimit limit(32 * 1024);
    return link_or_copy_file(other_volume / "IMG_0001.CR3", dir / "out.CR3");
  }();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("File I/O error: "));
  EXPECT_FALSE(fs::exists(dir / "out.CR3"));

  // Without the limit, the same copy completes at the full 200 KiB.
  ASSERT_TRUE(link_or_copy_file(other_volume / "IMG_0001.CR3", dir / "out.CR3"));
  EXPECT_EQ(fs::file_size(dir / "out.CR3"), bytes.size());
}

// A copy onto a volume that fills up part-way names a full disk, and leaves no truncated file.
TEST(LinkOrCopy, FullVolumeIsReportedAsAFullDisk) {
  const auto volume = testing::small_volume_for_test(64 * 1024);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  testing::TempDir dir;
  write_file(dir / "IMG_0001.CR3", std::string(200 * 1024, 'r'));
  // 200 KiB cannot fit on the 64 KiB volume, so the copy runs out of space part-way.
  const auto failed = link_or_copy_file(dir / "IMG_0001.CR3", *volume.path / "SMITH_0001.CR3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "File I/O error: No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(*volume.path / "SMITH_0001.CR3"));
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
