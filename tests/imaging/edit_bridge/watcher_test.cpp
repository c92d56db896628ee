#include "imaging/edit_bridge/watcher.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "cache/manifest/sqlite_internal.h"
#include "file_hash/file_hash.h"
#include "imaging/edit_bridge/stability.h"
#include "support/captured_log.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::PhotoStatus;
using json::Json;
using testing::read_file;
using testing::SeedPhoto;
using testing::write_file;
using Kind = lib::CommandAnswer::Kind;

// Photo ids are content digests.
const std::string P1 = std::string(63, '0') + "1";
const std::string P2 = std::string(63, '0') + "2";

SeedPhoto exported(const std::string& id, const std::string& stem) {
  SeedPhoto p{id, "/staging/" + id + ".CR3"};
  p.status = PhotoStatus::ExportedForEditor;
  p.export_filename = stem;
  return p;
}

TEST(ResolveInboxEngagement, FirstComponentBelowTheRoot) {
  testing::TempDir dir;
  const InboxWatcherContext context{nullptr, dir / "inbox", dir / "app", {}, {}};
  const auto id = [&](const fs::path& path) {
    const auto resolved = resolve_inbox_engagement(context, path);
    return resolved ? resolved->engagement_id : std::string("-");
  };
  EXPECT_EQ(id(dir / "inbox/e1/x.jpg"), "e1");
  EXPECT_EQ(id(dir / "inbox/e1/sub/x.jpg"), "e1");
  EXPECT_EQ(id(dir / "inbox/abc"), "abc");
  EXPECT_TRUE(fs::is_directory(dir / "app/edited/abc"));
  EXPECT_EQ(id(dir / "inbox/photo.jpg"), "-");
  EXPECT_EQ(id(dir / "inbox"), "-");
  EXPECT_EQ(id(dir / "inbox-2/e1/x.jpg"), "-");
  EXPECT_EQ(id(dir / "elsewhere/e1/x.jpg"), "-");
  EXPECT_EQ(id(dir / "inbox" / std::string(129, 'a') / "x.jpg"), "-");
}

class InboxWatcher : public ::testing::Test {
 protected:
  void TearDown() override { set_stability_timing_for_testing({}); }

  lib::CommandAnswer start(const fs::path& root) {
    return app_.invoke("edit_bridge_start_inbox_watcher", Json{{"editorInboxRoot", root.string()}});
  }
  // Inbox events of `kind` per photo id.
  std::map<std::string, int> counts(const std::string& kind) {
    std::map<std::string, int> out;
    for (const Json& e : app_.events().payloads("bridge-inbox-event")) {
      if (e["kind"] == kind) ++out[e["photoId"].get<std::string>()];
    }
    return out;
  }
  bool wait_reattached(size_t photos) {
    return app_.events().wait_for("bridge-inbox-event", [&](const std::vector<Json>& events) {
      std::set<std::string> ids;
      for (const Json& e : events) {
        if (e["kind"] == "reattached") ids.insert(e["photoId"].get<std::string>());
      }
      return ids.size() >= photos;
    });
  }
  // Polls `done` until it holds; false after 30 s.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void stop_watcher() {
    if (auto watcher = app_.state().inbox_watcher().take()) watcher->stop();
  }

  testing::BridgeApp app_;
};

// The writer keeps the file open and adds a chunk every few milliseconds, much faster than the
// stability poll: the file is taken back once, complete. Its closing notice comes before its job
// has read it, so that notice hands it over no second time (a later file serves as the barrier).
TEST_F(InboxWatcher, SlowWriterIsTakenBackOnceWhenComplete) {
  app_.seed("e1", {exported(P1, "SLOW_1"), exported(P2, "NEXT_2")});
  fs::create_directories(app_.inbox_root() / "e1");
  const testing::CapturedLog log;
  ASSERT_EQ(start(app_.inbox_root()).body, "null");

  const std::string bytes = testing::small_jpeg(400, 300);
  const fs::path file = app_.inbox_root() / "e1" / "SLOW_1.jpg";
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const size_t chunk = bytes.size() / 8 + 1;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    std::fwrite(bytes.data() + at, 1, std::min(chunk, bytes.size() - at), out);
    std::fflush(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fclose(out);

  ASSERT_TRUE(wait_reattached(1));
  write_file(app_.inbox_root() / "e1" / "NEXT_2.jpg", testing::small_jpeg());
  ASSERT_TRUE(wait_reattached(2));
  stop_watcher();
  EXPECT_EQ(read_file(app_.app_data() / "edited" / "e1" / (P1 + ".jpg")), bytes);
  EXPECT_EQ(counts("reattached"), (std::map<std::string, int>{{P1, 1}, {P2, 1}}));
  EXPECT_EQ(counts("processing"), (std::map<std::string, int>{{P1, 1}, {P2, 1}}));
  EXPECT_EQ(app_.photo("e1", P1).status, PhotoStatus::Edited);
  const auto lines = log.messages("imaging::edit_bridge");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("wait_for_stable SLOW_1.jpg stabilised");
                          }),
            1);
}

