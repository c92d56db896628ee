// The lifecycle end to end on a small ingested engagement with the stand-in models: through the
// command driver from finalize to commit, and a cull killed in mid-run (SIGKILL) that the
// start-up recovery sweep resumes, a bounded number of times.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "finalize_fixture.h"
#include "imaging/culling/cull_fixture.h"
#include "imaging/finalize/recovery.h"
#include "imaging/ingest/ingest_fixture.h"
#include "json/strict_json.h"
#include "lib/startup_recovery.h"
#include "support/captured_log.h"
#include "support/run_program.h"

// Passed to posix_spawn, so the child inherits this process's environment, including any variables
// the test has set.
extern char** environ;

namespace lumivar::imaging::finalize {
namespace {

using cache::manifest::EngagementStateKind;
using json::Json;
using lumivar::testing::FinalizeFixture;
using lumivar::testing::ProgramResult;

// One engagement id shared by every driver call in this file.
constexpr const char* ENGAGEMENT = "eng-e2e";

// The driver's answer: the last line it wrote on stdout.
std::string answer_of(const ProgramResult& result) {
  // Trailing newlines are stripped first, so rfind finds the separator before the last line. For
  // example, "a\nb\n" becomes "a\nb" and then "b", and empty output gives "".
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const size_t line = out.rfind('\n');
  return line == std::string::npos ? out : out.substr(line + 1);
}

std::string invoke(const std::filesystem::path& app_data, const std::string& command, const std::string& args) {
  return answer_of(lumivar::testing::invoke_command(app_data, command, args));
}

std::string engagement_args() { return fmt::format(R"({{"engagementId":"{}"}})", ENGAGEMENT); }

// The events the driver wrote on stderr, as (name, payload) pairs.
std::vector<std::pair<std::string, Json>> events_of(const ProgramResult& result) {
  // Splits stderr into lines. A last line without a newline is taken up to the end of the text.
  std::vector<std::pair<std::string, Json>> events;
  size_t start = 0;
  while (start < result.err.size()) {
    size_t end = result.err.find('\n', start);
    if (end == std::string::npos) end = result.err.size();
    const std::string line = result.err.substr(start, end - start);
    start = end + 1;
    // Only lines starting with {"event": are events. Other stderr lines, such as logs, are
    // skipped.
    if (!line.starts_with(R"({"event":)")) continue;
    // Parsed strictly, so a malformed event line throws and fails the test.
    const Json event = Json::parse(line);
    events.emplace_back(event["event"].get<std::string>(), event["payload"]);
  }
  return events;
}

struct IngestedPhoto {
  std::string id;
  std::filesystem::path preview;
};

// Four JPEGs ingested in place, the first two assigned to "stu-a", the others to "stu-b".
std::vector<IngestedPhoto> ingest_engagement(const std::filesystem::path& app_data) {
  const auto source = app_data / "card";
  for (int i = 1; i <= 4; ++i) {
    // Writes four 96x64 JPEGs named IMG_0001.JPG to IMG_0004.JPG on a folder called "card".
    lumivar::testing::write_test_jpeg(source / fmt::format("IMG_000{}.JPG", i), 96, 64, i);
  }
  const std::string ingested = invoke(
      app_data, "ingest_reference",
      fmt::format(R"({{"engagementId":"{}","sourcePath":"{}"}})", ENGAGEMENT, source.string()));
  // ingest_reference answers with the count it indexed, which must be all four.
  EXPECT_EQ(Json::parse(ingested)["indexed"], 4) << ingested;
  std::vector<IngestedPhoto> photos;
  // Ids and preview paths are taken in the order list_session_photos returns them, and that order
  // decides which student each photo gets.
  for (const Json& photo : Json::parse(invoke(app_data, "list_session_photos", engagement_args()))) {
    photos.push_back({photo["id"].get<std::string>(), photo["previewPath"].get<std::string>()});
  }
  EXPECT_EQ(photos.size(), 4U);
  for (size_t i = 0; i < photos.size(); ++i) {
    // Each rebucket answers "null". The two students give the cull two buckets.
    EXPECT_EQ(invoke(app_data, "rebucket_photo",
                     fmt::format(R"({{"engagementId":"{}","photoId":"{}","studentId":"{}"}})", ENGAGEMENT,
                                 photos[i].id, i < 2 ? "stu-a" : "stu-b")),
              "null");
  }
  return photos;
}

TEST(LifecycleEndToEnd, FinalizeCullsAndCommitThroughTheDriver) {
  // Kept for the whole test, so the driver child started below runs with these model paths.
  lumivar::testing::ModelVariables models(lumivar::testing::stand_in_model_paths());
  lumivar::testing::TempDir dir;
  const auto app = dir.path();
  ingest_engagement(app);

  const ProgramResult finalized = lumivar::testing::invoke_command(app, "finalize_engagement", engagement_args());
  ASSERT_EQ(finalized.exit_code, 0) << finalized.out << finalized.err;
  EXPECT_EQ(answer_of(finalized), "null");
  const auto events = events_of(finalized);
  // Two progress events, one per student bucket, then the finish event.
  ASSERT_EQ(events.size(), 3U) << finalized.err;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].first, "cull-progress");
    // completedBuckets counts 1 then 2 out of a total of 2.
    EXPECT_EQ(events[i].second["completedBuckets"], i + 1);
    EXPECT_EQ(events[i].second["totalBuckets"], 2);
  }
  EXPECT_EQ(events[2].first, "cull-finished");
  const Json outcome = events[2].second["outcome"];
  EXPECT_EQ(outcome["kind"], "succeeded") << outcome.dump();

  EXPECT_EQ(invoke(app, "get_engagement_state", engagement_args()), R"("finalizing")");
  // The stored outcome equals the one in the finish event.
  EXPECT_EQ(Json::parse(invoke(app, "get_engagement_cull_outcome", engagement_args())), outcome);
  for (const Json& photo : Json::parse(invoke(app, "list_session_photos", engagement_args()))) {
    // After the cull, every photo has a decision.
    EXPECT_NE(photo["cullDecision"], "pending") << photo["id"];
  }
  EXPECT_EQ(invoke(app, "mark_cull_reviewed", engagement_args()), "null");
  // Marking the review leaves the engagement in finalizing until the commit.
  EXPECT_EQ(Json::parse(invoke(app, "get_engagement_lifecycle", engagement_args()))["state"], "finalizing");
  EXPECT_EQ(invoke(app, "commit_finalize_engagement", engagement_args()), "null");
  EXPECT_EQ(invoke(app, "get_engagement_state", engagement_args()), R"("finalized")");

  // Once finalized, the driver refuses every transition with exit code 1 and prints the same
  // bodies the command table gives.
  const std::pair<const char*, const char*> refusals[] = {
      {"finalize_engagement", R"({"code":"invalid_transition","message":"invalid_transition"})"},
      {"commit_finalize_engagement", R"({"code":"invalid_transition","message":"invalid_transition"})"},
      {"retry_cull", R"({"code":"invalid_transition","message":"invalid_transition"})"},
      {"reset_cull_state", R"({"code":"reset_forbidden","message":"reset_forbidden"})"},
  };
  for (const auto& [command, answer] : refusals) {
    SCOPED_TRACE(command);
    const ProgramResult refused = lumivar::testing::invoke_command(app, command, engagement_args());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(answer_of(refused), answer);
  }
  // The outcome survives the commit and the refused commands unchanged.
  EXPECT_EQ(Json::parse(invoke(app, "get_engagement_cull_outcome", engagement_args())), outcome);
}

