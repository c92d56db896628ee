/*
 * Drives the ingest commands through the program's dispatch path and checks their answers, staged
 * files, manifest rows and events. App bundles one program instance; its invoke hands a command to
 * dispatch_command and blocks on a promise until the answer callback fires. Card lays out a source
 * folder with a duplicate, a same-named file and a broken JPEG. A fake HTTP server stands in for
 * the platform's session-window API, and each test sets the API base before an ingest and resets
 * it right after. Two tests instead go through invoke_command and read its exit code and output.
 */
#include "imaging/ingest/ingest_commands.h"

#include <atomic>
#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../media/media_fixture.h"
#include "cache/manifest/manifest.h"
#include "file_hash/file_hash.h"
#include "imaging/culling/run.h"
#include "imaging/ingest/runner.h"
#include "imaging/media/scanner.h"
#include "ingest_fixture.h"
#include "json/strict_json.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"
#include "lib/event_emit.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"
#include "support/recording_event_emitter.h"
#include "support/run_program.h"
#include "support/test_environment.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::ingest {
namespace {

using json::Json;

// One program instance: state, pool, emitter and the full command table, with the app data
// folder in a temporary directory.
struct App {
  testing::TempDir dir;
  // Declared after dir, so dir already exists when this path is built; members are initialised in
  // declaration order.
  std::filesystem::path app_data = dir / "app";
  lib::AppState state;
  lib::BlockingPool pool;
  std::shared_ptr<testing::RecordingEventEmitter> events = std::make_shared<testing::RecordingEventEmitter>();
  // Built from the members above it, which must stay declared before it.
  lib::CommandContext context{state, pool, events, app_data};
  lib::CommandRegistry registry = lib::build_command_table();

  App() { std::filesystem::create_directories(app_data); }

  // The answer callback may run on another thread; the promise carries the answer back and get()
  // blocks until it is set. A second call of the callback would throw.
  lib::CommandAnswer invoke(std::string_view command, const Json& args) {
    std::promise<lib::CommandAnswer> done;
    lib::dispatch_command(registry, context, command, lib::InvokePayload::json_text(args.dump()),
                          [&](lib::CommandAnswer a) { done.set_value(std::move(a)); });
    return done.get_future().get();
  }

  // Payloads of the recorded events with this name, parsed, in the order they were sent.
  std::vector<Json> events_named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : events->events()) {
      if (e.name == name) out.push_back(Json::parse(e.payload_json));
    }
    return out;
  }
};

// A card: two folders, a camera JPEG, a RAF with an embedded preview and its JPEG twin, a file of
// the same name as another in the second folder, a duplicate of the first photo and an
// undecodable JPEG.
struct Card {
  std::filesystem::path root;
  std::string first_jpeg;
  explicit Card(std::filesystem::path at) : root(std::move(at)) {
    using media::fixture::make_jpeg;
    // Kept so that the same bytes can be written again as IMG_0009, the duplicate.
    first_jpeg = make_jpeg(120, 80);
    // Five files are listed from this card: the first photo, the RAF, the broken file, and the two
    // in 101CANON. The ingest indexes three, skips one duplicate and fails one.
    testing::write_file(root / "DCIM/100CANON/IMG_0001.JPG", first_jpeg);
    testing::write_file(root / "DCIM/100CANON/IMG_0002.RAF", media::fixture::build_raf(make_jpeg(160, 120)));
    testing::write_file(root / "DCIM/100CANON/IMG_0002.JPG", make_jpeg(60, 40));  // twin: not listed
    testing::write_file(root / "DCIM/100CANON/IMG_0003.JPG", "this is no JPEG");
    testing::write_file(root / "DCIM/101CANON/IMG_0001.JPG", make_jpeg(90, 90));
    testing::write_file(root / "DCIM/101CANON/IMG_0009.JPG", first_jpeg);  // same bytes as the first
  }
};

// One window for the student from an hour before now to an hour after, with no camera offset,
// wrapped in a "data" array.
Json windows_body(std::string_view student) {
  const auto now = time_fmt::now();
  Json window = {{"studentId", student},
                 {"windowStart", time_fmt::format_utc_timestamp(now.seconds - 3600, 0)},
                 {"windowEnd", time_fmt::format_utc_timestamp(now.seconds + 3600, 0)},
                 {"cameraOffsetSeconds", 0}};
  return Json{{"data", Json::array({window})}};
}

