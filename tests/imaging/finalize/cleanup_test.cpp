// The rejected-photo cleanup against the real desktop trash of the test's XDG_DATA_HOME: which
// files go to Trash/files with a .trashinfo naming their original path, which stay, the
// preflight refusals, the folders files may be moved out of, and the seeded test set.
#include "imaging/finalize/cleanup.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/manifest/sqlite_internal.h"
#include "commands/ipc_path/ipc_path.h"
#include "finalize_fixture.h"
#include "imaging/finalize/corpus_engagement.h"
#include "json/strict_json.h"
#include "support/captured_log.h"
#include "support/run_program.h"

namespace lumivar::imaging::finalize {
namespace {

namespace fs = std::filesystem;
using cache::manifest::CullDecision;
using cache::manifest::IngestMode;
using json::Json;
using lib::CommandAnswer;
using lumivar::testing::FinalizeFixture;
using lumivar::testing::read_file;
using lumivar::testing::write_file;

// The original paths recorded by every .trashinfo of the trash.
std::set<std::string> trashed_paths() {
  std::set<std::string> paths;
  // Reads every .trashinfo in the trash under test_home(); if the info folder does not exist yet,
  // the error overload leaves the iterator at its end and the result is an empty set.
  const fs::path info = lumivar::testing::test_home() / ".local/share/Trash/info";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(info, error)) {
    const std::string text = read_file(entry.path());
    // The Path key is looked up after a newline, never at the start of the text.
    const size_t at = text.find("\nPath=");
    if (at == std::string::npos) continue;
    // The value starts 6 characters past the match, the length of "\nPath=", and runs to the next
    // newline. For "…\nPath=/x/a.cr3\n…" that gives "/x/a.cr3". If the value has no trailing
    // newline, find returns npos, so the length is huge and substr stops at the end of the text.
    paths.insert(text.substr(at + 6, text.find('\n', at + 6) - at - 6));
  }
  return paths;
}

// Compares the exact string spelling, so a path reached through a link or spelled with ".." will
// not match. It rescans the whole trash on each call.
bool is_trashed(const fs::path& path) { return trashed_paths().contains(path.string()); }

// One photo of a seeded engagement and the files it names.
struct Photo {
  // Serves both as the manifest row id and as the default name of the thumbnail and preview.
  std::string id;
  // Copy originals are staged under the app data folder; Reference originals stay where they were
  // shot, such as on the card.
  IngestMode mode = IngestMode::Copy;
  // Defaults to a cull reject, so a bare Photo is a candidate for every delete_rejected_photos
  // run.
  CullDecision decision = CullDecision::Rejected;
  fs::path original;
  std::string original_bytes = std::string(100, 'o');  // empty: the original does not exist
  // When set, add writes a 10-byte .xmp beside the original, at the path sidecar() derives.
  bool sidecar = false;
  // Flags the row for delete_editor_rejected_photos, whatever its cull decision.
  bool editor_rejected = false;
  // Gives the row a gallery photo id of "cloud-" plus the id, which the cleanup reports as
  // publishedGallery and leaves alone.
  bool published = false;
  std::string derived;  // name of the thumbnail and preview files; the id when empty
};

// An engagement in a program-like context: the default staging folder and the derived files in
// the app data folder, referenced originals on a "card" outside it.
class CleanupFixture {
 public:
  // Photos are added to this engagement unless add is given another one, which must already have a
  // manifest.
  static constexpr const char* ENGAGEMENT = "eng-c";

  // EXPECT rather than ASSERT, so a failed manifest creation is recorded and construction still
  // completes.
  CleanupFixture() { EXPECT_TRUE(cache::manifest::create_session_manifest(f.app_data(), ENGAGEMENT)); }

  // staged("") ends in a separator. Its parent_path is then the engagement's staging folder
  // itself, which is how one test creates that folder before any photo exists.
  fs::path staged(const std::string& name) const { return f.app_data() / "staging" / ENGAGEMENT / name; }
  // The card is a temporary folder outside the app data folder, so nothing under it lies in a
  // folder the cleanup may move files from.
  fs::path on_card(const std::string& name) const { return card.path() / "DCIM" / name; }
  fs::path thumbnail(const std::string& name) const {
    return f.app_data() / "thumbnails" / (name + ".jpg");
  }
  fs::path preview(const std::string& name) const {
    return f.app_data() / "previews" / (name + ".jpg");
  }
  // Only the extension is swapped, so "a.cr3" gives "a.xmp". "t.jpg" and "t.cr3" in the same
  // folder share "t.xmp", which the sidecar case of OnlyTheRowsOwnFilesGoToTheTrash relies on.
  fs::path sidecar(const Photo& p) const { return fs::path(p.original).replace_extension("xmp"); }