// A program that is started with its stderr in a file and killed by the test.
class KillableProgram {
 public:
  // Sends stdout to /dev/null and stderr to a truncated file with mode 0600. argv[0] must be a
  // path, since posix_spawn does not search PATH. A failed spawn leaves pid_ at -1, so the waiting
  // and killing methods do nothing.
  KillableProgram(const std::vector<std::string>& argv, std::filesystem::path err) : err_(std::move(err)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // posix_spawn takes char*. The strings in argv outlive the call, so their buffers stay valid.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }
  ~KillableProgram() { kill(); }
  KillableProgram(const KillableProgram&) = delete;
  KillableProgram& operator=(const KillableProgram&) = delete;

  // Whether the program wrote `text` on stderr before a generous deadline while still running.
  bool wait_for_stderr(std::string_view text) const {
    // The stderr file is read again on every poll, every 5 ms, until the text appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (lumivar::testing::read_file(err_).find(text) == std::string::npos) {
      // waitpid with WNOHANG returns nonzero once the child has ended or cannot be waited on. A
      // program that died without writing the text fails at once instead of after the full
      // deadline.
      if (pid_ < 0 || std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) != 0) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // SIGKILL, then reaped: the program had no chance to store or clean up anything.
  void kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    // Retries only on EINTR, so the killed child is reaped and leaves no zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // pid_ = -1 makes further kills, including the destructor's, do nothing.
    pid_ = -1;
  }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
};

// An ingested engagement whose last photo's preview is a named pipe nobody writes to: a cull
// writes the first bucket, sends its progress, and then hangs in the second until killed.
struct HangingEngagement {
  // Declared before photos, so f and its app data exist when photos is initialized from it.
  FinalizeFixture f;
  std::vector<IngestedPhoto> photos;
  std::filesystem::path saved_preview;

  HangingEngagement() : photos(ingest_engagement(f.app_data())), saved_preview(f.app_data() / "saved.jpg") {
    // The real preview is moved aside and a FIFO with no writer takes its place. Reading it
    // blocks, so the cull hangs on the bucket holding the last photo.
    std::filesystem::rename(photos.back().preview, saved_preview);
    EXPECT_EQ(::mkfifo(photos.back().preview.c_str(), 0600), 0);
  }
  // Swaps the real preview back, so a resumed cull can read every photo.
  void restore_preview() {
    std::filesystem::remove(photos.back().preview);
    std::filesystem::rename(saved_preview, photos.back().preview);
  }