TEST(IngestFromSdCard, CopiesACardAndAnswersTheExactSummary) {
  App app;
  Card card(app.app_data / "card");
  testing::FakeHttpServer platform;
  std::string seen_auth;
  // The handler keeps the Authorization header so the test can check how the token is sent.
  platform.server().Get("/api/photographer/engagements/eng-1/mobile-session-windows",
                        [&](const httplib::Request& req, httplib::Response& res) {
                          seen_auth = req.get_header_value("Authorization");
                          res.set_content(windows_body("student-7").dump(), "application/json");
                        });
  platform.start();
  set_platform_api_base_for_testing(platform.base_url());

  const auto staging = app.app_data / "staging";
  std::filesystem::create_directories(staging);
  const auto answer = app.invoke("ingest_from_sd_card", {{"engagementId", "eng-1"},
                                                         {"sourcePath", (card.root).string()},
                                                         {"stagingRoot", staging.string()},
                                                         {"authToken", "tok-123"}});
  // Reset before any assertion, so a failing ASSERT cannot leave the fake base set for later
  // tests.
  set_platform_api_base_for_testing(std::nullopt);
  ASSERT_EQ(answer.kind, lib::CommandAnswer::Kind::Resolved) << answer.body;
  EXPECT_EQ(seen_auth, "Bearer tok-123");

  Json summary = Json::parse(answer.body);
  // The one failure is the broken file. Its reason begins with a fixed prefix followed by the
  // decoder's own text, so that text is blanked before the whole summary is compared.
  ASSERT_EQ(summary["failures"].size(), 1u);
  EXPECT_EQ(summary["failures"][0]["filename"], "IMG_0003.JPG");
  EXPECT_TRUE(summary["failures"][0]["reason"].get<std::string>().starts_with("variant render failed: "));
  // There is no code field: a per-file failure is reported by filename and reason only.
  EXPECT_FALSE(summary["failures"][0].contains("code"));
  summary["failures"][0]["reason"] = "";
  EXPECT_EQ(summary.dump(),
            R"({"bucketing":{"photosAssignedHigh":3,"photosProcessed":3,"photosSkippedManualOverride":0,)"
            R"("photosUnassigned":0,"photosUnassignedOverlap":0},"failed":1,"failures":[{"filename":"IMG_0003.JPG",)"
            R"("reason":""}],"indexed":3,"skippedDuplicates":1})");

  // Both same-named originals are staged with their own bytes; the broken file left nothing.
  const auto eng = staging / "eng-1";
  // Workers finish in no fixed order, so either original may hold the plain name.
  const std::set<std::string> staged = {*file_hash::sha256_file(eng / "IMG_0001.JPG"),
                                        *file_hash::sha256_file(eng / "IMG_0001-2.JPG")};
  // Each staged copy has the hash of one of the two same-named originals, so neither original is
  // lost or overwritten.
  const std::set<std::string> sources = {*file_hash::sha256_file(card.root / "DCIM/100CANON/IMG_0001.JPG"),
                                         *file_hash::sha256_file(card.root / "DCIM/101CANON/IMG_0001.JPG")};
  EXPECT_EQ(staged, sources);
  EXPECT_TRUE(std::filesystem::exists(eng / "IMG_0002.RAF"));
  EXPECT_FALSE(std::filesystem::exists(eng / "IMG_0003.JPG"));

  const auto list = app.invoke("list_session_photos", {{"engagementId", "eng-1"}});
  ASSERT_EQ(list.kind, lib::CommandAnswer::Kind::Resolved) << list.body;
  const Json photos = Json::parse(list.body);
  ASSERT_EQ(photos.size(), 3u);
  for (const auto& p : photos) {
    // Every indexed photo has a preview and a thumbnail on disk and was bucketed to the window's
    // student.
    EXPECT_TRUE(std::filesystem::exists(p["previewPath"].get<std::string>()));
    EXPECT_TRUE(std::filesystem::exists(p["thumbnailPath"].get<std::string>()));
    EXPECT_EQ(p["bucketStudentId"], "student-7");
  }

  // Progress: the first event, then one "done" per listed file.
  const auto progress = app.events_named("ingest-progress");
  // One indexing event plus one done per listed file: 1 + 5 = 6, with a total of 5 because the
  // twin is not counted.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[0]["stage"], "indexing");
  EXPECT_EQ(progress[0]["total"], 5);
  EXPECT_FALSE(app.events_named("bucket-progress").empty());

  // A second ingest of the same card within the hour sends no request and finds only duplicates.
  seen_auth.clear();
  set_platform_api_base_for_testing(platform.base_url());
  const auto again = app.invoke("ingest_from_sd_card", {{"engagementId", "eng-1"},
                                                        {"sourcePath", card.root.string()},
                                                        {"stagingRoot", staging.string()},
                                                        {"authToken", "tok-123"}});
  set_platform_api_base_for_testing(std::nullopt);
  // No request reached the server, no photo was indexed and no bucketing result is given.
  EXPECT_TRUE(seen_auth.empty());
  const Json second = Json::parse(again.body);
  EXPECT_EQ(second["indexed"], 0);
  // 4 = the three photos indexed in the first run plus the duplicate IMG_0009; the broken file is
  // the fifth listed file and is not among them.
  EXPECT_EQ(second["skippedDuplicates"], 4);
  EXPECT_TRUE(second["bucketing"].is_null());
}