  // Writes the photo's files (thumbnail 20 bytes, preview 30, sidecar 10) and inserts its row
  // into the engagement's manifest, which must exist.
  void add(const Photo& p, const std::string& engagement = ENGAGEMENT) {
    // Several photos given the same derived name share one thumbnail and one preview file, the way
    // content-hashed files are shared.
    const std::string derived = p.derived.empty() ? p.id : p.derived;
    // With empty bytes no original is written, yet the row still names the path. This models a
    // missing original, or keeps add from writing to a path that is already a link.
    if (!p.original_bytes.empty()) write_file(p.original, p.original_bytes);
    if (p.sidecar) write_file(sidecar(p), std::string(10, 'x'));
    write_file(thumbnail(derived), std::string(20, 't'));
    write_file(preview(derived), std::string(30, 'p'));
    auto manifest = f.open(engagement);
    cache::manifest::NewPhoto row;
    row.id = p.id;
    row.engagement_id = engagement;
    row.staging_path = p.original.string();
    row.thumbnail_path = thumbnail(derived).string();
    row.preview_path = preview(derived).string();
    // Each add takes the next second, so rows get distinct, increasing capture times: the first is
    // 09:00:00, the second 09:00:01.
    row.capture_time = fmt::format("2026-05-04T09:00:{:02}+00:00", next_second_++);
    row.exif_json = "{}";
    row.ingest_mode = p.mode;
    // An ASSERT in this void helper returns from add only. The rest of the row's setup is skipped,
    // and the calling test goes on.
    ASSERT_TRUE(manifest.insert_photo(row));
    // Every row gets an explicit cull decision, including Kept and Pending, so the cleanup sees
    // exactly the verdict the Photo declares.
    ASSERT_TRUE(manifest.set_cull_verdict(p.id, 0.1, p.decision, std::nullopt, std::nullopt));
    if (p.editor_rejected) {
      ASSERT_TRUE(manifest.set_editor_rejected(p.id, true));
    }
    if (p.published) {
      ASSERT_TRUE(manifest.set_gallery_photo_id(p.id, "cloud-" + p.id));
    }
  }

  bool has_row(const std::string& id) {
    // True only when the lookup itself succeeds and also finds a row; a failed query counts as no
    // row.
    auto row = f.open(ENGAGEMENT).get_photo(id);
    return row && *row;
  }

  CommandAnswer clean(const char* command, const char* policy) {
    // Doubled braces are fmt escapes for literal JSON braces. The policy is inserted as given, so
    // a misspelled policy reaches the command unchanged.
    return f.invoke(command, fmt::format(R"({{"engagementId":"{}","policy":"{}"}})", ENGAGEMENT, policy));
  }

  // Public so tests can open manifests, invoke commands and edit rows through raw SQL directly.
  FinalizeFixture f;
  lumivar::testing::TempDir card;

