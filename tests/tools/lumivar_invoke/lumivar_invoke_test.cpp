/*
 * Runs the lumivar_invoke driver as a separate process and checks its stdout, stderr and exit
 * status, and afterwards the manifest database it leaves in the app data folder. Single commands
 * go through invoke_command. Scripts go through run_script, which writes script.txt into the app
 * data folder and passes it with --script, and the events and step answers are read back as JSON
 * lines. The cull tests seed a session manifest as an interrupted cull and hand the child the four
 * model path variables so the recovery sweep can resume it. One test starts the driver as a
 * RunningProgram to kill it at a known event.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../imaging/culling/cull_fixture.h"
#include "../../imaging/media/media_fixture.h"
#include "cache/manifest/manifest.h"
#include "support/fake_http_server.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::testing {
namespace {

using nlohmann::json;

// Parses each line as JSON. nlohmann's parse throws on any line that is not JSON, an empty one
// included, so the stream must hold nothing but JSON lines.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Extra options go between --app-data and --script. The script file is rewritten on each call, so
// a later call in the same folder replaces the earlier script.
ProgramResult run_script(const std::filesystem::path& app_data, const std::string& script,
                         const std::vector<std::string>& options = {}) {
  write_file(app_data / "script.txt", script);
  std::vector<std::string> argv = {lumivar_invoke_path().string(), "--app-data", app_data.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--script", (app_data / "script.txt").string()});
  return run_program(argv);
}

TEST(LumivarInvoke, CancelUploadResolvesWithNullAndRejectionsExitWithTwo) {
  TempDir app_data;
  // A single command's answer is the only stdout line. A resolved null result prints null and
  // exits 0.
  const ProgramResult ok = invoke_command(app_data.path(), "cancel_upload", R"({"engagementId":"e1"})");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "null\n");
  EXPECT_EQ(ok.err, "");

  // A wrongly typed argument is a rejection with text, status 2, and the text names both the field
  // and the command.
  const ProgramResult bad = invoke_command(app_data.path(), "cancel_upload", R"({"engagementId":1})");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out,
            "invalid args `engagementId` for command `cancel_upload`: invalid type: integer `1`, expected a string\n");

  // Command lookup is case-sensitive, so a capitalised name is unknown.
  const ProgramResult unknown = invoke_command(app_data.path(), "Cancel_upload");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "Command Cancel_upload not found\n");
}

TEST(LumivarInvoke, TakeUncleanExitReportAfterACrashedRunAnswersOnce) {
  TempDir app_data;
  // A marker left behind that cannot be read back counts as a crash with no known version.
  write_file(app_data / "run-marker.json", "{\"appVersion\":");
  const ProgramResult first = invoke_command(app_data.path(), "take_unclean_exit_report");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "{}\n");
  // That run ended normally and removed its marker, so the next one starts clean.
  EXPECT_FALSE(std::filesystem::exists(app_data / "run-marker.json"));
  // This second process finds no marker left by the first run, so there is no unclean exit to
  // report.
  const ProgramResult second = invoke_command(app_data.path(), "take_unclean_exit_report");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "null\n");
}

// Timed steps start in time order (file order among equal times) whatever their order in the
// file; a step waiting for an event that never comes is reported as not run.
TEST(LumivarInvoke, ScriptAnswersEachStepInOrderAndReportsStepsThatNeverRan) {
  // Steps are numbered in file order, with comment and blank lines not counted: step 1 is the 30
  // ms one, steps 2 and 3 share time 0, and step 4 waits for cull-finished, which no command here
  // sends. The output is therefore 2, 3, 1, then 4 as not-run. The exit status 2 comes from both
  // the rejection and the not-run step.
  TempDir app_data;
  const ProgramResult result = run_script(app_data.path(),
                                          "# comment\n"
                                          "30 cancel_upload {\"engagementId\":\"late\"}\n"
                                          "\n"
                                          "0 cancel_upload   {\"engagementId\": \"first\"}  \n"
                                          "0 no_such_command\n"
                                          "after:cull-finished cancel_upload {\"engagementId\":\"never\"}\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out,
            "{\"step\":2,\"command\":\"cancel_upload\",\"answer\":\"resolved\",\"value\":null}\n"
            "{\"step\":3,\"command\":\"no_such_command\",\"answer\":\"rejected\",\"value\":\"Command no_such_command not found\"}\n"
            "{\"step\":1,\"command\":\"cancel_upload\",\"answer\":\"resolved\",\"value\":null}\n"
            "{\"step\":4,\"command\":\"cancel_upload\",\"answer\":\"not-run\"}\n");

  // In the same app data folder, a script whose only step resolves exits 0, so the 2 above came
  // from the steps.
  const ProgramResult all_fine = run_script(app_data.path(), "0 cancel_upload {\"engagementId\":\"a\"}\n");
  EXPECT_EQ(all_fine.exit_code, 0);
}

TEST(LumivarInvoke, RefusesBadUsageBadScriptsAndNonLoopbackApiBases) {
  TempDir app_data;
  const std::string invoke = lumivar_invoke_path().string();
  const std::string dir = app_data.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string script;  // written to script.txt when not empty
    const char* message;
  };
  // Each case must exit 2 with empty stdout. The message is matched as a substring because the
  // help text follows it on stderr. Script line numbers count comment and blank lines, the
  // unsigned parse refuses a minus sign, and a loopback host is refused without an explicit port.
  const Case cases[] = {
      {"no app data", {invoke, "cancel_upload"}, "", "--app-data is required"},
      {"relative app data", {invoke, "--app-data", "rel", "cancel_upload"}, "", "--app-data needs an absolute path"},
      {"unknown option", {invoke, "--app-data", dir, "--frobnicate", "x"}, "", "unknown option --frobnicate"},
      {"no command", {invoke, "--app-data", dir}, "", "COMMAND is required"},
      {"remote api base", {invoke, "--app-data", dir, "--platform-api-base", "https://api.example.com:443", "x"}, "",
       "not a loopback URL"},
      {"api base without port", {invoke, "--app-data", dir, "--platform-api-base", "http://127.0.0.1/", "x"}, "",
       "not a loopback URL"},
      {"api base lookalike", {invoke, "--app-data", dir, "--platform-api-base", "http://127.0.0.1.example:80", "x"}, "",
       "not a loopback URL"},
      {"bad time", {invoke, "--app-data", dir, "--script", dir + "/script.txt"}, "soon cancel_upload\n",
       "script line 1: WHEN must be milliseconds or after:EVENT"},
      {"negative time", {invoke, "--app-data", dir, "--script", dir + "/script.txt"}, "-5 cancel_upload\n",
       "script line 1: WHEN must be milliseconds or after:EVENT"},
      {"no command in step", {invoke, "--app-data", dir, "--script", dir + "/script.txt"}, "# x\n\n10\n",
       "script line 3: expected WHEN COMMAND"},
      {"empty script", {invoke, "--app-data", dir, "--script", dir + "/script.txt"}, "# nothing\n",
       "script has no steps"},
      {"missing script", {invoke, "--app-data", dir, "--script", dir + "/absent.txt"}, "", "cannot read script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // script.txt is written only for cases that have a script. The missing-script case names
    // absent.txt, so a file left by an earlier case does not matter.
    if (!c.script.empty()) write_file(app_data / "script.txt", c.script);
    const ProgramResult result = run_program(c.argv);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // --help exits 0 and lists the options on stdout, including the three named below.
  const ProgramResult help = run_program({invoke, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option :
       {"--platform-api-base URL", "--loopback-object-storage", "--keep-running"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

// A card ingest is cancelled while it runs: the cancel is dispatched right after the ingest's
// first progress event (sent once the run has begun, before any file), so no file is taken in.
// The ingest fetches the session windows from the fake platform first.
TEST(LumivarInvoke, ScriptCancelsARunningIngest) {
  TempDir app_data;
  const auto card = app_data / "card";
  for (int i = 1; i <= 6; ++i) {
    write_file(card / "DCIM" / fmt::format("IMG_{:04}.JPG", i), imaging::media::fixture::make_jpeg(64 + i, 48));
  }
  const auto staging = app_data / "staging";
  std::filesystem::create_directories(staging);

  FakeHttpServer platform;
  // Counts session-window fetches. It is atomic because the handler runs on the fake server's
  // threads.
  std::atomic<int> window_requests{0};
  platform.server().Get("/api/photographer/engagements/eng-1/mobile-session-windows",
                        [&](const httplib::Request&, httplib::Response& res) {
                          ++window_requests;
                          res.set_content(R"({"data":[]})", "application/json");
                        });
  platform.start();

  const json ingest_args = {{"engagementId", "eng-1"},
                            {"sourcePath", card.string()},
                            {"stagingRoot", staging.string()},
                            {"authToken", "tok"}};
  // The cancel waits for the first ingest-progress event and is dispatched on the thread that sent
  // it, before that thread goes on, so the ingest cannot take in a file first.
  const ProgramResult result =
      run_script(app_data.path(),
                 "0 ingest_from_sd_card " + ingest_args.dump() +
                     "\nafter:ingest-progress cancel_upload {\"engagementId\":\"eng-1\"}\n",
                 {"--platform-api-base", platform.base_url()});
  // The windows are fetched exactly once even though the ingest is cancelled.
  EXPECT_EQ(window_requests.load(), 1);

  const auto lines = json_lines(result.out);
  ASSERT_GE(lines.size(), 3U) << result.out;
  EXPECT_EQ(lines[0]["event"], "ingest-progress");
  EXPECT_EQ(lines[0]["payload"]["stage"], "indexing");
  EXPECT_EQ(lines[0]["payload"]["total"], 6);
  EXPECT_EQ(lines[1], json::parse(R"({"step":2,"command":"cancel_upload","answer":"resolved","value":null})"));
  EXPECT_EQ(lines.back()["step"], 1);
  // No progress event with stage "done" may appear anywhere in the output.
  for (const auto& line : lines) {
    EXPECT_FALSE(line.contains("event") && line["event"] == "ingest-progress" && line["payload"]["stage"] == "done")
        << line;
  }
  // The cancelled ingest may answer with a result or an error. Only a resolved answer is checked,
  // and it must report zero indexed files.
  if (lines.back()["answer"] == "resolved") {
    EXPECT_EQ(lines.back()["value"]["indexed"], 0);
  }

  // The engagement's staging folder need not exist, but if it does it must be empty.
  std::vector<std::filesystem::path> staged;
  if (std::filesystem::exists(staging / "eng-1")) {
    for (const auto& entry : std::filesystem::directory_iterator(staging / "eng-1")) staged.push_back(entry.path());
  }
  EXPECT_TRUE(staged.empty());
  // The session manifest exists but holds no photos for the engagement.
  auto manifest = cache::manifest::Manifest::open(app_data / "sessions/eng-1/manifest.sqlite");
  ASSERT_TRUE(manifest) << manifest.error().message();
  const auto photos = manifest->list_by_engagement("eng-1");
  ASSERT_TRUE(photos);
  EXPECT_TRUE(photos->empty());
}

// Seeds a finalizing engagement of three students with two painted previews each, as a cull
// left interrupted would be found.
void seed_interrupted_cull(const std::filesystem::path& app_data) {
  auto manifest = cache::manifest::create_session_manifest(app_data, "eng-1");
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::vector<SeedPhoto> photos;
  for (int student = 0; student < 3; ++student) {
    for (int shot = 0; shot < 2; ++shot) {
      const std::string id = fmt::format("p{}{}", student, shot);
      const auto preview = app_data / "previews" / (id + ".ppm");
      std::filesystem::create_directories(preview.parent_path());
      // The green channel runs 60, 90 for student 0, 110, 140 for student 1 and 160, 190 for
      // student 2, so every value fits in a byte and no two previews share a shade.
      const auto shade = static_cast<uint8_t>(60 + 50 * student + 30 * shot);
      // The first shot of each student has blue 220 and the second none. The white 4 by 4 square
      // sits at x 40 on the first shot and x 60 on the second.
      write_preview(preview, 160, 120, Rgb{0, shade, shot == 0 ? uint8_t{220} : uint8_t{0}},
                    {PaintedRect{40u + 20u * static_cast<uint32_t>(shot), 50, 4, 4, Rgb{255, 255, 255}}}, 4,
                    static_cast<uint32_t>(student * 2 + shot + 1));
      // Capture times step by a minute per student and ten seconds per shot. Each photo is
      // bucketed to stu-N with high confidence on camera CAM1.
      photos.push_back(SeedPhoto{id, fmt::format("2026-05-04T09:0{}:{}0Z", student, shot), "CAM1",
                                 fmt::format("stu-{}", student), cache::manifest::BucketConfidence::High,
                                 preview.string()});
    }
  }
  seed_photos(*manifest, "eng-1", photos);
  ASSERT_TRUE(manifest->ensure_engagement_state("eng-1"));
  // Finalizing with no outcome is the state the recovery sweep picks up and resumes in the tests
  // below.
  ASSERT_TRUE(manifest->set_engagement_state("eng-1", cache::manifest::EngagementStateKind::Finalizing, std::nullopt));
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning
// void.
cache::manifest::Manifest open_manifest(const std::filesystem::path& app_data) {
  auto manifest = cache::manifest::Manifest::open(app_data / "sessions/eng-1/manifest.sqlite");
  EXPECT_TRUE(manifest) << manifest.error().message();
  return std::move(*manifest);
}

// A driver culling through the recovery sweep is killed after the first bucket; a second
// driver's sweep resumes the cull, which ends as an uninterrupted cull of the same photos does.
TEST(LumivarInvoke, RecoverySweepResumesACullKilledMidRun) {
  const auto models = stand_in_model_paths();
  const std::vector<std::string> env = {"CENTERFACE_MODEL_PATH=" + models.centerface->string(),
                                        "FACE_LANDMARKER_MODEL_PATH=" + models.face_landmarker->string(),
                                        "EYE_STATE_MODEL_PATH=" + models.eye_state->string(),
                                        "EXPRESSION_MODEL_PATH=" + models.expression->string()};
  const std::string invoke = lumivar_invoke_path().string();
  TempDir killed;
  TempDir uninterrupted;
  seed_interrupted_cull(killed.path());
  seed_interrupted_cull(uninterrupted.path());

  {
    // With --hold-after-event, the thread that sends the first cull-progress event blocks for good
    // once it is printed, so the kill lands at a known point.
    RunningProgram first({invoke, "--app-data", killed.path().string(), "--hold-after-event", "cull-progress",
                          "--recovery-sweep"},
                         env);
    // Without a script, events go to stderr, so stderr is read until the first cull-progress line.
    ASSERT_TRUE(first.read_stderr_until("{\"event\":\"cull-progress\"")) << first.wait().err;
    first.kill();
    EXPECT_EQ(first.wait().exit_code, -1);
  }
  {
    auto manifest = open_manifest(killed.path());
    const auto row = **manifest.get_engagement_state("eng-1");
    EXPECT_EQ(row.state, cache::manifest::EngagementStateKind::Finalizing);
    EXPECT_FALSE(row.cull_outcome.has_value());
    // The attempt is already recorded although the cull never finished and left no outcome.
    EXPECT_EQ(row.recovery_attempts, 1);
    size_t pending = 0;
    const auto photos = manifest.list_by_engagement("eng-1");
    ASSERT_TRUE(photos);
    for (const auto& photo : *photos) {
      pending += photo.cull_decision == cache::manifest::CullDecision::Pending;
    }
    EXPECT_EQ(pending, 4U);  // the first of three buckets was written
  }

  // A fresh driver sweeps both folders. For the uninterrupted one this is the cull's first full
  // run. With no script, the final cull-finished event is the last stderr line.
  for (const auto* app_data : {&killed, &uninterrupted}) {
    const ProgramResult swept = run_program({invoke, "--app-data", app_data->path().string(), "--recovery-sweep"}, env);
    EXPECT_EQ(swept.exit_code, 0) << swept.err;
    EXPECT_EQ(swept.out, "");
    const auto events = json_lines(swept.err);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "cull-finished");
    EXPECT_EQ(events.back()["payload"]["outcome"]["kind"], "succeeded") << swept.err;
  }

  auto resumed = open_manifest(killed.path());
  auto clean = open_manifest(uninterrupted.path());
  // One attempt is counted per sweep, so the killed folder shows two.
  EXPECT_EQ((**resumed.get_engagement_state("eng-1")).recovery_attempts, 2);
  const auto resumed_photos = *resumed.list_by_engagement("eng-1");
  const auto clean_photos = *clean.list_by_engagement("eng-1");
  ASSERT_EQ(resumed_photos.size(), 6U);
  ASSERT_EQ(clean_photos.size(), 6U);
  // Both lists come back in the same order and are compared index by index. Equal decisions,
  // scores and burst indices show that resuming ends as one full run does.
  for (size_t i = 0; i < resumed_photos.size(); ++i) {
    SCOPED_TRACE(resumed_photos[i].id);
    EXPECT_EQ(resumed_photos[i].id, clean_photos[i].id);
    EXPECT_NE(resumed_photos[i].cull_decision, cache::manifest::CullDecision::Pending);
    EXPECT_EQ(resumed_photos[i].cull_decision, clean_photos[i].cull_decision);
    EXPECT_EQ(resumed_photos[i].cull_score, clean_photos[i].cull_score);
    EXPECT_EQ(resumed_photos[i].burst_index, clean_photos[i].burst_index);
  }
}

// The sweep resumes a cull in the background while the script's only timed step is answered at
// once; the step that the cull's end starts still runs, on a pool that is still open, and the log
// file of the app data folder holds what the command, the sweep and the cull wrote.
TEST(LumivarInvoke, ScriptWaitsForStepsThatEventsStartAfterTheTimedOnesAndLogsToTheAppDataFolder) {
  const auto models = stand_in_model_paths();
  const std::vector<std::string> env = {"CENTERFACE_MODEL_PATH=" + models.centerface->string(),
                                        "FACE_LANDMARKER_MODEL_PATH=" + models.face_landmarker->string(),
                                        "EYE_STATE_MODEL_PATH=" + models.eye_state->string(),
                                        "EXPRESSION_MODEL_PATH=" + models.expression->string()};
  TempDir app_data;
  seed_interrupted_cull(app_data.path());
  // The log_event step runs at once. Step 2 waits for the cull-finished event that the resumed
  // cull sends in the background, so exit 0 also means it ran.
  write_file(app_data / "script.txt",
             "0 log_event {\"args\":{\"level\":\"warn\",\"tag\":\"ui.test\",\"message\":\"from the script\"}}\n"
             "after:cull-finished get_engagement_cull_outcome {\"engagementId\":\"eng-1\"}\n");
  const ProgramResult result =
      run_program({lumivar_invoke_path().string(), "--app-data", app_data.path().string(), "--recovery-sweep",
                   "--script", (app_data / "script.txt").string()},
                  env);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  std::optional<json> outcome_step;
  for (const auto& line : json_lines(result.out)) {
    // In script mode, events share stdout with the answers, so step 2's line is picked out by its
    // step number.
    if (line.contains("step") && line["step"] == 2) outcome_step = line;
  }
  ASSERT_TRUE(outcome_step.has_value()) << result.out;
  EXPECT_EQ((*outcome_step)["answer"], "resolved") << *outcome_step;
  EXPECT_EQ((*outcome_step)["value"]["kind"], "succeeded") << *outcome_step;

  const std::string log = read_file(app_data / "logs" / "lumivar-photographer.log");
  // The script's log line and the cull's total_photos=6 line land in the same log file.
  EXPECT_NE(log.find("[ui.test][WARN] from the script null"), std::string::npos) << log;
  EXPECT_NE(log.find("engagement=eng-1 total_photos=6"), std::string::npos) << log;

  // --log-dir puts the file elsewhere.
  TempDir logs;
  // A single command with --log-dir writes the log file into that folder instead.
  const ProgramResult elsewhere = run_program({lumivar_invoke_path().string(), "--app-data", app_data.path().string(),
                                               "--log-dir", logs.path().string(), "log_event",
                                               R"({"args":{"level":"info","tag":"t","message":"m"}})"});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "null\n");
  EXPECT_NE(read_file(logs / "lumivar-photographer.log").find("[t][INFO] m null"), std::string::npos);
}

}  // namespace
}  // namespace lumivar::testing
