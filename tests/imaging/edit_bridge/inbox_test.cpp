/*
 * Tests reattach_inbox_jpeg. It takes an edited file from an engagement's inbox folder and matches
 * its stem, ignoring case, to a photo exported for the editor. It copies the file into the edited
 * folder under the photo id, builds thumbnail and preview, updates the manifest row, and emits
 * processing then reattached events. The fixture seeds manifests through BridgeApp, drops files
 * into inbox/e1 and reads events back from the waiting emitter. Cases cover repeat arrivals,
 * unmatched names, ties between candidates, PNG input, recovery after interrupted calls,
 * undecodable edits, failed copies and ids that are not digests.
 */
#include "imaging/edit_bridge/inbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../media/media_fixture.h"
#include "bridge_fixture.h"
#include "file_hash/file_hash.h"
#include "imaging/media/variants.h"
#include "lib/event_emit.h"
#include "support/run_program.h"
#include "support/small_volume.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::PhotoRow;
using cache::manifest::PhotoStatus;
using json::Json;
using testing::read_file;
using testing::SeedPhoto;
using testing::write_file;

// Photo ids are content digests.
const std::string P1 = std::string(63, '0') + "1";
// Each id is 64 hex characters, the shape of a SHA-256 hex digest.
const std::string P2 = std::string(63, '0') + "2";
const std::string EARLY = std::string(63, '0') + "e";
const std::string LATE = std::string(63, '0') + "f";

SeedPhoto exported(std::string id, std::string stem,
                   std::string capture_time = "2024-05-01T10:00:00+00:00") {
  // ExportedForEditor status together with an export filename makes the photo a match candidate.
  SeedPhoto p{std::move(id), "/staging/" + stem + ".CR3", std::move(capture_time)};
  p.status = PhotoStatus::ExportedForEditor;
  p.export_filename = std::move(stem);
  return p;
}

class InboxReattach : public ::testing::Test {
 protected:
  std::expected<void, ImagingError> reattach(const fs::path& file,
                                             const std::string& engagement = "e1",
                                             std::optional<fs::path> edited_dir = std::nullopt) {
    // Progress goes to the app's shared emitter under the bridge-inbox-event name that events()
    // reads back.
    const lib::ProgressSink sink(app_.shared_events(), lib::UiEventKind::BridgeInboxEvent);
    // By default the edited folder is edited/<engagement> under app data, the folder edited_copy
    // points into. It is created before each call.
    const fs::path edited = edited_dir.value_or(app_.app_data() / "edited" / engagement);
    fs::create_directories(edited);
    return reattach_inbox_jpeg(sink, engagement, app_.app_data(), edited,
                               VariantFolders{media::thumbnails_dir(app_.app_data()),
                                              media::previews_dir(app_.app_data())},
                               file);
  }
  // (kind, photoId) of every inbox event so far.
  std::vector<std::pair<std::string, Json>> events() {
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& e : app_.events().payloads("bridge-inbox-event"))
      out.emplace_back(e["kind"], e["photoId"]);
    return out;
  }
  fs::path inbox_file(const std::string& name, std::string_view bytes) {
    const fs::path path = app_.inbox_root() / "e1" / name;
    write_file(path, bytes);
    return path;
  }
  fs::path edited_copy(const std::string& id) {
    return app_.app_data() / "edited" / "e1" / (id + ".jpg");
  }

  testing::BridgeApp app_;
};

TEST_F(InboxReattach, TakesAnEditBackOnceAndReplacesItWhenItChanges) {
  app_.seed("e1", {exported(P1, "img_0001")});
  const std::string first = testing::small_jpeg(80, 60);
  const fs::path file = inbox_file("IMG_0001.jpg", first);

  ASSERT_TRUE(reattach(file)) << "first";
  using E = std::vector<std::pair<std::string, Json>>;
  // An applied edit emits exactly two events, processing then reattached.
  EXPECT_EQ(events(), (E{{"processing", P1}, {"reattached", P1}}));
  const PhotoRow row = app_.photo("e1", P1);
  EXPECT_EQ(row.status, PhotoStatus::Edited);
  EXPECT_EQ(row.edited_jpeg_path, edited_copy(P1).string());
  EXPECT_EQ(read_file(edited_copy(P1)), first);
  ASSERT_TRUE(row.edited_thumbnail_path && row.edited_preview_path);
  EXPECT_TRUE(fs::exists(*row.edited_thumbnail_path));
  EXPECT_TRUE(fs::exists(file));  // the inbox file stays
  // The full payload also carries engagementId and the inbox filename.
  EXPECT_EQ(
      app_.events().payloads("bridge-inbox-event").front(),
      Json::parse(fmt::format(
          R"({{"engagementId":"e1","filename":"IMG_0001.jpg","kind":"processing","photoId":"{}"}})",
          P1)));

  // The same content again: nothing happens, no event.
  ASSERT_TRUE(reattach(file));
  // Unchanged content emits nothing and leaves updated_at as it was, so the row isn't rewritten.
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(app_.photo("e1", P1).updated_at, row.updated_at);

  // A new edit of an uploaded photo replaces the copy and gets new variants.
  ASSERT_TRUE(app_.open("e1").set_photo_status(P1, PhotoStatus::Uploaded));
  const std::string second = testing::small_jpeg(60, 80);
  write_file(file, second);
  ASSERT_TRUE(reattach(file));
  // Two more events, processing and reattached, for the replacement.
  EXPECT_EQ(events().size(), 4u);
  const PhotoRow again = app_.photo("e1", P1);
  EXPECT_EQ(again.status, PhotoStatus::Edited);
  EXPECT_EQ(read_file(edited_copy(P1)), second);
  // A different preview path shows the variants were rebuilt for the new content.
  EXPECT_NE(again.edited_preview_path, row.edited_preview_path);
}