 private:
  // Advanced by each add to give that row its capture time.
  int next_second_ = 0;
};

Json report_of(const CommandAnswer& answer) {
  // EXPECT, not ASSERT, so the body is still parsed and shown when the answer was a refusal.
  EXPECT_EQ(answer.kind, CommandAnswer::Kind::Resolved) << answer.body;
  return Json::parse(answer.body);
}

// The main path through the command driver: each kind of photo and what becomes of it.
TEST(Cleanup, RejectedPhotosGoToTheTrashAndEverythingElseStays) {
  // Six photos cover each outcome. Copy and gone are deleted, ref keeps its referenced original
  // under keepOriginals, kept and pending are not rejected, and the published one is skipped.
  CleanupFixture c;
  const Photo copy{.id = "p-copy", .original = c.staged("a.cr3"), .sidecar = true};
  const Photo gone{.id = "p-gone", .original = c.staged("gone.cr3"), .original_bytes = ""};
  const Photo ref{.id = "p-ref", .mode = IngestMode::Reference, .original = c.on_card("r.jpg"), .sidecar = true};
  const Photo kept{.id = "p-kept", .decision = CullDecision::Kept, .original = c.staged("k.cr3")};
  const Photo pending{.id = "p-pending", .decision = CullDecision::Pending, .original = c.staged("n.cr3")};
  const Photo published{.id = "p-pub", .original = c.staged("pub.cr3"), .published = true};
  for (const Photo& p : {copy, gone, ref, kept, pending, published}) c.add(p);

  // Runs the real program rather than the in-process fixture, so the report is read from its
  // standard output.
  const lumivar::testing::ProgramResult run = lumivar::testing::invoke_command(
      c.f.app_data(), "delete_rejected_photos",
      fmt::format(R"({{"engagementId":"{}","policy":"keepOriginals"}})", CleanupFixture::ENGAGEMENT));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The report is the last non-empty line of the output. Trailing newlines are stripped first so
  // that rfind finds the line before them.
  std::string answer = run.out;
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // Worked totals: p-copy recovers original 100 + sidecar 10 + thumbnail 20 + preview 30 = 160,
  // p-gone 20 + 30 = 50, and p-ref keeps its original and recovers 50, making 260 bytes. Four rows
  // are rejected, but the published one stays, so 3 rows are deleted.
  EXPECT_EQ(Json::parse(answer.substr(answer.rfind('\n') + 1)),
            Json::parse(fmt::format(
                R"({{"totalRejected":4,"manifestRowsDeleted":3,"bytesRecovered":260,"deletedCount":2,)"
                R"("keptOriginalCount":1,"sourceUnreachableCount":0,"protectedFixtureCount":0,)"
                R"("publishedSkippedCount":1,"trashFailedCount":0,"perPhoto":[)"
                R"(["p-copy",{{"kind":"deleted","bytes_recovered":160}}],)"
                R"(["p-gone",{{"kind":"deleted","bytes_recovered":50}}],)"
                R"(["p-ref",{{"kind":"keptOriginal","bytes_recovered":50}}],)"
                R"(["p-pub",{{"kind":"publishedGallery","path":"{}"}}]],"seedDryRun":false}})",
                published.original.string())));

  // The derived files of a photo whose original stays are still trashed, as p-ref's are here.
  for (const fs::path& moved : {copy.original, c.sidecar(copy), c.thumbnail("p-copy"), c.preview("p-copy"),
                                c.thumbnail("p-gone"), c.preview("p-gone"), c.thumbnail("p-ref"), c.preview("p-ref")}) {
    EXPECT_FALSE(fs::exists(moved)) << moved;
    EXPECT_TRUE(is_trashed(moved)) << moved;
  }
  // The trashed original keeps its file name inside Trash/files, and its bytes come back
  // unchanged.
  EXPECT_EQ(read_file(lumivar::testing::test_home() / ".local/share/Trash/files" / "a.cr3"), copy.original_bytes);
  // The kept photo's preview is left out of this list; its thumbnail alone shows that the derived
  // files of a kept photo stay.
  for (const fs::path& stays : {ref.original, c.sidecar(ref), kept.original, c.thumbnail("p-kept"), pending.original,
                                published.original, c.thumbnail("p-pub"), c.preview("p-pub")}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_FALSE(is_trashed(stays)) << stays;
  }
  for (const char* id : {"p-copy", "p-gone", "p-ref"}) EXPECT_FALSE(c.has_row(id)) << id;
  for (const char* id : {"p-kept", "p-pending", "p-pub"}) EXPECT_TRUE(c.has_row(id)) << id;
}

TEST(Cleanup, AlsoTrashOriginalsMovesReferencedOriginalsWithTheirSidecars) {
  CleanupFixture c;
  // Under alsoTrashOriginals the referenced original and its sidecar go too, giving 100 + 10 + 20
  // + 30 = 160 bytes, and the outcome is deleted rather than keptOriginal.
  const Photo ref{.id = "p-ref", .mode = IngestMode::Reference, .original = c.on_card("r.jpg"), .sidecar = true};
  c.add(ref);
  lumivar::testing::CapturedLog log;
  const Json report = report_of(c.clean("delete_rejected_photos", "alsoTrashOriginals"));
  // The summary is logged once per run under the imaging::cleanup target.
  EXPECT_EQ(log.messages("imaging::cleanup"),
            std::vector<std::string>{"cleanup complete: engagement=eng-c rejected=1 deleted=1 kept_originals=0 "
                                     "published_skipped=0 bytes_recovered=160"});
  EXPECT_EQ(report["perPhoto"], Json::parse(R"([["p-ref",{"kind":"deleted","bytes_recovered":160}]])"));
  EXPECT_TRUE(is_trashed(ref.original));
  EXPECT_TRUE(is_trashed(c.sidecar(ref)));
  EXPECT_FALSE(c.has_row("p-ref"));
}

// Files are moved only out of the folders the program owns: the app data folder for derived
// files and a staging folder for copied originals. Anything else stays where it is.
TEST(Cleanup, FilesOutsideTheProgramsFoldersAreNeverMoved) {
  CleanupFixture c;
  // A "copy" original that lies on the card, and one staged through a link to a card folder.
  const Photo astray{.id = "p-astray", .original = c.on_card("astray.cr3")};
  // The link's target is written directly. The linked Photo has empty bytes, so add writes nothing
  // through the link.
  write_file(c.on_card("target.cr3"), std::string(100, 'o'));
  fs::create_directories(c.staged("").parent_path());
  // The staging path looks like it is inside the staging folder, but it resolves to the card. A
  // refusal shows the cleanup judges where the file really is, not how the path is spelled.
  fs::create_directory_symlink(c.on_card(""), c.staged("linked-dcim"));
  const Photo linked{
      .id = "p-link", .original = c.staged("linked-dcim/target.cr3"), .original_bytes = ""};
  // A staged original whose thumbnail row names a file on the card.
  const Photo derived{.id = "p-derived", .original = c.staged("d.cr3")};
  for (const Photo& p : {astray, linked, derived}) c.add(p);
  write_file(c.on_card("thumb.jpg"), "t");
  // Raw SQL is needed because no manifest method lets a row name a derived file outside the app
  // data folder.
  ASSERT_TRUE(c.f.open(CleanupFixture::ENGAGEMENT)
                  .connection_for_testing()
                  .exec(fmt::format("UPDATE photos SET thumbnail_path = '{}' WHERE id = 'p-derived'",
                                    c.on_card("thumb.jpg").string())));

  lumivar::testing::CapturedLog log;
  const Json report = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  const std::string reason = "not in a folder the cleanup may move files from; left in place";
  // A refused original keeps the row and reports the original's path with the reason.
  EXPECT_EQ(report["perPhoto"][0],
            Json::array({"p-astray", {{"kind", "trashFailed"}, {"path", astray.original.string()}, {"reason", reason}}}));
  EXPECT_EQ(report["perPhoto"][1][1]["kind"], "trashFailed");
  // p-derived is still deleted even though one of its files was refused: 100 for the original + 30
  // for the preview = 130. The card thumbnail only produces a warning.
  EXPECT_EQ(report["perPhoto"][2], Json::parse(R"(["p-derived",{"kind":"deleted","bytes_recovered":130}])"));
  EXPECT_EQ(report["trashFailedCount"], 2);

  for (const fs::path& stays : {astray.original, c.thumbnail("p-astray"), c.on_card("target.cr3"),
                                c.staged("linked-dcim"), c.on_card("thumb.jpg")}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_FALSE(is_trashed(stays)) << stays;
  }
  // p-astray and p-link, whose originals were refused, keep their rows; p-derived, whose only
  // refused file was a derived one, loses its row.
  EXPECT_TRUE(c.has_row("p-astray"));
  EXPECT_TRUE(c.has_row("p-link"));
  EXPECT_FALSE(c.has_row("p-derived"));
  const auto warnings = log.messages("imaging::cleanup");
  // The warning names the refused card thumbnail and gives the same reason as the report.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      fmt::format("cache trash failed for {}: {}", c.on_card("thumb.jpg").string(), reason)),
            warnings.end());
}