// What a copy ingest killed after taking in the first `taken` files of `card` leaves: their rows
// inserted, no bucketing pass run and no windows cached (the run persists the windows it fetched
// right before its pass).
void run_killed_ingest(App& app, const std::filesystem::path& card,
                       const std::filesystem::path& staging_root, size_t taken) {
  // Creates the session manifest directly; the rerun through the command opens it and finds these
  // rows.
  auto manifest = cache::manifest::create_session_manifest(app.app_data, "eng-k");
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto listing = media::walk_source_photos(card);
  ASSERT_TRUE(listing);
  ASSERT_GE(listing->paths.size(), taken);
  // The first `taken` files, in the walker's order, stand for those the killed run reached.
  const std::vector<std::filesystem::path> files(
      listing->paths.begin(), listing->paths.begin() + static_cast<std::ptrdiff_t>(taken));
  // Staging goes under the root for each engagement, and thumbnails and previews go under app
  // data; the last field is left empty.
  const IngestRunContext run{"eng-k", staging_root / "eng-k", app.app_data / "thumbnails",
                             app.app_data / "previews", std::nullopt};
  for (const auto& dir : {run.staging_dir, run.thumbnails_dir, run.previews_dir}) {
    std::filesystem::create_directories(dir);
  }
  const lib::ProgressSink sink(app.events, lib::UiEventKind::IngestProgress);
  const std::atomic<bool> cancel{false};
  // Calls run_ingest alone: rows and staged files are written, but there is no window fetch and no
  // bucketing pass, which is the state a kill leaves.
  const IngestTally tally =
      run_ingest(RunMode::Copy, sink, cancel, *manifest, files, run.staging_dir.string(), run);
  // Every taken file must be indexed, or the rerun's counts below would not add up.
  ASSERT_EQ(tally.indexed, taken);
}