  // Starts `argv`, waits until its cull has written a bucket and kills it there.
  void kill_in_mid_cull(const std::vector<std::string>& argv, const std::string& progress_text) {
    // If the ASSERT fails, the destructor still kills the program.
    KillableProgram program(argv, f.app_data() / "child.err");
    ASSERT_TRUE(program.wait_for_stderr(progress_text)) << lumivar::testing::read_file(f.app_data() / "child.err");
    program.kill();
  }
  void kill_finalize() {
    // Finalize runs through the driver, whose progress events are JSON lines starting with this
    // prefix.
    kill_in_mid_cull({lumivar::testing::lumivar_invoke_path().string(), "--app-data", f.app_data().string(),
                      "finalize_engagement", engagement_args()},
                     R"({"event":"cull-progress")");
  }
  void kill_resumed_cull() {
    // The recovery child is matched on its own stderr text, a line ending in "cull-progress".
    kill_in_mid_cull({LUMIVAR_RECOVERY_CHILD_PATH, "--app-data", f.app_data().string()}, "cull-progress\n");
  }

  // Only the events of culls run in this process. A killed child's events went to its stderr file.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : f.events().events()) names.push_back(e.name);
    return names;
  }
};

TEST(CrashRecovery, ACullKilledInMidRunIsResumedByTheStartUpSweep) {
  lumivar::testing::ModelVariables models(lumivar::testing::stand_in_model_paths());
  HangingEngagement e;
  // Killed after one bucket, the cull left Finalizing with no outcome and zero attempts.
  e.kill_finalize();
  auto row = e.f.row(ENGAGEMENT);
  EXPECT_EQ(row.state, EngagementStateKind::Finalizing);
  EXPECT_FALSE(row.cull_outcome);
  EXPECT_EQ(row.recovery_attempts, 0);

  // With the preview back, the resumed cull can finish.
  e.restore_preview();
  lumivar::testing::CapturedLog log;
  // The sweep starts the cull on the pool, and drain waits for it to end.
  lib::run_startup_recovery_sweep(e.f.context());
  e.f.drain();

  row = e.f.row(ENGAGEMENT);
  ASSERT_TRUE(row.cull_outcome);
  EXPECT_EQ(row.cull_outcome->kind, CullOutcomeKind::Succeeded);
  // The resume counted as attempt 1.
  EXPECT_EQ(row.recovery_attempts, 1);
  // The resumed cull reported both buckets again before finishing.
  EXPECT_EQ(e.event_names(), (std::vector<std::string>{"cull-progress", "cull-progress", "cull-finished"}));
  const auto lines = log.messages("imaging::finalize");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("crash-recovery resuming cull for engagement={} (attempt 1)", ENGAGEMENT)),
            lines.end());
  auto manifest = e.f.open(ENGAGEMENT);
  for (const auto& photo : e.photos) {
    // Every photo, including those in the bucket the killed run never finished, now has a
    // decision.
    EXPECT_NE(lumivar::testing::photo_row(manifest, photo.id).cull_decision, cache::manifest::CullDecision::Pending);
  }
}

// Every resume is counted; once the count reaches the cap, the next start-up stores a failed
// outcome instead of culling again, and automatic recovery stops there.
TEST(CrashRecovery, ResumesStopAtTheAttemptCap) {
  lumivar::testing::ModelVariables models(lumivar::testing::stand_in_model_paths());
  HangingEngagement e;
  e.kill_finalize();
  // The preview is never restored, so each recovery child resumes the cull, counts one attempt,
  // hangs on the FIFO and is killed. After the loop the count equals MAX_RECOVERY_ATTEMPTS.
  for (int64_t attempt = 1; attempt <= MAX_RECOVERY_ATTEMPTS; ++attempt) {
    SCOPED_TRACE(attempt);
    e.kill_resumed_cull();
    const auto row = e.f.row(ENGAGEMENT);
    EXPECT_EQ(row.recovery_attempts, attempt);
    EXPECT_FALSE(row.cull_outcome);
  }

  // The first sweep finds the cap reached and stores a failed outcome. The second finds that
  // outcome and adds nothing.
  lib::run_startup_recovery_sweep(e.f.context());
  lib::run_startup_recovery_sweep(e.f.context());
  e.f.drain();
  const auto row = e.f.row(ENGAGEMENT);
  // The stored message names the number of attempts made, and the count stays at the cap.
  EXPECT_EQ(row.cull_outcome, CullOutcome::failed("auto-recovery exhausted after 3 attempts"));
  EXPECT_EQ(row.recovery_attempts, MAX_RECOVERY_ATTEMPTS);
  // No progress events were sent, so no cull ran. The one finish event carries the failed outcome.
  EXPECT_EQ(e.event_names(), std::vector<std::string>{"cull-finished"});
}

}  // namespace
}  // namespace lumivar::imaging::finalize