// A refusal of the trash keeps the photo whole: its row, its original and its derived files.
TEST(Cleanup, AnOriginalTheTrashRefusesKeepsThePhoto) {
  CleanupFixture c;
  const Photo copy{.id = "p-copy", .original = c.staged("a.cr3"), .sidecar = true};
  c.add(copy);
  const fs::path trash = lumivar::testing::test_home() / ".local/share/Trash";
  const fs::path parked = lumivar::testing::test_home() / "parked-trash";
  // A regular file where the Trash folder belongs makes the trash unusable. Any existing trash is
  // parked aside first so it can be put back.
  if (fs::exists(trash)) fs::rename(trash, parked);
  write_file(trash, "a file where the trash folder belongs");
  const Json report = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  // The trash is restored right after the run and before any check, so a failing expectation
  // cannot leave the home without a usable trash.
  fs::remove(trash);
  if (fs::exists(parked)) fs::rename(parked, trash);

  EXPECT_EQ(report["trashFailedCount"], 1);
  const Json outcome = report["perPhoto"][0][1];
  EXPECT_EQ(outcome["kind"], "trashFailed");
  // Only the presence of a reason is checked, not its wording.
  EXPECT_FALSE(outcome["reason"].get<std::string>().empty());
  EXPECT_TRUE(c.has_row("p-copy"));
  // The originals, sidecars and derived files all remain, not only the refused original.
  for (const fs::path& stays : {copy.original, c.sidecar(copy), c.thumbnail("p-copy"), c.preview("p-copy")}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }
}

// Thumbnails and previews are shared by content hash: one goes only with the last row naming it,
// in this engagement or in any other, however that row spells the path.
TEST(Cleanup, SharedThumbnailsAndPreviewsStayWhileAnotherRowNamesThem) {
  CleanupFixture c;
  const std::string other = "eng-other";
  // A second manifest lets another engagement's row name the same derived files.
  ASSERT_TRUE(cache::manifest::create_session_manifest(c.f.app_data(), other));
  // p-a shares its files with a photo of the other engagement, p-b and p-c only with each other,
  // p-d with a kept photo of its own engagement; p-own has files of its own.
  const Photo a{.id = "p-a", .original = c.staged("a.cr3"), .derived = "h-a"};
  const Photo b{.id = "p-b", .original = c.staged("b.cr3"), .derived = "h-bc"};
  const Photo twin{.id = "p-c", .original = c.staged("c.cr3"), .derived = "h-bc"};
  const Photo d{.id = "p-d", .original = c.staged("d.cr3"), .derived = "h-d"};
  const Photo keeper{.id = "p-keep",
                     .decision = CullDecision::Kept,
                     .original = c.staged("k.cr3"),
                     .derived = "h-d"};
  const Photo own{.id = "p-own", .original = c.staged("o.cr3")};
  // Order matters: rows are reported in the order they were added, and p-b is handled while p-c
  // still names h-bc.
  for (const Photo& p : {a, b, twin, d, keeper, own}) c.add(p);
  // Its staging path lies in the other engagement's own staging folder.
  c.add(
      Photo{
          .id = "q-a", .original = c.f.app_data() / "staging" / other / "q.cr3", .derived = "h-a"},
      other);
  // The other engagement names the preview through a link to the app data folder.
  const fs::path linked_app_data = c.card.path() / "app-data-link";
  // The link lives on the card and points back at the app data folder, so the same preview file is
  // reachable under a second spelling.
  fs::create_directory_symlink(c.f.app_data(), linked_app_data);
  ASSERT_TRUE(c.f.open(other).connection_for_testing().exec(
      fmt::format("UPDATE photos SET preview_path = '{}' WHERE id = 'q-a'",
                  (linked_app_data / "previews" / "h-a.jpg").string())));

  const Json report = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  // Worked numbers: p-a, p-b and p-d each recover only their original, 100 bytes, because h-a,
  // h-bc and h-d are still named by other rows. p-c is the last row naming h-bc, so it recovers
  // 100 + 20 + 30 = 150, as does p-own.
  EXPECT_EQ(report["perPhoto"],
            Json::parse(R"([["p-a",{"kind":"deleted","bytes_recovered":100}],)"
                        R"(["p-b",{"kind":"deleted","bytes_recovered":100}],)"
                        R"(["p-c",{"kind":"deleted","bytes_recovered":150}],)"
                        R"(["p-d",{"kind":"deleted","bytes_recovered":100}],)"
                        R"(["p-own",{"kind":"deleted","bytes_recovered":150}]])"));
  for (const char* name : {"h-a", "h-d"}) {
    for (const fs::path& stays : {c.thumbnail(name), c.preview(name)}) {
      EXPECT_TRUE(fs::exists(stays)) << stays;
      EXPECT_FALSE(is_trashed(stays)) << stays;
    }
  }
  for (const char* name : {"h-bc", "p-own"}) {
    for (const fs::path& moved : {c.thumbnail(name), c.preview(name)}) {
      EXPECT_FALSE(fs::exists(moved)) << moved;
      EXPECT_TRUE(is_trashed(moved)) << moved;
    }
  }
  auto other_row = c.f.open(other).get_photo("q-a");
  ASSERT_TRUE(other_row && *other_row);
  // Reads through the other row's own stored paths, including the link spelling, to show that the
  // shared files are intact.
  EXPECT_EQ(read_file((*other_row)->thumbnail_path), std::string(20, 't'));
  EXPECT_EQ(read_file((*other_row)->preview_path), std::string(30, 'p'));
}