TEST_F(InboxReattach, NothingToMatch) {
  // The status stays Ingested, so despite its export filename the photo is not a candidate.
  SeedPhoto ingested{P1, "/staging/IMG_0009.CR3"};
  ingested.export_filename = "IMG_0009";
  app_.seed("e1", {ingested});

  // Unmatched files are reported as events, not errors: each call still succeeds.
  ASSERT_TRUE(reattach(inbox_file("IMG_0009.jpg", "x")));
  ASSERT_TRUE(reattach(inbox_file("OTHER.jpg", "x")));
  ASSERT_TRUE(reattach(inbox_file(".jpg", "x")));      // its own stem, matching nothing either
  ASSERT_TRUE(reattach(inbox_file("\xff.jpg", "x")));  // a stem that is not UTF-8: ignored
  // Three unmatched events with a null photoId. The file whose name is not UTF-8 produces none.
  EXPECT_EQ(
      app_.events().payloads("bridge-inbox-event"),
      (std::vector<Json>{
          Json::parse(
              R"({"engagementId":"e1","filename":"IMG_0009.jpg","kind":"unmatched","photoId":null})"),
          Json::parse(
              R"({"engagementId":"e1","filename":"OTHER.jpg","kind":"unmatched","photoId":null})"),
          Json::parse(
              R"({"engagementId":"e1","filename":".jpg","kind":"unmatched","photoId":null})")}));
  EXPECT_EQ(app_.photo("e1", P1).status, PhotoStatus::Ingested);

  // No manifest: nothing created, nothing sent.
  ASSERT_TRUE(reattach(inbox_file("IMG_0009.jpg", "x"), "e2"));
  EXPECT_FALSE(fs::exists(app_.app_data() / "sessions" / "e2"));
  EXPECT_EQ(app_.events().payloads("bridge-inbox-event").size(), 3u);
}

TEST_F(InboxReattach, SeveralCandidatesAreDecidedBySerialThenCaptureTime) {
  // The two stems differ only in case, and both match DUP.jpg.
  SeedPhoto early = exported(EARLY, "DUP", "2024-05-01T09:00:00+00:00");
  early.camera_serial = "SN1";
  SeedPhoto late = exported(LATE, "dup", "2024-05-01T11:00:00+00:00");
  late.camera_serial = "SN2";
  app_.seed("e1", {early, late});

  const fs::path file = inbox_file("DUP.jpg", testing::small_jpeg());
  // ExifTool writes SN2 into the inbox file's serial tag. The match then picks LATE even though
  // EARLY was captured first.
  const auto tagged = testing::run_program(
      {"/usr/bin/exiftool", "-q", "-overwrite_original", "-EXIF:SerialNumber=SN2", file.string()});
  ASSERT_EQ(tagged.exit_code, 0) << tagged.err;
  ASSERT_TRUE(reattach(file));
  EXPECT_EQ(app_.photo("e1", LATE).status, PhotoStatus::Edited);
  EXPECT_EQ(app_.photo("e1", EARLY).status, PhotoStatus::ExportedForEditor);

  // Without a matching serial the earliest capture time wins, the first listed among equals.
  PhotoRow a;
  a.id = "a";
  a.capture_time = "2024-05-01T10:00:00+00:00";
  PhotoRow b = a;
  b.id = "b";
  PhotoRow c = a;
  c.id = "c";
  c.capture_time = "2024-05-01T09:59:59+00:00";
  c.camera_serial = "SN9";
  // With no serial, a and b tie on capture time and the first listed wins.
  EXPECT_EQ(pick_export_stem_match({a, b}, std::nullopt)->id, "a");
  // SN0 matches nobody, so c wins by its earlier capture time.
  EXPECT_EQ(pick_export_stem_match({a, b, c}, std::string("SN0"))->id, "c");
  // c holds SN9 but isn't a candidate, so capture time decides between a and b.
  EXPECT_EQ(pick_export_stem_match({a, b}, std::string("SN9"))->id, "a");
  // c holds the matching serial and wins whatever the order.
  EXPECT_EQ(pick_export_stem_match({b, a, c}, std::string("SN9"))->id, "c");
  // An empty candidate list gives no match.
  EXPECT_FALSE(pick_export_stem_match({}, std::nullopt));
}