// The rerun of a card whose first ingest was killed between inserting photos and bucketing them
// assigns the killed run's photos too, so that the cull sees every shot of the student in one
// bucket (a burst split across the two runs is one burst there). Killed part-way, the rerun has
// new photos of its own; killed after the last insert, it has none.
TEST(IngestFromSdCard, TheRerunOfAKilledIngestBucketsThePhotosTheKilledRunInserted) {
  constexpr size_t kPhotos = 5;
  testing::FakeHttpServer platform;
  platform.server().Get("/api/photographer/engagements/eng-k/mobile-session-windows",
                        [&](const httplib::Request&, httplib::Response& res) {
                          res.set_content(windows_body("student-7").dump(), "application/json");
                        });
  platform.start();
  // 3 leaves two new photos for the rerun; 5 leaves none, yet bucketing must still run over all
  // five.
  for (const size_t taken : {size_t{3}, kPhotos}) {
    SCOPED_TRACE(fmt::format("killed after {} of {} photos", taken, kPhotos));
    App app;
    const auto card = app.app_data / "card";
    for (size_t i = 0; i < kPhotos; ++i) {
      // The last argument differs for each photo, so the five files are not duplicates of one
      // another.
      testing::write_test_jpeg(card / fmt::format("DCIM/IMG_{:04}.JPG", i + 1), 64, 48,
                               static_cast<int>(i));
    }
    const auto staging = app.app_data / "staging";
    std::filesystem::create_directories(staging);
    run_killed_ingest(app, card, staging, taken);

    set_platform_api_base_for_testing(platform.base_url());
    const auto answer = app.invoke("ingest_from_sd_card", {{"engagementId", "eng-k"},
                                                           {"sourcePath", card.string()},
                                                           {"stagingRoot", staging.string()},
                                                           {"authToken", "tok"}});
    set_platform_api_base_for_testing(std::nullopt);
    ASSERT_EQ(answer.kind, lib::CommandAnswer::Kind::Resolved) << answer.body;
    const Json summary = Json::parse(answer.body);
    // The rerun indexes only the photos the killed run did not reach and counts the others as
    // duplicates: for 3 taken, 5 − 3 = 2 are indexed and 3 are skipped.
    EXPECT_EQ(summary["indexed"], kPhotos - taken);
    EXPECT_EQ(summary["skippedDuplicates"], taken);
    ASSERT_TRUE(summary["bucketing"].is_object()) << answer.body;
    // Bucketing covers all five rows, including those the killed run inserted.
    EXPECT_EQ(summary["bucketing"]["photosProcessed"], kPhotos);
    EXPECT_EQ(summary["bucketing"]["photosAssignedHigh"], kPhotos);

    auto manifest =
        cache::manifest::Manifest::open(app.app_data / "sessions/eng-k/manifest.sqlite");
    ASSERT_TRUE(manifest) << manifest.error().message();
    auto rows = manifest->list_by_engagement("eng-k");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), kPhotos);
    for (const auto& row : *rows) {
      EXPECT_EQ(row.bucket_student_id, "student-7") << row.id;
      EXPECT_EQ(row.bucket_confidence, cache::manifest::BucketConfidence::High) << row.id;
    }
    // The rows are grouped as the cull groups them: one bucket holds all five and none are
    // unassigned.
    const auto grouping = culling::group_photos_by_bucket(std::move(*rows));
    EXPECT_TRUE(grouping.unassigned.empty());
    ASSERT_EQ(grouping.buckets.size(), 1u);
    EXPECT_EQ(grouping.buckets.begin()->second.size(), kPhotos);
  }
}

// Two ways the window fetch comes back with nothing: no API base at all, and a 401 from the
// server. Either way the one photo is indexed and the exact warning is logged under
// imaging::ingest.
TEST(IngestFromSdCard, AWindowFetchThatGivesNothingIsAWarningAndTheIngestGoesOn) {
  testing::FakeHttpServer platform;
  platform.server().Get("/api/photographer/engagements/eng-w/mobile-session-windows",
                        [](const httplib::Request&, httplib::Response& res) {
                          res.status = 401;
                          res.set_content("nope", "text/plain");
                        });
  platform.start();
  const struct {
    std::string api_base;
    std::string warning;
  } cases[] = {
      {"", "no API base URL compiled in; skipping mobile-session window fetch"},
      {platform.base_url(),
       "mobile-session-windows fetch failed; ingest will continue with cached/empty windows: "
       "Cloud fetch failed: HTTP 401 Unauthorized: nope"},
  };
  for (const auto& c : cases) {
    App app;
    testing::write_test_jpeg(app.app_data / "card/DCIM/IMG_0001.JPG", 32, 32, 1);
    const auto staging = app.app_data / "staging";
    std::filesystem::create_directories(staging);
    testing::CapturedLog log;
    // An empty base stands for no base compiled in, as the first case's warning shows.
    set_platform_api_base_for_testing(c.api_base);
    const auto answer = app.invoke("ingest_from_sd_card", {{"engagementId", "eng-w"},
                                                           {"sourcePath", (app.app_data / "card").string()},
                                                           {"stagingRoot", staging.string()},
                                                           {"authToken", "tok"}});
    set_platform_api_base_for_testing(std::nullopt);
    ASSERT_EQ(answer.kind, lib::CommandAnswer::Kind::Resolved) << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["indexed"], 1) << c.warning;
    const auto messages = log.messages("imaging::ingest");
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.warning), messages.end()) << c.warning;
  }
}