// A row that a crash, a bug or a hand edit left naming files that are not its own: whatever column
// names them, a kept or published photo's file never goes to the trash. A link goes itself, never
// its target, and an id that is not a content digest is never made part of a path.
TEST(Cleanup, OnlyTheRowsOwnFilesGoToTheTrash) {
  // The id contains ".." steps. Placed under gallery-src/eng-c/ with ".jpg" appended, it would
  // resolve to app_data/staging/G1/c1.jpg, the other engagement's kept original.
  const std::string odd_id = "../../staging/G1/c1";
  struct Case {
    const char* name;
    const char* command;
    std::function<fs::path(CleanupFixture&)>
        seed;             // adds the rows; answers the file that must stay
    std::string outcome;  // of the rejected row
    std::string reason;   // of a trashFailed outcome
    std::function<void(CleanupFixture&)> then = {};  // further checks after the run
  };
  // Rewrites one column of the p-rej row to a chosen path directly in SQL, bypassing the manifest
  // methods.
  const auto set_column = [](CleanupFixture& c, const char* column, const fs::path& value) {
    EXPECT_TRUE(c.f.open(CleanupFixture::ENGAGEMENT)
                    .connection_for_testing()
                    .exec(fmt::format("UPDATE photos SET {} = '{}' WHERE id = 'p-rej'", column,
                                      value.string())));
  };
  // Adds a kept photo and returns its staged original, the file each such case expects to stay.
  const auto add_kept = [](CleanupFixture& c) {
    const Photo keeper{
        .id = "p-keep", .decision = CullDecision::Kept, .original = c.staged("k.cr3")};
    c.add(keeper);
    return keeper.original;
  };
  const Case cases[] = {
      {"thumbnail is a link to a kept photo's staged original", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const fs::path original = add_kept(c);
         c.add(Photo{.id = "p-rej", .original = c.staged("r.cr3")});
         // The regular thumbnail add wrote is replaced by a link with the same name, so the row
         // still names it.
         fs::remove(c.thumbnail("p-rej"));
         fs::create_symlink(original, c.thumbnail("p-rej"));
         return original;
       },
       "deleted", "",
       [](CleanupFixture& c) {
         // The link itself is trashed and removed, which symlink_status confirms. The kept
         // original it pointed to is checked by the shared loop below.
         EXPECT_TRUE(is_trashed(c.thumbnail("p-rej")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(c.thumbnail("p-rej"))));
       }},
      {"staged original is a link to a kept photo's staged original", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const fs::path original = add_kept(c);
         // The link is created before add. Empty bytes keep add from writing to that path.
         fs::create_symlink(original, c.staged("r.cr3"));
         c.add(Photo{.id = "p-rej", .original = c.staged("r.cr3"), .original_bytes = ""});
         return original;
       },
       "deleted", "", [](CleanupFixture& c) { EXPECT_TRUE(is_trashed(c.staged("r.cr3"))); }},
      {"preview names a published photo's staged original", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const Photo published{.id = "p-pub",
                               .decision = CullDecision::Kept,
                               .original = c.staged("pub.cr3"),
                               .published = true};
         c.add(published);
         c.add(Photo{.id = "p-rej", .original = c.staged("r.cr3")});
         // Even though the rejected row names the published photo's original as its preview, the
         // outcome stays deleted. Only that foreign file is held back.
         set_column(c, "preview_path", published.original);
         return published.original;
       },
       "deleted", ""},
      {"edited preview names a kept photo's staged original", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const fs::path original = add_kept(c);
         c.add(Photo{.id = "p-rej", .original = c.staged("r.cr3")});
         set_column(c, "edited_preview_path", original);
         return original;
       },
       "deleted", ""},
      {"preview names the folder of a kept photo's staged original", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const fs::path original = add_kept(c);
         c.add(Photo{.id = "p-rej", .original = c.staged("r.cr3")});
         // The named path is a folder that holds a kept original; neither the folder nor its
         // contents may go.
         set_column(c, "preview_path", original.parent_path());
         return original;
       },
       "deleted", ""},
      {"sidecar is also a kept photo's, staged under the same name", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const Photo jpeg{.id = "p-keep",
                          .decision = CullDecision::Kept,
                          .original = c.staged("t.jpg"),
                          .sidecar = true};
         c.add(jpeg);
         // No sidecar is written for the rejected photo, but its derived sidecar path, t.xmp, is
         // the kept photo's sidecar.
         c.add(Photo{.id = "p-rej", .original = c.staged("t.cr3")});
         return c.sidecar(jpeg);
       },
       "deleted", ""},
      {"staging path names a kept photo's staged original", "delete_rejected_photos",
       [&](CleanupFixture& c) {
         const fs::path original = add_kept(c);
         // With the rejected row's staging path equal to a kept row's original, the original is
         // refused with a reason that says it is named by another photo.
         c.add(Photo{.id = "p-rej", .original = original, .original_bytes = ""});
         return original;
       },
       "trashFailed", "named by another photo; left in place"},
      {"id leads out of the gallery source folder to another engagement's kept original",
       "delete_editor_rejected_photos",
       [&](CleanupFixture& c) {
         // A separate engagement G1 holds the file the odd id leads to.
         EXPECT_TRUE(cache::manifest::create_session_manifest(c.f.app_data(), "G1"));
         const Photo other{.id = "c1",
                           .decision = CullDecision::Kept,
                           .original = c.f.app_data() / "staging/G1/c1.jpg"};
         c.add(other, "G1");
         c.add(Photo{.id = odd_id,
                     .decision = CullDecision::Kept,
                     .original = c.staged("r.cr3"),
                     .editor_rejected = true,
                     .derived = "odd"});
         // The gallery folder exists, so the ".." steps in the joined path would resolve to a real
         // file.
         fs::create_directories(c.f.app_data() / "gallery-src" / CleanupFixture::ENGAGEMENT);
         return other.original;
       },
       "trashFailed", "unknown id value in manifest: " + odd_id},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case gets a fresh fixture and manifest, so rows from one case cannot protect files in
    // another.
    CleanupFixture c;
    const fs::path stays = t.seed(c);
    // The file's bytes are captured before the run, so a file replaced or rewritten in place is
    // caught, not only a missing one.
    const std::string bytes = read_file(stays);
    const Json report = report_of(c.clean(t.command, "keepOriginals"));
    ASSERT_EQ(report["perPhoto"].size(), 1u) << report.dump();
    const Json& outcome = report["perPhoto"][0][1];
    EXPECT_EQ(outcome["kind"], t.outcome) << report.dump();
    if (!t.reason.empty())
      EXPECT_EQ(outcome.value("reason", std::string()), t.reason) << report.dump();
    // The rejected row survives exactly when its outcome is trashFailed.
    EXPECT_EQ(c.has_row(report["perPhoto"][0][0].get<std::string>()), t.outcome == "trashFailed");
    EXPECT_TRUE(fs::is_regular_file(stays)) << stays;
    EXPECT_EQ(read_file(stays), bytes) << stays;
    // Each recorded trash path is compared with the kept file through is_path_under, which matters
    // for the case whose preview named a folder.
    for (const std::string& trashed : trashed_paths()) {
      EXPECT_FALSE(commands::ipc_path::is_path_under(stays, trashed)) << trashed;
    }
    if (t.then) t.then(c);
  }
}