TEST_F(InboxReattach, PngIsCopiedByteForByteUnderTheJpegName) {
  app_.seed("e1", {exported(P1, "IMG_0001")});
  const std::string png = imaging::media::fixture::make_image_as(40, 30, ".png");
  ASSERT_TRUE(reattach(inbox_file("IMG_0001.png", png)));
  // The bytes are copied unchanged, even though the copy's name ends in .jpg.
  EXPECT_EQ(read_file(edited_copy(P1)), png);
  EXPECT_EQ(app_.photo("e1", P1).status, PhotoStatus::Edited);
}

TEST_F(InboxReattach, StrandedEditIsRepaired) {
  app_.seed("e1", {exported(P1, "IMG_0001")});
  const std::string bytes = testing::small_jpeg();
  // The edited copy and its path are in place, but the status and variants were never set, as
  // after an interrupted call.
  write_file(edited_copy(P1), bytes);
  ASSERT_TRUE(app_.open("e1").set_edited_jpeg_path(P1, edited_copy(P1)));

  // Identical bytes are still applied, because the row isn't Edited yet.
  ASSERT_TRUE(reattach(inbox_file("IMG_0001.jpg", bytes)));
  using E = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(events(), (E{{"processing", P1}, {"reattached", P1}}));
  const PhotoRow row = app_.photo("e1", P1);
  EXPECT_EQ(row.status, PhotoStatus::Edited);
  // Both variants now exist.
  EXPECT_TRUE(row.edited_thumbnail_path && row.edited_preview_path);
}

// A new edit of a photo whose earlier edit was applied, copied in place by a call that was
// killed right after the copy: the row still shows the earlier edit (uploaded, or edited when the
// status was written too) with the earlier edit's variants. The file's next arrival applies it.
TEST_F(InboxReattach, ANewEditCopiedByAKilledCallIsApplied) {
  app_.seed("e1", {exported(P1, "IMG_0001"), exported(P2, "IMG_0002")});
  const struct {
    std::string id;
    std::string stem;
    PhotoStatus left;
  } cases[] = {{P1, "IMG_0001", PhotoStatus::Uploaded}, {P2, "IMG_0002", PhotoStatus::Edited}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The height depends on the id's last character, so the two photos' files differ.
    const fs::path file = inbox_file(c.stem + ".jpg", testing::small_jpeg(64, 48 + c.id.back()));
    ASSERT_TRUE(reattach(file));
    ASSERT_TRUE(app_.open("e1").set_photo_status(c.id, c.left));
    const PhotoRow earlier = app_.photo("e1", c.id);

    const std::string edit = testing::small_jpeg(80, 60 + c.id.back());
    write_file(file, edit);
    // The new bytes go to both the inbox file and the edited copy, so the copy already matches the
    // arriving file, as after the killed call.
    write_file(edited_copy(c.id), edit);
    const std::string sha = *file_hash::sha256_file(edited_copy(c.id));
    const size_t events_before = events().size();

    ASSERT_TRUE(reattach(file));
    using E = std::vector<std::pair<std::string, Json>>;
    const E all = events();
    const E seen(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end());
    EXPECT_EQ(seen, (E{{"processing", c.id}, {"reattached", c.id}}));
    const PhotoRow row = app_.photo("e1", c.id);
    EXPECT_EQ(row.status, PhotoStatus::Edited);
    EXPECT_EQ(row.edited_jpeg_path, edited_copy(c.id).string());
    ASSERT_TRUE(row.edited_thumbnail_path && row.edited_preview_path);
    EXPECT_NE(row.edited_preview_path, earlier.edited_preview_path);
    // The variants are named by the SHA-256 of the edited copy, which sets them apart from the
    // earlier edit's variants.
    EXPECT_EQ(fs::path(*row.edited_thumbnail_path).stem(), sha);
    EXPECT_EQ(fs::path(*row.edited_preview_path).stem(), sha);
    EXPECT_TRUE(fs::exists(*row.edited_thumbnail_path) && fs::exists(*row.edited_preview_path));

    // Applied now: the same file again changes nothing.
    ASSERT_TRUE(reattach(file));
    // Only this round's two events have been added.
    EXPECT_EQ(events().size(), events_before + 2);
  }
}