// Each path is refused on its own: first the source and then the staging root lie in a temporary
// folder outside app data, while the other path is valid.
TEST(IngestFromSdCard, RefusesPathsOutsideTheRootsAndALockedEngagement) {
  App app;
  Card card(app.app_data / "card");
  testing::TempDir outside;
  const auto staging = app.app_data / "staging";
  std::filesystem::create_directories(staging);
  const auto refused = app.invoke("ingest_from_sd_card", {{"engagementId", "eng-1"},
                                                          {"sourcePath", outside.path().string()},
                                                          {"stagingRoot", staging.string()},
                                                          {"authToken", ""}});
  EXPECT_EQ(refused.body, R"({"code":"path_not_allowed","message":"Path is not under an allowed root"})");
  const auto staging_outside = app.invoke("ingest_from_sd_card", {{"engagementId", "eng-1"},
                                                                  {"sourcePath", card.root.string()},
                                                                  {"stagingRoot", outside.path().string()},
                                                                  {"authToken", ""}});
  EXPECT_EQ(staging_outside.body, R"({"code":"path_not_allowed","message":"Path is not under an allowed root"})");

  {
    // The engagement is created and moved to Finalized directly in the manifest, so it is locked
    // before any ingest.
    auto m = cache::manifest::create_session_manifest(app.app_data, "eng-2");
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->ensure_engagement_state("eng-2").has_value());
    ASSERT_TRUE(m->set_engagement_state("eng-2", cache::manifest::EngagementStateKind::Finalized, std::nullopt).has_value());
  }
  // The lock check applies to ingest_reference too; only a collecting engagement accepts uploads.
  const auto locked = app.invoke("ingest_reference", {{"engagementId", "eng-2"}, {"sourcePath", card.root.string()}});
  EXPECT_EQ(locked.body,
            R"({"code":"engagement_locked","message":"Upload refused: engagement eng-2 is in state 'finalized'; uploads )"
            R"(are only accepted while the engagement is collecting"})");
}

// Runs through invoke_command: the answer is read from out and the events from err.
TEST(IngestReference, IndexesInPlaceThroughTheCommandDriver) {
  testing::TempDir dir;
  const auto app_data = dir / "app";
  Card card(app_data / "library");
  const auto result = testing::invoke_command(
      app_data, "ingest_reference",
      Json{{"engagementId", "ref-1"}, {"sourcePath", card.root.string()}, {"cameraOffsetId", nullptr}}.dump());
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const Json summary = Json::parse(result.out);
  EXPECT_EQ(summary["indexed"], 3);
  EXPECT_EQ(summary["skippedDuplicates"], 1);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_FALSE(std::filesystem::exists(app_data / "staging"));  // nothing copied
  EXPECT_NE(result.err.find(R"("event":"ingest-progress")"), std::string::npos);

  const auto list = testing::invoke_command(app_data, "list_session_photos", R"({"engagementId":"ref-1"})");
  ASSERT_EQ(list.exit_code, 0);
  for (const auto& p : Json::parse(list.out)) {
    // Reference mode indexes the files where they are, so every staging path lies under the card.
    EXPECT_TRUE(p["stagingPath"].get<std::string>().starts_with(card.root.string()));
    EXPECT_EQ(p["ingestMode"], "reference");
  }
  // Listing an unknown engagement answers an empty array and creates no session folder; only the
  // first two characters of the output are compared.
  const auto missing = testing::invoke_command(app_data, "list_session_photos", R"({"engagementId":"never"})");
  EXPECT_EQ(missing.out.substr(0, 2), "[]");
  EXPECT_FALSE(std::filesystem::exists(app_data / "sessions/never"));
}