// An engagement whose manifest cannot be read may name any file: every thumbnail and preview of
// the run stays, and that manifest is left exactly as it was.
TEST(Cleanup, AnUnreadableManifestElsewhereKeepsEveryThumbnailAndPreview) {
  CleanupFixture c;
  const Photo own{.id = "p-own", .original = c.staged("o.cr3")};
  c.add(own);
  // 8192 bytes of filler in the manifest's place make that engagement's manifest unreadable.
  const fs::path broken = c.f.app_data() / "sessions" / "eng-broken" / "manifest.sqlite";
  const std::string garbage(8192, 'g');
  write_file(broken, garbage);

  lumivar::testing::CapturedLog log;
  const Json report = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  // p-own recovers only its 100-byte original. Its thumbnail and preview stay because the
  // unreadable manifest might name them.
  EXPECT_EQ(report["perPhoto"],
            Json::parse(R"([["p-own",{"kind":"deleted","bytes_recovered":100}]])"));
  EXPECT_TRUE(is_trashed(own.original));
  for (const fs::path& stays : {c.thumbnail("p-own"), c.preview("p-own")}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_FALSE(is_trashed(stays)) << stays;
  }
  EXPECT_FALSE(c.has_row("p-own"));
  // The broken manifest is neither repaired nor replaced; its bytes are unchanged.
  EXPECT_EQ(read_file(broken), garbage);
  const auto warnings = log.messages("imaging::cleanup");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.starts_with("cannot read the photo paths of engagement eng-broken: ");
  })) << ::testing::PrintToString(warnings);
}

// The gallery source is named by the photo id, a content digest.
TEST(Cleanup, EditorRejectedPhotosTakeTheirGallerySourceAlong) {
  CleanupFixture c;
  // 64-character ids stand in the place of content digests, so the gallery source path built from
  // them is accepted.
  const std::string ed_id(64, 'e');
  const std::string cull_id(64, 'c');
  // Kept by the cull but flagged by the editor, so only the editor command takes it.
  const Photo flagged{.id = ed_id,
                      .decision = CullDecision::Kept,
                      .original = c.staged("e.cr3"),
                      .editor_rejected = true};
  const Photo culled{.id = cull_id, .original = c.staged("c.cr3")};
  c.add(flagged);
  c.add(culled);
  const fs::path gallery = c.f.app_data() / "gallery-src" / CleanupFixture::ENGAGEMENT;
  write_file(gallery / (ed_id + ".jpg"), std::string(40, 'g'));
  write_file(gallery / (cull_id + ".jpg"), std::string(40, 'g'));

  const Json editor = report_of(c.clean("delete_editor_rejected_photos", "keepOriginals"));
  // Worked numbers: 100 for the original + 20 for the thumbnail + 30 for the preview + 40 for the
  // gallery source = 190.
  EXPECT_EQ(editor["perPhoto"],
            Json::array({Json::array({ed_id, {{"kind", "deleted"}, {"bytes_recovered", 190}}})}));
  EXPECT_TRUE(is_trashed(gallery / (ed_id + ".jpg")));
  // The culled photo is not editor-rejected, so the editor command leaves it.
  EXPECT_TRUE(c.has_row(cull_id));

  const Json rejected = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  // The cull cleanup recovers 150 and leaves the culled photo's gallery source in place.
  EXPECT_EQ(rejected["perPhoto"],
            Json::array({Json::array({cull_id, {{"kind", "deleted"}, {"bytes_recovered", 150}}})}));
  EXPECT_TRUE(fs::exists(gallery / (cull_id + ".jpg")));
}