// The writer pauses longer than the stability wait, so a job takes the half-written file back.
// The job is held on the manifest's write lock after copying the half; meanwhile the writer
// finishes, and its closing notice lands while the job still runs. The finished file then
// replaces the partial edit.
TEST_F(InboxWatcher, FileFinishedWhileItsJobRunsIsTakenBackAgain) {
  set_stability_timing_for_testing({std::chrono::milliseconds(20), 1000});
  app_.seed("e1", {exported(P1, "PAUSE_1")});
  const fs::path e1 = app_.inbox_root() / "e1";
  fs::create_directories(e1);
  const testing::CapturedLog log;
  ASSERT_EQ(start(app_.inbox_root()).body, "null");
  auto blocker = app_.open("e1");
  ASSERT_TRUE(blocker.connection_for_testing().exec("BEGIN IMMEDIATE"));

  const std::string bytes = testing::small_jpeg(400, 300);
  const size_t half = bytes.size() / 2;
  const fs::path edited = app_.app_data() / "edited" / "e1" / (P1 + ".jpg");
  FILE* out = std::fopen((e1 / "PAUSE_1.jpg").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(bytes.data(), 1, half, out);
  std::fflush(out);
  ASSERT_TRUE(eventually([&] { return fs::exists(edited); }));  // the half is copied
  std::fwrite(bytes.data() + half, 1, bytes.size() - half, out);
  std::fclose(out);
  // Events are handled in order: once the marker's is logged, the closing one has been routed.
  write_file(e1 / "marker.txt", "x");
  ASSERT_TRUE(eventually([&] {
    for (const std::string& line : log.messages("imaging::edit_bridge"))
      if (line.starts_with("inbox event") && line.find("marker.txt") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_EQ(fs::file_size(edited), half);
  ASSERT_TRUE(blocker.connection_for_testing().exec("ROLLBACK"));

  EXPECT_TRUE(app_.events().wait_for(
      "bridge-inbox-event",
      [](const std::vector<Json>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const Json& e) { return e["kind"] == "reattached"; }) >= 2;
      },
      std::chrono::seconds(15)));
  stop_watcher();
  EXPECT_TRUE(read_file(edited) == bytes) << fs::file_size(edited) << " of " << bytes.size();
  EXPECT_EQ(counts("reattached"), (std::map<std::string, int>{{P1, 2}}));
}

TEST_F(InboxWatcher, RenamedFilesNewFoldersAndTheStatusFileAreSeen) {
  app_.seed("e1", {exported(P1, "REN_1")});
  app_.seed("e2", {exported(P2, "SUB_1")});
  fs::create_directories(app_.inbox_root() / "e1");
  ASSERT_EQ(start(app_.inbox_root()).body, "null");

  const fs::path e1 = app_.inbox_root() / "e1";
  write_file(e1 / "REN_1.jpg.tmp", testing::small_jpeg());
  fs::rename(e1 / "REN_1.jpg.tmp", e1 / "REN_1.jpg");
  // A new engagement folder with a nested folder, written into at once.
  write_file(app_.inbox_root() / "e2" / "deeper" / "SUB_1.jpg", testing::small_jpeg());
  write_file(e1 / ".lumivar-status.json", R"({"version":1,"rejectedStems":["ren_1"]})");

  ASSERT_TRUE(wait_reattached(2));
  ASSERT_TRUE(
      app_.events().wait_for("bridge-status-event", [](const auto& e) { return !e.empty(); }));
  stop_watcher();
  EXPECT_EQ(counts("reattached"), (std::map<std::string, int>{{P1, 1}, {P2, 1}}));
  EXPECT_EQ(app_.events().payloads("bridge-status-event").front(),
            Json::parse(R"({"engagementId":"e1","rejectedCount":1})"));
  EXPECT_TRUE(app_.photo("e1", P1).editor_rejected.value_or(false));
  EXPECT_EQ(app_.photo("e2", P2).status, PhotoStatus::Edited);
}

// 300 edited files arriving at once settle together: each is taken back exactly once.
TEST_F(InboxWatcher, BurstIsTakenBackExactlyOnceEach) {
  set_stability_timing_for_testing({std::chrono::milliseconds(20), 1000});
  constexpr int BURST = 300;
  std::vector<SeedPhoto> photos;
  for (int i = 0; i < BURST; ++i)
    photos.push_back(exported(fmt::format("{:064}", i), fmt::format("B_{:03}", i)));
  app_.seed("e1", photos);
  fs::create_directories(app_.inbox_root() / "e1");
  ASSERT_EQ(start(app_.inbox_root()).body, "null");

  const std::string bytes = testing::small_jpeg(32, 24);
  for (int i = 0; i < BURST; ++i)
    write_file(app_.inbox_root() / "e1" / fmt::format("B_{:03}.jpg", i), bytes);

  ASSERT_TRUE(wait_reattached(BURST));
  stop_watcher();
  const auto reattached = counts("reattached");
  EXPECT_EQ(reattached.size(), static_cast<size_t>(BURST));
  for (const auto& [id, n] : reattached) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(counts("processing"), reattached);
  for (const SeedPhoto& p : photos)
    ASSERT_EQ(app_.photo("e1", p.id).status, PhotoStatus::Edited) << p.id;
}

TEST_F(InboxWatcher, StartRescansAndTheCommandsManageTheSlot) {
  app_.seed("e1", {exported(P1, "EARLY")});
  write_file(app_.inbox_root() / "e1" / "EARLY.jpg", testing::small_jpeg());

  ASSERT_EQ(start(app_.inbox_root()).body, "null");
  ASSERT_TRUE(wait_reattached(1));  // found by the initial rescan

  const auto outside = start(app_.scratch());
  EXPECT_EQ(outside.kind, Kind::RejectedWithError);
  EXPECT_EQ(outside.body,
            R"({"code":"path_not_allowed","message":"Path is not under an allowed root"})");
  EXPECT_TRUE(app_.state().inbox_watcher().is_occupied());

  EXPECT_EQ(start(app_.inbox_root()).body, "null");  // replaces the running one
  EXPECT_TRUE(app_.state().inbox_watcher().is_occupied());
  EXPECT_EQ(app_.invoke("edit_bridge_stop_inbox_watcher", Json::object()).body, "null");
  EXPECT_FALSE(app_.state().inbox_watcher().is_occupied());
  EXPECT_EQ(app_.invoke("edit_bridge_stop_inbox_watcher", Json::object()).body, "null");
  EXPECT_EQ(counts("reattached"), (std::map<std::string, int>{{P1, 1}}));

  EXPECT_TRUE(fs::is_directory(app_.app_data() / "thumbnails"));
  EXPECT_TRUE(fs::is_directory(app_.app_data() / "previews"));
  const auto run =
      testing::invoke_command(app_.app_data(), "edit_bridge_start_inbox_watcher",
                              Json{{"editorInboxRoot", app_.inbox_root().string()}}.dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "null\n");
}

// The program was killed right after copying a new edit of a published photo over the earlier
// one, before recording it: the row and the edited variants are still the earlier edit's. At the
// next start the watcher's initial rescan hands the file over and the new edit is applied; the
// file of a photo whose edit is fully applied is not handed over.
TEST_F(InboxWatcher, StartAppliesANewEditThatAKilledProgramOnlyCopied) {
  app_.seed("e1", {exported(P1, "ONE"), exported(P2, "TWO")});
  const fs::path inbox = app_.inbox_root() / "e1";
  write_file(inbox / "ONE.jpg", testing::small_jpeg(64, 48));
  write_file(inbox / "TWO.jpg", testing::small_jpeg(48, 64));
  ASSERT_EQ(start(app_.inbox_root()).body, "null");
  ASSERT_TRUE(wait_reattached(2));
  stop_watcher();

  ASSERT_TRUE(app_.open("e1").set_photo_status(P1, PhotoStatus::Uploaded));
  const auto earlier = app_.photo("e1", P1);
  // The earlier edit was applied well before the photographer edited the photo again.
  for (const std::string& variant :
       {*earlier.edited_thumbnail_path, *earlier.edited_preview_path}) {
    fs::last_write_time(variant, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const std::string edit = testing::small_jpeg(80, 60);
  write_file(inbox / "ONE.jpg", edit);
  const fs::path copy = app_.app_data() / "edited" / "e1" / (P1 + ".jpg");
  write_file(copy, edit);

  const testing::CapturedLog log;
  ASSERT_EQ(start(app_.inbox_root()).body, "null");
  ASSERT_TRUE(app_.events().wait_for("bridge-inbox-event", [](const std::vector<Json>& events) {
    return std::count_if(events.begin(), events.end(), [](const Json& e) {
             return e["kind"] == "reattached" && e["photoId"] == P1;
           }) == 2;
  }));
  stop_watcher();
  const auto row = app_.photo("e1", P1);
  EXPECT_EQ(row.status, PhotoStatus::Edited);
  const std::string sha = *file_hash::sha256_file(copy);
  ASSERT_TRUE(row.edited_thumbnail_path && row.edited_preview_path);
  EXPECT_EQ(fs::path(*row.edited_thumbnail_path).stem(), sha);
  EXPECT_EQ(fs::path(*row.edited_preview_path).stem(), sha);
  EXPECT_EQ(counts("reattached"), (std::map<std::string, int>{{P1, 2}, {P2, 1}}));
  const auto lines = log.messages("imaging::edit_bridge");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with(
                                "rescan(initial) engagements=1 candidates=1 dispatched=1 ");
                          }),
            1);
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
