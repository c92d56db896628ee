// The culling commands through the command dispatcher, as the front end invokes them.
#include "imaging/culling/commands.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cull_fixture.h"
#include "imaging/culling/run.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"
#include "support/recording_event_emitter.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::imaging::culling {
namespace {

using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using lib::CommandAnswer;
using lumivar::testing::photo_row;
using lumivar::testing::SeedPhoto;
using Kind = CommandAnswer::Kind;

// Each test gets a fresh temporary app-data directory, app state, pool and full command table, so
// commands see only what the test seeds.
class CullCommandsTest : public ::testing::Test {
 protected:
  // The dispatcher answers through a callback that may run on a pool thread; the promise turns it
  // into a return value, and answer.get() blocks until the callback has set it.
  CommandAnswer invoke(std::string_view name, std::string args) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    lib::dispatch_command(table_, context_, name, lib::InvokePayload::json_text(std::move(args)),
                          [&](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
  }

  // The engagement's manifest, created on first use.
  cache::manifest::Manifest& manifest(const std::string& engagement = "eng") {
    // The manifest is created lazily so that tests which check that commands create nothing can
    // avoid touching the sessions directory.
    if (!manifest_) {
      auto created = cache::manifest::create_session_manifest(app_data_.path(), engagement);
      EXPECT_TRUE(created) << created.error().message();
      manifest_.emplace(std::move(*created));
    }
    return *manifest_;
  }

  // Writes verdicts as a cull would, with burst indexes.
  void cull_verdicts(
      std::vector<std::tuple<std::string, CullDecision, std::optional<int64_t>>> verdicts) {
    std::vector<cache::manifest::BucketCullResult> rows;
    std::vector<cache::manifest::BurstIndexUpdate> bursts;
    for (const auto& [id, decision, burst] : verdicts) {
      // A stored Kept gets XMP rating 5 and Rejected gets -1, while Undecided and Pending get
      // none; every row gets score 3.0. For example ("a", Kept, 0) writes {a, 3.0, Kept, 5, none}
      // with burst index 0.
      const std::optional<int64_t> rating =
          decision == CullDecision::Kept       ? std::optional<int64_t>(5)
          : decision == CullDecision::Rejected ? std::optional<int64_t>(-1)
                                               : std::nullopt;
      rows.push_back({id, 3.0, decision, rating, std::nullopt});
      bursts.push_back({id, burst});
    }
    // Verdicts and burst indexes go into a single write, so a burst's photos share their index
    // when a command later reads them.
    ASSERT_TRUE(manifest().write_bucket_cull_results(rows, bursts));
  }

  // The code and message are inserted without JSON escaping, so this suits only messages with no
  // quotes or backslashes. error("photo_not_found", "Photo not found: zz") gives
  // {"code":"photo_not_found","message":"Photo not found: zz"}.
  static std::string error(std::string_view code, std::string_view message) {
    return fmt::format(R"({{"code":"{}","message":"{}"}})", code, message);
  }

  lumivar::testing::TempDir app_data_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  // Members are initialised in declaration order, so app_data_, state_ and pool_ already exist
  // when the context takes them.
  lib::CommandContext context_{
      state_, pool_, std::make_shared<lumivar::testing::RecordingEventEmitter>(), app_data_.path()};
  lib::CommandRegistry table_ = lib::build_command_table();
  std::optional<cache::manifest::Manifest> manifest_;
};

// The preview path has no file behind it, which is enough for commands that never score.
SeedPhoto seed(std::string id, std::optional<std::string> student,
               std::optional<BucketConfidence> confidence = BucketConfidence::High) {
  return SeedPhoto{.id = std::move(id),
                   .student = std::move(student),
                   .confidence = confidence,
                   .preview_path = "/previews/none.jpg"};
}

// A missing manifest is answered with null, not an error, while an id that is not a single path
// segment is refused before any file is created.
TEST_F(CullCommandsTest, ProgressIsNullWithoutAManifestAndCreatesNothing) {
  CommandAnswer answer = invoke("get_cull_progress", R"({"engagementId":"eng"})");
  EXPECT_EQ(answer.kind, Kind::Resolved);
  EXPECT_EQ(answer.body, "null");
  answer = invoke("get_cull_progress", R"({"engagementId":"a/b"})");
  EXPECT_EQ(answer.kind, Kind::RejectedWithError);
  EXPECT_EQ(answer.body,
            error("engagement_not_found", "invalid engagement id: not a single path segment"));
  EXPECT_FALSE(std::filesystem::exists(app_data_.path() / "sessions"));
}

// Six photos make three buckets: s1, s2 and k1's manual-override bucket. n1 (Unassigned) and n2
// (no confidence) belong to none of them, which gives totalBuckets 3.
TEST_F(CullCommandsTest, ProgressCountsStoredVerdictsPerBucket) {
  lumivar::testing::seed_photos(manifest(), "eng",
                                {seed("a1", "s1"), seed("a2", "s1"), seed("b1", "s2"),
                                 seed("k1", std::nullopt, BucketConfidence::ManualOverride),
                                 seed("n1", std::nullopt, BucketConfidence::Unassigned),
                                 seed("n2", std::nullopt, std::nullopt)});
  const std::string query = R"({"engagementId":"eng"})";
  EXPECT_EQ(
      invoke("get_cull_progress", query).body,
      R"({"status":"not_started","completedBuckets":0,"totalBuckets":3,"kept":0,"rejected":0,"review":0})");

  // Unassigned photos are never counted, whatever their verdict.
  cull_verdicts({{"n1", CullDecision::Rejected, std::nullopt}});
  EXPECT_EQ(
      invoke("get_cull_progress", query).body,
      R"({"status":"not_started","completedBuckets":0,"totalBuckets":3,"kept":0,"rejected":0,"review":0})");

  // b1 undecided completes s2 and counts as review, but s1 stays open because a2 is still pending,
  // so the status is running with one of three buckets done.
  cull_verdicts(
      {{"a1", CullDecision::Kept, std::nullopt}, {"b1", CullDecision::Undecided, std::nullopt}});
  EXPECT_EQ(
      invoke("get_cull_progress", query).body,
      R"({"status":"running","completedBuckets":1,"totalBuckets":3,"kept":1,"rejected":0,"review":1})");

  // A photo decided by hand counts like any other.
  ASSERT_TRUE(manifest().override_pick("a2", CullDecision::Rejected));
  cull_verdicts({{"k1", CullDecision::Kept, std::nullopt}});
  // Now every bucketed photo has a verdict: a1 and k1 kept make 2, a2 rejected by hand makes 1 and
  // b1 is still the one review, so all three buckets are complete.
  EXPECT_EQ(
      invoke("get_cull_progress", query).body,
      R"({"status":"finished","completedBuckets":3,"totalBuckets":3,"kept":2,"rejected":1,"review":1})");
}

TEST_F(CullCommandsTest, OverridePickSetsAManualVerdict) {
  lumivar::testing::seed_photos(
      manifest(), "eng", {seed("a", "s1"), seed("b", "s1"), seed("c", "s1"), seed("d", "s1")});
  cull_verdicts({{"a", CullDecision::Kept, 0},
                 {"b", CullDecision::Undecided, 0},
                 {"c", CullDecision::Kept, std::nullopt},
                 {"d", CullDecision::Kept, std::nullopt}});

  // Keeping b demotes the burst's keeper a; c and d have no burst and stay as they are.
  CommandAnswer answer =
      invoke("override_pick", R"({"engagementId":"eng","photoId":"b","decision":"kept"})");
  // Only a and b share burst 0, so keeping b flips a to rejected with rating -1; both become
  // manual, and c keeps its culled verdict and flag.
  EXPECT_EQ(answer.kind, Kind::Resolved);
  EXPECT_EQ(answer.body, "null");
  struct Row {
    const char* id;
    CullDecision decision;
    std::optional<int64_t> xmp;
    bool manual;
  };
  for (const Row& r :
       {Row{"a", CullDecision::Rejected, -1, true}, Row{"b", CullDecision::Kept, 5, true},
        Row{"c", CullDecision::Kept, 5, false}}) {
    const auto row = photo_row(manifest(), r.id);
    EXPECT_EQ(row.cull_decision, r.decision) << r.id;
    EXPECT_EQ(row.xmp_rating, r.xmp) << r.id;
    EXPECT_EQ(row.manually_decided, r.manual) << r.id;
  }

  const std::pair<const char*, std::optional<int64_t>> decisions[] = {
      {"rejected", -1}, {"undecided", std::nullopt}, {"pending", std::nullopt}};
  // Each decision text round-trips through as_str, and every override marks the row manual,
  // whatever the decision.
  for (const auto& [text, rating] : decisions) {
    answer = invoke("override_pick",
                    fmt::format(R"({{"engagementId":"eng","photoId":"c","decision":"{}"}})", text));
    EXPECT_EQ(answer.kind, Kind::Resolved) << text;
    const auto row = photo_row(manifest(), "c");
    EXPECT_EQ(cache::manifest::as_str(row.cull_decision), text);
    EXPECT_EQ(row.xmp_rating, rating) << text;
    EXPECT_TRUE(row.manually_decided);
  }

  answer = invoke("override_pick", R"({"engagementId":"eng","photoId":"d","decision":"Kept"})");
  // Decision names are case-sensitive; an unknown variant fails argument parsing and comes back as
  // plain text, not a structured error.
  EXPECT_EQ(answer.kind, Kind::RejectedWithText);
  EXPECT_EQ(
      answer.body,
      "invalid args `decision` for command `override_pick`: unknown variant `Kept`, expected one "
      "of `pending`, `kept`, `rejected`, `undecided`");
  answer = invoke("override_pick", R"({"engagementId":"eng","photoId":"zz","decision":"kept"})");
  EXPECT_EQ(answer.body, error("photo_not_found", "Photo not found: zz"));
  // d was touched only by refused calls, so its manual flag is unchanged.
  EXPECT_FALSE(photo_row(manifest(), "d").manually_decided);
}

TEST_F(CullCommandsTest, PromoteBurstSiblingSwapsTheKeeper) {
  lumivar::testing::seed_photos(manifest(), "eng", {seed("a", "s1"), seed("b", "s1")});
  cull_verdicts({{"a", CullDecision::Kept, 0}, {"b", CullDecision::Undecided, 0}});

  CommandAnswer answer =
      invoke("promote_burst_sibling", R"({"engagementId":"eng","keeperId":"a","siblingId":"zz"})");
  // An unknown sibling leaves the keeper exactly as culled: still kept and not manual.
  EXPECT_EQ(answer.body, error("photo_not_found", "Photo not found: zz"));
  EXPECT_EQ(photo_row(manifest(), "a").cull_decision, CullDecision::Kept);
  EXPECT_FALSE(photo_row(manifest(), "a").manually_decided);

  answer =
      invoke("promote_burst_sibling", R"({"engagementId":"eng","keeperId":"a","siblingId":"b"})");
  EXPECT_EQ(answer.kind, Kind::Resolved);
  EXPECT_EQ(photo_row(manifest(), "a").cull_decision, CullDecision::Rejected);
  EXPECT_EQ(photo_row(manifest(), "a").xmp_rating, -1);
  EXPECT_EQ(photo_row(manifest(), "b").cull_decision, CullDecision::Kept);
  EXPECT_EQ(photo_row(manifest(), "b").xmp_rating, 5);
  EXPECT_TRUE(photo_row(manifest(), "b").manually_decided);
}

TEST_F(CullCommandsTest, ReviewCommandsRunThroughTheCommandDriver) {
  lumivar::testing::seed_photos(manifest(), "eng", {seed("a", "s1"), seed("b", "s1")});
  cull_verdicts({{"a", CullDecision::Kept, 0}, {"b", CullDecision::Undecided, 0}});

  // invoke_command runs the program as its own process against the same app-data directory, so its
  // writes are read back through the fixture's manifest.
  auto run = lumivar::testing::invoke_command(app_data_.path(), "promote_burst_sibling",
                                              R"({"engagementId":"eng","keeperId":"a","siblingId":"b"})");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(photo_row(manifest(), "b").cull_decision, CullDecision::Kept);
  EXPECT_EQ(photo_row(manifest(), "a").cull_decision, CullDecision::Rejected);

  run = lumivar::testing::invoke_command(app_data_.path(), "override_pick",
                                         R"({"engagementId":"eng","photoId":"a","decision":"kept"})");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(photo_row(manifest(), "a").cull_decision, CullDecision::Kept);
  // a and b share burst 0, so keeping a by hand demotes b again.
  EXPECT_EQ(photo_row(manifest(), "b").cull_decision, CullDecision::Rejected);  // the burst keeps one

  run = lumivar::testing::invoke_command(app_data_.path(), "override_pick",
                                         R"({"engagementId":"eng","photoId":"zz","decision":"kept"})");
  EXPECT_EQ(run.exit_code, 1);
  // A failed command exits with 1 and prints the error JSON on stdout; trailing newlines are
  // trimmed before the comparison.
  EXPECT_EQ(run.out.substr(0, run.out.find_last_not_of('\n') + 1), error("photo_not_found", "Photo not found: zz"));
}

TEST_F(CullCommandsTest, ReviewCommandsNeedAnExistingManifest) {
  const std::pair<const char*, const char*> calls[] = {
      {"override_pick", R"({"engagementId":"gone","photoId":"a","decision":"kept"})"},
      {"promote_burst_sibling", R"({"engagementId":"gone","keeperId":"a","siblingId":"b"})"},
  };
  for (const auto& [name, args] : calls) {
    const CommandAnswer answer = invoke(name, args);
    EXPECT_EQ(answer.body, error("engagement_not_found", "no session manifest for engagement gone"))
        << name;
  }
  // The manifest is never created for "gone", and the refused commands must not create one either.
  EXPECT_FALSE(std::filesystem::exists(app_data_.path() / "sessions" / "gone" / "manifest.sqlite"));
}

TEST_F(CullCommandsTest, ReviewCommandsAreRefusedWhileACullRuns) {
  const std::string preview = (app_data_ / "a.ppm").string();
  // The preview is a black 16x16 image with no rectangles, shared by both photos, which is enough
  // for the replaced scoring functions.
  lumivar::testing::write_preview(preview, 16, 16, {}, {});
  lumivar::testing::seed_photos(manifest(), "eng",
                                {SeedPhoto{.id = "a", .student = "s1", .preview_path = preview},
                                 SeedPhoto{.id = "b", .student = "s1", .preview_path = preview}});

  // A cull of the engagement registers its job and then blocks inside its first bucket.
  std::optional<lib::JobGuard> job = state_.try_begin_job("eng");
  // Holding the engagement's job guard is what the review commands check; the cull thread releases
  // it only after cull_engagement returns.
  ASSERT_TRUE(job);
  std::promise<void> scoring;
  std::promise<void> release_cull;
  const std::shared_future<void> release = release_cull.get_future().share();
  std::once_flag started;
  CullFunctions functions;
  functions.signal_fn =
      [&](const cache::manifest::PhotoRow&, const ml::DecodedImage*,
          const scoring_profile::TomlProfileFile&) -> std::expected<FaceStackResult, ImagingError> {
    // call_once tells the test that scoring has begun on the first photo; the wait then holds the
    // cull inside its first bucket until the test releases it.
    std::call_once(started, [&] { scoring.set_value(); });
    release.wait();
    FaceStackResult result;
    result.score = 4.0F;
    result.best_signals = FaceSignals{};
    result.best_eyes = ml::EyeOpenness{1.0F, 1.0F, false};
    return result;
  };
  // Every photo is reported to have a face, so each one reaches the blocking signal_fn.
  functions.has_face = [](std::string_view, const ml::DecodedImage&) {
    return std::expected<bool, ImagingError>(true);
  };
  auto profile = scoring_profile::load_preset_profile("lifestyle");
  ASSERT_TRUE(profile);
  // This opens the file that manifest() created under sessions/eng as a second handle, which only
  // the cull thread uses.
  auto culled =
      cache::manifest::Manifest::open(app_data_.path() / "sessions" / "eng" / "manifest.sqlite");
  ASSERT_TRUE(culled);
  std::thread cull([&] {
    lumivar::testing::RecordingCullSink sink;
    EXPECT_TRUE(cull_engagement("eng", *profile, *culled, functions, state_, sink,
                                std::chrono::steady_clock::now()));
    job.reset();
  });
  // Waiting here ensures the cull is running and the job is held before any review command is
  // sent.
  scoring.get_future().wait();

  const std::string refused = error("cull_in_progress",
                                    "Cull in progress for engagement eng: manual verdict and "
                                    "bucket changes are locked while the pipeline is running");
  EXPECT_EQ(
      invoke("override_pick", R"({"engagementId":"eng","photoId":"a","decision":"rejected"})").body,
      refused);
  EXPECT_EQ(
      invoke("promote_burst_sibling", R"({"engagementId":"eng","keeperId":"a","siblingId":"b"})")
          .body,
      refused);
  // Progress is still answered.
  EXPECT_EQ(invoke("get_cull_progress", R"({"engagementId":"eng"})").kind, Kind::Resolved);
  // The cull is released and joined before rows are read, so its writes are finished and the job
  // guard is gone.
  release_cull.set_value();
  cull.join();

  // The refused override wrote nothing, so a's flag comes only from the cull, which leaves it
  // false.
  EXPECT_FALSE(photo_row(manifest(), "a").manually_decided);
  EXPECT_EQ(
      invoke("override_pick", R"({"engagementId":"eng","photoId":"a","decision":"rejected"})").body,
      "null");
  EXPECT_EQ(photo_row(manifest(), "a").cull_decision, CullDecision::Rejected);
  EXPECT_TRUE(photo_row(manifest(), "a").manually_decided);
}

}  // namespace
}  // namespace lumivar::imaging::culling