// Before any referenced original is moved, the whole run is refused when one of them cannot be
// reached or its volume's trash would not give it back; the error lists every such original.
TEST(Cleanup, PreflightRefusesTheWholeRunBeforeTouchingAnything) {
  struct Case {
    const char* name;
    // "CARD" stands for the card's mount point and is swapped for the real path before the run;
    // the third field is true only in the removable case.
    std::vector<MountedDisk> disks;
    bool folder_gone;
    const char* code;
  };
  const Case cases[] = {
      {"unreachable", {}, true, "source_unmounted"},
      {"FAT32 in any case", {{"/", "ext4", false}, {"CARD", "FaT32", false}}, false, "trash_not_recoverable"},
      {"exFAT", {{"CARD", "exfat", false}}, false, "trash_not_recoverable"},
      {"removable", {{"CARD", "ext4", true}}, false, "trash_not_recoverable"},
      {"unreachable wins", {{"CARD", "vfat", false}}, true, "source_unmounted"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    CleanupFixture c;
    const Photo first{.id = "p-1", .mode = IngestMode::Reference, .original = c.on_card("1.jpg")};
    // The second original lies in a subfolder, so removing DCIM makes both unreachable.
    const Photo second{.id = "p-2", .mode = IngestMode::Reference, .original = c.on_card("sub/2.jpg")};
    const Photo copy{.id = "p-copy", .original = c.staged("a.cr3")};
    for (const Photo& p : {first, second, copy}) c.add(p);
    if (t.folder_gone) fs::remove_all(c.card.path() / "DCIM");
    std::vector<MountedDisk> disks = t.disks;
    for (MountedDisk& disk : disks) {
      if (disk.mount_point == "CARD") disk.mount_point = c.card.path().string();
    }
    // The override is cleared right after the run and before the ASSERT below, so a failing case
    // leaves no fake mount table for the next case.
    set_mounted_disks_for_testing(disks);
    const CommandAnswer answer = c.clean("delete_rejected_photos", "alsoTrashOriginals");
    set_mounted_disks_for_testing(std::nullopt);

    ASSERT_EQ(answer.kind, CommandAnswer::Kind::RejectedWithError) << answer.body;
    const Json error = Json::parse(answer.body);
    EXPECT_EQ(error["code"], t.code);
    // Both referenced originals are listed in order, and the copy original is never listed.
    EXPECT_EQ(error["paths"], Json::array({first.original.string(), second.original.string()}));
    // Refusal comes before any move: the copy photo's row, its original and p-1's thumbnail all
    // remain.
    EXPECT_TRUE(c.has_row("p-copy"));
    EXPECT_TRUE(fs::exists(copy.original));
    EXPECT_TRUE(fs::exists(c.thumbnail("p-1")));
  }
}

TEST(Cleanup, RecoverableTrashIsJudgedOnTheDeepestMountHoldingThePath) {
  const std::vector<MountedDisk> disks = {
      {"/", "ext4", false}, {"/media", "vfat", false}, {"/media/card", "xfs", false}, {"/mnt/stick", "ext4", true}};
  struct Case {
    const char* path;
    bool recoverable;
  };
  // The mount is chosen by whole path components: "/media/cardx" falls under "/media" (vfat, not
  // recoverable), not under "/media/card". "/mnt/a.jpg" falls under "/", not "/mnt/stick".
  const Case cases[] = {
      {"/home/u/a.jpg", true},          {"/media/a.jpg", false},         {"/media/card/a.jpg", true},
      {"/media/cardx/a.jpg", false},    {"/mnt/stick/a.jpg", false},     {"/mnt/a.jpg", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_recoverable_trash_on(c.path, disks), c.recoverable) << c.path;
  }
  // With no mount list at all, the trash counts as recoverable.
  EXPECT_TRUE(has_recoverable_trash_on("/anywhere/a.jpg", {}));
  // Every FAT-family name is refused, whatever its case.
  for (const char* fat : {"fat", "VFAT", "exFAT", "fat12", "fat16", "FAT32", "msdos"}) {
    EXPECT_FALSE(has_recoverable_trash_on("/a.jpg", {{"/", fat, false}})) << fat;
  }
  // "fat33" is recoverable, so only listed names are refused, not every name that begins with
  // "fat".
  EXPECT_TRUE(has_recoverable_trash_on("/a.jpg", {{"/", "fat33", false}}));
}

// Paths in a refusal are listed quoted, with quotes, backslashes and control characters escaped.
TEST(Cleanup, RefusalListsPathsInDebugForm) {
  // An empty list prints as a pair of brackets.
  EXPECT_EQ(debug_list({}), "[]");
  // Both the backslash and the double quotes are escaped, and entries are separated by a comma and
  // a space.
  EXPECT_EQ(debug_list({"/a/b.jpg", R"(C:\x "y".jpg)"}), R"(["/a/b.jpg", "C:\\x \"y\".jpg"])");
  EXPECT_EQ(debug_list({std::string("/t\tn\nr\r\0z\x1b\x7f", 11)}), R"(["/t\tn\nr\r\0z\u{1b}\u{7f}"])");
  // The literal is split after "\x85" because a hex escape would otherwise also consume the
  // following "b". U+0085 is escaped, and the no-break space is printed as is.
  EXPECT_EQ(debug_list({"/a\xc2\x85" "b\xc2\xa0.jpg"}), "[\"/a\\u{85}b\xc2\xa0.jpg\"]");  // a C1 control, then NBSP
}

// The error's paths are redacted like its message.
TEST(Cleanup, RefusalPathsAreRedacted) {
  CleanupFixture c;
  // The original lies under the test home, so its path is shown with the home replaced.
  const fs::path home_card = lumivar::testing::test_home() / "card-gone" / "h.jpg";
  c.add(Photo{.id = "p-h", .mode = IngestMode::Reference, .original = home_card});
  // Removing the folder makes the original unreachable, which triggers the source_unmounted
  // refusal.
  fs::remove_all(home_card.parent_path());
  const CommandAnswer answer = c.clean("delete_rejected_photos", "alsoTrashOriginals");
  ASSERT_EQ(answer.kind, CommandAnswer::Kind::RejectedWithError) << answer.body;
  const Json error = Json::parse(answer.body);
  // The home prefix becomes "<HOME>" both in the paths array and in the message text.
  EXPECT_EQ(error["paths"], Json::array({"<HOME>/card-gone/h.jpg"}));
  EXPECT_EQ(error["message"], R"(cannot trash originals: source volume(s) unmounted: ["<HOME>/card-gone/h.jpg"])");
}