// Forty files, so the cancel raised after the first finished file lands well before the end; the
// answer is still a resolved summary with between 1 and 39 indexed.
TEST(IngestCancel, StopsBeforeTheNextFileAndStillAnswersASummary) {
  App app;
  const auto source = app.app_data / "big";
  for (int i = 0; i < 40; ++i) testing::write_test_jpeg(source / fmt::format("IMG_{:04}.JPG", i), 64, 64, i);
  // Raise the cancel flag as soon as the first file is done.
  struct CancellingEmitter : lib::EventEmitter {
    lib::AppState* state;
    std::expected<void, std::string> emit(std::string_view name, std::string_view payload) override {
      // Any progress payload that contains "done" counts, so the flag is raised on the first
      // finished file.
      if (name == "ingest-progress" && payload.find("\"done\"") != std::string_view::npos) {
        state->cancel_flag("eng-c")->store(true);
      }
      return {};
    }
  };
  // This test builds its own context around the cancelling emitter and shares the app's state, so
  // that the emitter can reach the cancel flag.
  auto emitter = std::make_shared<CancellingEmitter>();
  emitter->state = &app.state;
  lib::CommandContext context(app.state, app.pool, emitter, app.app_data);
  std::promise<lib::CommandAnswer> done;
  lib::dispatch_command(app.registry, context, "ingest_reference",
                        lib::InvokePayload::json_text(Json{{"engagementId", "eng-c"}, {"sourcePath", source.string()}}.dump()),
                        [&](lib::CommandAnswer a) { done.set_value(std::move(a)); });
  const auto answer = done.get_future().get();
  ASSERT_EQ(answer.kind, lib::CommandAnswer::Kind::Resolved) << answer.body;
  const Json summary = Json::parse(answer.body);
  EXPECT_GE(summary["indexed"].get<int>(), 1);
  EXPECT_LT(summary["indexed"].get<int>(), 40);
}

TEST(EstimateImportFootprint, AnswersForTheAppDataVolumeAndRefusesCopyWithoutStaging) {
  App app;
  // Reference mode: 1000 × 500,000 = 500,000,000 bytes and no staging volume; the previews folder
  // is created as a side effect.
  const auto reference = app.invoke("estimate_import_footprint",
                                    {{"mode", "reference"}, {"photoCount", 1000}, {"sourceBytesSum", 5}});
  ASSERT_EQ(reference.kind, lib::CommandAnswer::Kind::Resolved) << reference.body;
  const Json f = Json::parse(reference.body);
  EXPECT_EQ(f["totalRequiredBytes"], 500000000);
  EXPECT_TRUE(f["stagingVolume"].is_null());
  EXPECT_TRUE(std::filesystem::exists(app.app_data / "previews"));

  // Copy mode needs a stagingRoot; without one the answer is this file_system error.
  const auto no_staging = app.invoke("estimate_import_footprint", {{"mode", "copy"}, {"photoCount", 1}, {"sourceBytesSum", 5}});
  EXPECT_EQ(no_staging.body,
            R"({"code":"file_system","message":"Set a staging folder before estimating copy-mode space."})");
  const auto default_root = app.invoke("get_default_staging_root", Json::object());
  ASSERT_EQ(default_root.kind, lib::CommandAnswer::Kind::Resolved);
  // The default staging root is the staging folder under app data, which the copy estimate below
  // then uses.
  EXPECT_EQ(Json::parse(default_root.body), (app.app_data / "staging").string());
  const auto copy = app.invoke("estimate_import_footprint", {{"mode", "copy"},
                                                             {"photoCount", 1},
                                                             {"sourceBytesSum", 5},
                                                             {"stagingRoot", (app.app_data / "staging").string()}});
  EXPECT_EQ(copy.kind, lib::CommandAnswer::Kind::Resolved) << copy.body;
}

// A plain file in place of the folder makes creating the folder fail; the answer is rejected with
// code file_system and a message ending in the system's " (os error N)".
TEST(StagingAndEstimateCommands, AFolderThatCannotBeCreatedAnswersTheSystemsErrorText) {
  // A file where the folder should be: creating the folder fails.
  const struct {
    std::string blocker;
    std::string command;
    Json args;
  } cases[] = {
      {"staging", "get_default_staging_root", Json::object()},
      {"previews", "estimate_import_footprint", {{"mode", "reference"}, {"photoCount", 1}, {"sourceBytesSum", 0}}},
  };
  for (const auto& c : cases) {
    App app;
    testing::write_file(app.app_data / c.blocker, "a file");
    const auto answer = app.invoke(c.command, c.args);
    ASSERT_EQ(answer.kind, lib::CommandAnswer::Kind::RejectedWithError) << c.command << answer.body;
    const Json error = Json::parse(answer.body);
    EXPECT_EQ(error["code"], "file_system");
    const std::string message = error["message"].get<std::string>();
    EXPECT_TRUE(message.find(" (os error ") != std::string::npos && message.ends_with(")")) << message;
  }
}

}  // namespace
}  // namespace lumivar::imaging::ingest