TEST_F(InboxReattach, UndecodableEditStillBecomesEdited) {
  app_.seed("e1", {exported(P1, "IMG_0001")});
  ASSERT_TRUE(reattach(inbox_file("IMG_0001.jpg", "not an image at all")));
  using E = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(events(), (E{{"processing", P1}, {"reattached", P1}}));
  const PhotoRow row = app_.photo("e1", P1);
  EXPECT_EQ(row.status, PhotoStatus::Edited);
  EXPECT_EQ(row.edited_jpeg_path, edited_copy(P1).string());
  // Decoding failed, so no preview is recorded, but the status and the edited path are still set.
  EXPECT_FALSE(row.edited_preview_path);
}

// A copy that fails midway (here: the process may not write files beyond 32 KiB) leaves the edit
// applied earlier as it was, and the manifest untouched.
TEST_F(InboxReattach, FailedCopyLeavesTheEarlierEditIntact) {
  app_.seed("e1", {exported(P1, "IMG_0001")});
  const std::string earlier = testing::small_jpeg();
  const fs::path file = inbox_file("IMG_0001.jpg", earlier);
  ASSERT_TRUE(reattach(file));
  const PhotoRow before = app_.photo("e1", P1);

  std::string larger = testing::small_jpeg(1200, 900);
  // Padding with zero bytes to at least 200 KiB makes the copy cross the 32 KiB limit.
  larger.resize(std::max<size_t>(larger.size(), 200 * 1024), '\0');
  write_file(file, larger);

  const auto failed = [&] {
    // The limit covers only this call. The destructor restores the old limit and signal handling
    // before the assertions run.
    const testing::FileSizeLimit limit(32 * 1024);
    return reattach(file);
  }();

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("File I/O error: ")) << failed.error().message();
  EXPECT_EQ(read_file(edited_copy(P1)), earlier);
  // The manifest row compares equal to its state before the failed call.
  EXPECT_EQ(app_.photo("e1", P1), before);
  size_t leftovers = 0;
  // Counts every entry in the edited folder other than the copy itself, so a temporary left by the
  // failed copy would show up here.
  for (const auto& entry : fs::directory_iterator(edited_copy(P1).parent_path()))
    leftovers += entry.path() != edited_copy(P1);
  EXPECT_EQ(leftovers, 0u);
}

// The edited copy is named by the photo id: an id that is not a content digest could name any
// file, so the edit is refused before anything is copied, recorded or sent.
TEST_F(InboxReattach, AnIdThatIsNotAContentDigestIsRefused) {
  const std::string odd = "../../sessions/e1/manifest";
  // This id is a relative path. Used as a file name, it would point into the session folder.
  app_.seed("e1", {exported(odd, "IMG_0001")});
  const auto done = reattach(inbox_file("IMG_0001.jpg", testing::small_jpeg()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "unknown id value in manifest: " + odd);
  EXPECT_FALSE(fs::exists(app_.app_data() / "sessions" / "e1" / "manifest.jpg"));
  // Nothing was copied into the edited folder, which the helper created before the call.
  EXPECT_TRUE(fs::is_empty(edited_copy(P1).parent_path()));
  EXPECT_TRUE(events().empty());
  const PhotoRow row = app_.photo("e1", odd);
  EXPECT_EQ(row.status, PhotoStatus::ExportedForEditor);
  EXPECT_EQ(row.edited_jpeg_path, std::nullopt);
}

// An edit taken back into an edited folder whose volume fills up during the copy: the error names
// a full disk, and the earlier edit, the manifest and the folder stay as they were.
TEST_F(InboxReattach, FullEditedFolderIsReportedAsAFullDisk) {
  // A volume of 64 KiB, too small for the padded file.
  const auto volume = testing::small_volume_for_test(64 * 1024);
  if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
  if (!volume.path) return;
  app_.seed("e1", {exported(P1, "IMG_0001")});
  const std::string earlier = testing::small_jpeg();
  const fs::path file = inbox_file("IMG_0001.jpg", earlier);
  // The first edit goes onto the small volume, which serves as the edited folder.
  ASSERT_TRUE(reattach(file, "e1", *volume.path));
  const PhotoRow before = app_.photo("e1", P1);

  std::string larger = testing::small_jpeg(1200, 900);
  larger.resize(std::max<size_t>(larger.size(), 200 * 1024), '\0');
  write_file(file, larger);
  // The padded file, at least 200 KiB, can't fit on the 64 KiB volume.
  const auto failed = reattach(file, "e1", *volume.path);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "File I/O error: No space left on device (os error 28)");
  EXPECT_EQ(read_file(*volume.path / (P1 + ".jpg")), earlier);
  EXPECT_EQ(app_.photo("e1", P1), before);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(*volume.path)) entries.push_back(entry.path());
  // Only the earlier copy remains on the volume, with no partial or temporary file beside it.
  EXPECT_EQ(entries, std::vector<fs::path>{*volume.path / (P1 + ".jpg")});
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