TEST(Cleanup, FixturesGuardProtectsOnlyOriginalsThatAreToGo) {
  CleanupFixture c;
  const Photo fixture{.id = "p-fix", .original = c.staged("fixtures/f.cr3")};
  // "Fixtures" differs in case from the guarded "fixtures" folder, and it is deleted under the
  // guard.
  const Photo other_case{.id = "p-case", .original = c.staged("Fixtures/g.cr3")};
  // Under keepOriginals a referenced original does not go, so the guard has nothing to protect and
  // the outcome is keptOriginal with 20 + 30 = 50 bytes.
  const Photo ref{.id = "p-ref", .mode = IngestMode::Reference, .original = c.on_card("fixtures/r.jpg")};
  for (const Photo& p : {fixture, other_case, ref}) c.add(p);
  ::setenv(std::string(FIXTURES_GUARD_ENV).c_str(), "", 1);
  const Json guarded = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  ::unsetenv(std::string(FIXTURES_GUARD_ENV).c_str());

  EXPECT_EQ(guarded["perPhoto"],
            Json::parse(fmt::format(R"([["p-fix",{{"kind":"protectedFixture","path":"{}"}}],)"
                                    R"(["p-case",{{"kind":"deleted","bytes_recovered":150}}],)"
                                    R"(["p-ref",{{"kind":"keptOriginal","bytes_recovered":50}}]])",
                                    fixture.original.string())));
  EXPECT_TRUE(fs::exists(fixture.original));
  EXPECT_TRUE(c.has_row("p-fix"));

  const Json unguarded = report_of(c.clean("delete_rejected_photos", "keepOriginals"));
  // Only p-fix is left for the second run, because the guarded run already removed the other two
  // rows. Without the guard it recovers 100 + 20 + 30 = 150.
  EXPECT_EQ(unguarded["perPhoto"], Json::parse(R"([["p-fix",{"kind":"deleted","bytes_recovered":150}]])"));
}

// The seeded test set is cleaned in the manifest only; an id that differs in letter case is an
// ordinary engagement.
TEST(Cleanup, TheSeededTestSetDropsRowsAndTouchesNoFile) {
  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact);
    FinalizeFixture f;
    // The inexact pass overwrites the first character with 'C' to get an id that is not the seeded
    // one.
    std::string id(CORPUS_ENGAGEMENT_ID);
    if (!exact) id[0] = 'C';
    ASSERT_TRUE(cache::manifest::create_session_manifest(f.app_data(), id));
    const fs::path original = f.app_data() / "staging" / id / "s-1.cr3";
    {
      auto manifest = f.open(id);
      for (const char* photo : {"s-1", "s-2"}) {
        const fs::path staged = f.app_data() / "staging" / id / (std::string(photo) + ".cr3");
        write_file(staged, "o");
        // The rows name no thumbnail or preview, so they have no derived files to trash.
        cache::manifest::NewPhoto row{.id = photo,
                                      .engagement_id = id,
                                      .staging_path = staged.string(),
                                      .thumbnail_path = "",
                                      .preview_path = "",
                                      .capture_time = "2026-05-04T09:00:00Z",
                                      .camera_serial = std::nullopt,
                                      .exif_json = "{}",
                                      .camera_offset_id = std::nullopt};
        ASSERT_TRUE(manifest.insert_photo(row));
        ASSERT_TRUE(manifest.set_cull_verdict(photo, 0.1, CullDecision::Rejected, std::nullopt, std::nullopt));
      }
      ASSERT_TRUE(manifest.set_gallery_photo_id("s-2", "cloud-s-2"));
    }
    const Json report =
        report_of(f.invoke("delete_rejected_photos", fmt::format(R"({{"engagementId":"{}","policy":"keepOriginals"}})", id)));
    if (exact) {
      // For the seeded set, both rows are dropped, including the published s-2, but every file
      // stays. Each outcome is keptOriginal with 0 bytes, and seedDryRun is true.
      EXPECT_EQ(report, Json::parse(R"({"totalRejected":2,"manifestRowsDeleted":2,"bytesRecovered":0,"deletedCount":0,)"
                                    R"("keptOriginalCount":2,"sourceUnreachableCount":0,"protectedFixtureCount":0,)"
                                    R"("publishedSkippedCount":0,"trashFailedCount":0,"perPhoto":[)"
                                    R"(["s-1",{"kind":"keptOriginal","bytes_recovered":0}],)"
                                    R"(["s-2",{"kind":"keptOriginal","bytes_recovered":0}]],"seedDryRun":true})"));
      EXPECT_TRUE(fs::exists(original));
    } else {
      // Any other id is cleaned for real: s-1 is deleted and the published s-2 is skipped.
      EXPECT_EQ(report["seedDryRun"], false);
      EXPECT_EQ(report["deletedCount"], 1);
      EXPECT_EQ(report["publishedSkippedCount"], 1);
    }
  }
}

TEST(Cleanup, CommandRefusals) {
  CleanupFixture c;
  // An engagement with no rejected photos resolves with an empty report, even under
  // alsoTrashOriginals.
  const Json empty = report_of(c.clean("delete_rejected_photos", "alsoTrashOriginals"));
  EXPECT_EQ(empty["totalRejected"], 0);
  EXPECT_EQ(empty["perPhoto"], Json::array());

  const CommandAnswer missing = c.f.invoke("delete_rejected_photos", R"({"engagementId":"none","policy":"keepOriginals"})");
  EXPECT_EQ(missing.body, R"({"code":"engagement_not_found","message":"no session manifest for engagement none"})");
  // An unknown engagement is refused without creating its sessions folder.
  EXPECT_FALSE(fs::exists(c.f.app_data() / "sessions" / "none"));

  // Policy names are matched case-sensitively, and an unknown one is refused with text before any
  // cleanup runs.
  const CommandAnswer policy = c.clean("delete_editor_rejected_photos", "KeepOriginals");
  EXPECT_EQ(policy.kind, CommandAnswer::Kind::RejectedWithText);
  EXPECT_EQ(policy.body,
            "invalid args `policy` for command `delete_editor_rejected_photos`: unknown variant `KeepOriginals`, "
            "expected `keepOriginals` or `alsoTrashOriginals`");
}

}  // namespace
}  // namespace lumivar::imaging::finalize
