// One engagement's whole day through the command driver, as the photographer lives it: a card
// whose shots fall into three students' session windows (served by a loopback platform) is
// ingested, culled with the stand-in models, reviewed and committed; the rejects go to the trash,
// the keepers to the editor's outbox, their edits come back through the inbox, and the edited
// photos are uploaded to a local S3 store (s3rver). The driver is killed (SIGKILL) in the middle
// of the ingest, of the cull and of an edit's placement; the rerun, the start-up recovery sweep
// and the inbox watcher's restart finish the work. The manifest and the files are checked after
// every step.
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "../imaging/publish/s3rver_process.h"
#include "cache/manifest/manifest.h"
#include "file_hash/file_hash.h"
#include "support/fake_http_server.h"
#include "support/run_program.h"
#include "support/stand_in_models.h"
#include "support/test_environment.h"
#include "support/test_jpeg.h"

namespace lumivar::testing {
namespace {

namespace fs = std::filesystem;
using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using cache::manifest::EngagementStateKind;
using cache::manifest::PhotoRow;
using cache::manifest::PhotoStatus;
using nlohmann::json;

constexpr const char* kEngagement = "eng-day";
constexpr const char* kCamera = "CAM-7";
constexpr const char* kBucket = "gallery";
// How long a step may take to show its next event; only a fault makes a step wait this long.
constexpr std::chrono::seconds kEventWait{60};

// The platform's session windows: ten minutes per student on one calibrated body whose clock is
// 30 seconds slow, so a shot stamped 09:09:45 was taken at 09:10:15, in stu-b's window.
constexpr const char* kWindows = R"({"data":[
  {"studentId":"stu-a","windowStart":"2026-05-04T09:00:00Z","windowEnd":"2026-05-04T09:10:00Z",
   "cameraSerial":"CAM-7","cameraOffsetSeconds":30,"cameraOffsetId":"body-1"},
  {"studentId":"stu-b","windowStart":"2026-05-04T09:10:00Z","windowEnd":"2026-05-04T09:20:00Z",
   "cameraSerial":"CAM-7","cameraOffsetSeconds":30,"cameraOffsetId":"body-1"},
  {"studentId":"stu-c","windowStart":"2026-05-04T09:20:00Z","windowEnd":"2026-05-04T09:30:00Z",
   "cameraSerial":"CAM-7","cameraOffsetSeconds":30,"cameraOffsetId":"body-1"}]})";

// With the stand-in models every shot with both eyes open scores the same (0.87) and a closed
// left eye is rejected; ten keepers per student keep every open-eyed shot, and a burst keeps one.
constexpr const char* kProfile = R"(
[profile]
name = "shoot-day"

[weights]
sharpness_eye_region = 1.0
eyes_open = 1.0
smile_genuine = 1.0
gaze_at_camera = 1.0
head_pose_extreme_penalty = 0.5
mouth_open_penalty = 0.5

[classifier]
studio_rule_set = "studio_portrait"
default_rule_set = "candid"
studio_min_median_gaze = 0.6
studio_max_mean_head_pose = 0.3

[[rule_sets]]
name = "studio_portrait"
[[rule_sets.hard_rejects]]
kind = "any_eye_closed"
threshold = 0.5

[[rule_sets]]
name = "candid"
[[rule_sets.hard_rejects]]
kind = "any_eye_closed"
threshold = 0.5

[pick_policy]
target_per_bucket = 10
floor_per_bucket = 1
excellent_threshold = 0.8
acceptable_threshold = 0.6

[coverage]
eyes_open = 0.5
smile = 0.5
gaze = 0.5
pose = 0.5
mouth_open = 0.5

[vlm]
enabled = false
prompt_template = ""
top_candidates_to_rank = 0
)";

enum class Verdict : uint8_t { Kept, Rejected, Burst };

// One file of the card and what the day should make of it.
struct Shot {
  std::string file;        // DCIM/<file>
  int camera_seconds = 0;  // capture time on the camera's clock, seconds after 09:00
  uint32_t pattern = 0;    // seeds the backdrop, so that no two scenes look alike
  bool eyes_open = true;   // a blue backdrop round the face: the stand-in sees open eyes
  bool face = true;
  int face_x = 160;
  std::optional<std::string> student;  // the bucket it belongs in
  Verdict verdict = Verdict::Kept;
};

// 60 shots: per student four keepers a minute apart and fourteen blinks, a five-shot burst of
// stu-a within two seconds, and a shot of the empty backdrop before the first window.
std::vector<Shot> plan_card() {
  std::vector<Shot> shots;
  const auto add = [&](Shot shot) {
    shot.file = fmt::format("IMG_{:04}.JPG", shots.size() + 1);
    shots.push_back(std::move(shot));
  };
  const std::array<std::string, 3> students = {"stu-a", "stu-b", "stu-c"};
  for (int s = 0; s < 3; ++s) {
    const int start = 600 * s;
    for (int k = 0; k < 4; ++k) {
      // stu-b's first keeper is stamped before its window opens; the clock offset moves it in.
      const int at = (s == 1 && k == 0) ? start - 15 : start + 60 * (k + 1);
      add({.camera_seconds = at,
           .pattern = static_cast<uint32_t>(100 * s + k),
           .student = students[s]});
    }
    for (int k = 0; k < 14; ++k) {
      add({.camera_seconds = start + 300 + 10 * k,
           .pattern = static_cast<uint32_t>(100 * s + 20 + k),
           .eyes_open = false,
           .student = students[s],
           .verdict = Verdict::Rejected});
    }
  }
  for (int k = 0; k < 5; ++k) {
    add({.camera_seconds = 480 + k / 2,
         .pattern = 500,
         .face_x = 152 + 4 * k,
         .student = "stu-a",
         .verdict = Verdict::Burst});
  }
  add({.camera_seconds = -1200, .pattern = 900, .face = false, .verdict = Verdict::Rejected});
  return shots;
}

// A 320 x 240 scene for the stand-in models: a 9 x 8 grid of seeded green levels (the burst hash
// sees it), a plain 96 x 96 square round the face, blue where the eyes are open, and the face as a
// white 4 x 4 block at (face_x, 120), which the stand-in detector finds.
std::vector<uint8_t> paint_shot(const Shot& shot) {
  constexpr int W = 320, H = 240;
  std::mt19937 seeded(shot.pattern);
  std::uniform_int_distribution<int> level(0, 199);
  std::array<uint8_t, 72> cells{};
  for (auto& cell : cells) cell = static_cast<uint8_t>(level(seeded));
  std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * W + x) * 3];
      const bool plain = std::abs(x - 160) < 48 && std::abs(y - 120) < 48;
      const bool face = shot.face && x >= shot.face_x && x < shot.face_x + 4 && y >= 120 && y < 124;
      p[0] = face ? 255 : 0;
      p[1] = face ? 255 : plain ? 0 : cells[(y * 8 / H) * 9 + x * 9 / W];
      p[2] = face ? 255 : shot.eyes_open ? 220 : 0;
    }
  }
  return rgb;
}

std::string exif_time(int seconds_after_nine) {
  const int t = 9 * 3600 + seconds_after_nine;
  return fmt::format("2026:05:04 {:02}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
}

// An edited photo as the editor writes it: a seeded gradient of `width` x `height`.
std::string edited_jpeg(const fs::path& scratch, uint32_t seed, int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<uint8_t>((i / 3 % width) + seed * 37 + i % 3 * 60);
  const fs::path file = scratch / fmt::format("edit-{}.jpg", seed);
  write_rgb_jpeg(file, width, height, rgb, 90);
  return read_file(file);
}

std::string sha256_of(const fs::path& path) {
  return file_hash::sha256_file(path).value_or("unreadable");
}

// Kills a program that did not show what was awaited; what it wrote on stderr, for the failure.
std::string kill_for_report(RunningProgram& program) {
  program.kill();
  return program.wait().err;
}

std::vector<json> events_named(const std::string& err, const std::string& name) {
  std::vector<json> events;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == name)
      events.push_back(event["payload"]);
  }
  return events;
}

// Holds the manifest's write lock until destroyed, as a second writer would: the program's next
// write waits (up to its busy timeout) meanwhile.
class ManifestWriteLock {
 public:
  explicit ManifestWriteLock(const fs::path& manifest) {
    EXPECT_EQ(sqlite3_open_v2(manifest.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~ManifestWriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  ManifestWriteLock(const ManifestWriteLock&) = delete;
  ManifestWriteLock& operator=(const ManifestWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// Notices files renamed into a folder, which is how a copy is put in place.
class RenamesIntoFolder {
 public:
  explicit RenamesIntoFolder(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0) << dir;
  }
  ~RenamesIntoFolder() { close(fd_); }
  RenamesIntoFolder(const RenamesIntoFolder&) = delete;
  RenamesIntoFolder& operator=(const RenamesIntoFolder&) = delete;

  // True once `name` has been renamed into the folder, false when `timeout` passes first.
  bool wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
        return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

// The app data folder of the day, the card, the loopback platform and the driver's invocations.
class ShootDay {
 public:
  ShootDay() {
    platform_.server().Get(
        fmt::format("/api/photographer/engagements/{}/mobile-session-windows", kEngagement),
        [this](const httplib::Request&, httplib::Response& res) {
          ++window_requests_;
          res.set_content(kWindows, "application/json");
        });
    platform_.start();
    write_file(app_ / "shoot-day.toml", kProfile);
    const auto models = stand_in_models_dir();
    env_ = {"CENTERFACE_MODEL_PATH=" + (models / "centerface.onnx").string(),
            "FACE_LANDMARKER_MODEL_PATH=" + (models / "face_landmark_with_attention.onnx").string(),
            "EYE_STATE_MODEL_PATH=" + (models / "open_closed_eye.onnx").string(),
            "EXPRESSION_MODEL_PATH=" + (models / "expression.onnx").string(),
            "SCORING_PROFILE_PATH=" + (app_ / "shoot-day.toml").string()};
    fs::create_directories(staging_root());
  }

  fs::path app() const { return app_.path(); }
  fs::path card() const { return app_ / "card"; }
  fs::path staging_root() const { return app_ / "staging"; }
  fs::path staged(const Shot& shot) const { return staging_root() / kEngagement / shot.file; }
  fs::path outbox() const { return app_ / "edit-bridge/outbox"; }
  fs::path inbox() const { return app_ / "edit-bridge/inbox"; }
  fs::path edited_dir() const { return app_ / "edited" / kEngagement; }
  fs::path manifest_path() const { return app_ / "sessions" / kEngagement / "manifest.sqlite"; }
  int window_requests() const { return window_requests_.load(); }
  std::string platform_base() const { return platform_.base_url(); }

  // The driver's argument vector: `options`, then the command and its arguments.
  std::vector<std::string> argv(const std::vector<std::string>& options,
                                const std::string& command = "",
                                const json& args = json::object()) const {
    std::vector<std::string> argv = {lumivar_invoke_path().string(), "--app-data", app().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!command.empty()) argv.insert(argv.end(), {command, args.dump()});
    return argv;
  }
  ProgramResult run(const std::vector<std::string>& argv) const { return run_program(argv, env_); }
  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& argv) const {
    return std::make_unique<RunningProgram>(argv, env_);
  }
  // Runs one command that must resolve; its answer.
  json ok(const std::string& command, const json& args,
          const std::vector<std::string>& options = {}) const {
    const ProgramResult result = run(argv(options, command, args));
    EXPECT_EQ(result.exit_code, 0) << command << ": " << result.out << result.err;
    const json answer = json::parse(result.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << command << ": " << result.out;
    return answer;
  }
  json ingest_args() const {
    return {{"engagementId", kEngagement},
            {"sourcePath", card().string()},
            {"stagingRoot", staging_root().string()},
            {"authToken", "day-token"}};
  }

  // The engagement's rows by card file name.
  std::map<std::string, PhotoRow> rows() const {
    auto manifest = cache::manifest::Manifest::open_read_only(manifest_path());
    EXPECT_TRUE(manifest) << manifest.error().message();
    std::map<std::string, PhotoRow> by_file;
    if (!manifest) return by_file;
    auto rows = manifest->list_by_engagement(kEngagement);
    EXPECT_TRUE(rows) << rows.error().message();
    for (auto& row : rows.value_or(std::vector<PhotoRow>{})) {
      by_file.emplace(fs::path(row.staging_path).filename().string(), std::move(row));
    }
    return by_file;
  }
  cache::manifest::EngagementStateRow state() const {
    auto manifest = cache::manifest::Manifest::open_read_only(manifest_path());
    EXPECT_TRUE(manifest) << manifest.error().message();
    if (!manifest) return {};
    auto row = manifest->get_engagement_state(kEngagement);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : cache::manifest::EngagementStateRow{};
  }

 private:
  TempDir app_;
  std::atomic<int> window_requests_{0};  // counted by the platform's handler thread
  FakeHttpServer platform_;
  std::vector<std::string> env_;
};

TEST(ShootDay, FromCardToGalleryThroughKillsInTheIngestTheCullAndAnEditsPlacement) {
  ShootDay day;
  const std::vector<Shot> shots = plan_card();
  ASSERT_EQ(shots.size(), 60U);
  std::map<std::string, std::string> card_bytes;
  for (const Shot& shot : shots) {
    const fs::path file = day.card() / "DCIM" / shot.file;
    write_camera_jpeg(file, 320, 240, paint_shot(shot), exif_time(shot.camera_seconds), kCamera);
    card_bytes[shot.file] = read_file(file);
  }
  const json engagement = {{"engagementId", kEngagement}};
  const std::vector<std::string> platform = {"--platform-api-base", day.platform_base()};

  // ---- Ingest: killed once 40 of the 60 files are done; the rerun takes in the rest and buckets
  // every photo by its offset-corrected capture time. ----
  size_t taken_before_kill = 0;
  {
    const auto ingest = day.start(day.argv(platform, "ingest_from_sd_card", day.ingest_args()));
    ASSERT_TRUE(ingest->read_stderr_until(R"("current":40,)", kEventWait))
        << kill_for_report(*ingest);
    ingest->kill();
    EXPECT_EQ(ingest->wait().exit_code, -1);
    const auto rows = day.rows();
    taken_before_kill = rows.size();
    ASSERT_GT(taken_before_kill, 0U);
    ASSERT_LT(taken_before_kill, shots.size()) << "the kill came after the last photo";
    for (const auto& [file, row] : rows) {
      EXPECT_EQ(read_file(row.staging_path), card_bytes[file]) << file;
      EXPECT_FALSE(row.bucket_confidence.has_value()) << file << ": bucketed before the kill";
    }
  }
  const json ingested = day.ok("ingest_from_sd_card", day.ingest_args(), platform);
  EXPECT_EQ(ingested["indexed"], shots.size() - taken_before_kill) << ingested;
  EXPECT_EQ(ingested["skippedDuplicates"], taken_before_kill) << ingested;
  EXPECT_EQ(ingested["failed"], 0) << ingested;
  EXPECT_EQ(day.window_requests(), 2);
  {
    const auto rows = day.rows();
    ASSERT_EQ(rows.size(), shots.size());
    for (const Shot& shot : shots) {
      SCOPED_TRACE(shot.file);
      const PhotoRow& row = rows.at(shot.file);
      EXPECT_EQ(read_file(row.staging_path), card_bytes[shot.file]);
      EXPECT_EQ(row.camera_serial, kCamera);
      EXPECT_EQ(row.bucket_student_id, shot.student);
      EXPECT_EQ(row.bucket_confidence,
                shot.student ? BucketConfidence::High : BucketConfidence::Unassigned);
    }
    // The killed run's partial copies are gone: the staging folder holds the card's files alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(day.staging_root() / kEngagement),
                            fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(shots.size()));
  }

  // ---- Cull: killed after its first student; the start-up sweep resumes it. ----
  {
    const auto cull = day.start(
        day.argv({"--hold-after-event", "cull-progress"}, "finalize_engagement", engagement));
    ASSERT_TRUE(cull->read_stderr_until(R"({"event":"cull-progress")", kEventWait))
        << kill_for_report(*cull);
    cull->kill();
    EXPECT_EQ(cull->wait().exit_code, -1);
    const auto state = day.state();
    EXPECT_EQ(state.state, EngagementStateKind::Finalizing);
    EXPECT_FALSE(state.cull_outcome.has_value());
    std::map<std::string, std::set<bool>> decided_by_student;
    for (const auto& [file, row] : day.rows()) {
      if (row.bucket_student_id) {
        decided_by_student[*row.bucket_student_id].insert(row.cull_decision !=
                                                          CullDecision::Pending);
      }
    }
    const std::map<std::string, std::set<bool>> one_bucket_written = {
        {"stu-a", {true}}, {"stu-b", {false}}, {"stu-c", {false}}};
    EXPECT_EQ(decided_by_student, one_bucket_written);
  }
  {
    const ProgramResult swept = day.run(day.argv({"--recovery-sweep"}));
    EXPECT_EQ(swept.exit_code, 0) << swept.err;
    const auto finished = events_named(swept.err, "cull-finished");
    ASSERT_EQ(finished.size(), 1U) << swept.err;
    EXPECT_EQ(finished[0]["outcome"]["kind"], "succeeded") << finished[0];
    const auto state = day.state();
    ASSERT_TRUE(state.cull_outcome.has_value());
    EXPECT_EQ(state.recovery_attempts, 1);
  }
  const auto rows_after_cull = day.rows();
  std::set<std::optional<int64_t>> burst_indexes;
  size_t burst_keepers = 0;
  std::vector<std::string> keeper_ids;  // in card order
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.file);
    const PhotoRow& row = rows_after_cull.at(shot.file);
    switch (shot.verdict) {
      case Verdict::Kept:
        EXPECT_EQ(row.cull_decision, CullDecision::Kept);
        EXPECT_EQ(row.xmp_rating, 5);
        EXPECT_FALSE(row.burst_index.has_value());
        break;
      case Verdict::Rejected:
        EXPECT_EQ(row.cull_decision, CullDecision::Rejected);
        EXPECT_EQ(row.xmp_rating, -1);
        break;
      case Verdict::Burst:
        // One keeper; the other frames of the burst wait for the photographer.
        EXPECT_TRUE(row.cull_decision == CullDecision::Kept ||
                    row.cull_decision == CullDecision::Undecided);
        burst_keepers += row.cull_decision == CullDecision::Kept;
        burst_indexes.insert(row.burst_index);
        break;
    }
    if (row.cull_decision == CullDecision::Kept) keeper_ids.push_back(row.id);
  }
  EXPECT_EQ(burst_keepers, 1U);
  ASSERT_EQ(burst_indexes.size(), 1U);
  EXPECT_TRUE(burst_indexes.begin()->has_value());
  ASSERT_EQ(keeper_ids.size(), 13U);

  // ---- Review and commit. ----
  EXPECT_EQ(day.ok("get_engagement_cull_outcome", engagement),
            json::parse(R"({"kind":"succeeded","lowCoverageBucketStudentIds":[]})"));
  EXPECT_EQ(day.ok("mark_cull_reviewed", engagement), nullptr);
  EXPECT_EQ(day.ok("commit_finalize_engagement", engagement), nullptr);
  EXPECT_EQ(day.state().state, EngagementStateKind::Finalized);
  EXPECT_TRUE(day.state().cull_reviewed_at.has_value());

  // ---- Cleanup: the rejected photos leave the manifest and go to the trash. ----
  {
    json args = engagement;
    args["policy"] = "keepOriginals";
    const json report = day.ok("delete_rejected_photos", args);
    EXPECT_EQ(report["deletedCount"], 43) << report;
    EXPECT_EQ(report["trashFailedCount"], 0) << report;
    const auto rows = day.rows();
    EXPECT_EQ(rows.size(), 17U);
    const fs::path trash = test_home() / ".local/share/Trash/files";
    for (const Shot& shot : shots) {
      SCOPED_TRACE(shot.file);
      const bool rejected = shot.verdict == Verdict::Rejected;
      EXPECT_EQ(rows.contains(shot.file), !rejected);
      EXPECT_EQ(fs::exists(day.staged(shot)), !rejected);
      if (rejected) {
        EXPECT_EQ(read_file(trash / shot.file), card_bytes[shot.file]);
      }
    }
  }

  // ---- Send the keepers to the editor's outbox, each under its export name. ----
  std::map<std::string, std::string> stems;  // photo id -> export stem
  {
    EXPECT_EQ(day.ok("sync_edit_bridge_config",
                     {{"outboxRoot", day.outbox().string()},
                      {"inboxRoot", day.inbox().string()},
                      {"engagements", {{{"id", kEngagement}, {"name", "Spring day"}}}}}),
              nullptr);
    json names = json::object();
    for (const auto& [file, row] : day.rows()) {
      if (row.cull_decision == CullDecision::Kept)
        names[row.id] = stems[row.id] = "DAY_" + fs::path(file).stem().string();
    }
    EXPECT_EQ(day.ok("edit_bridge_send_session", {{"engagementId", kEngagement},
                                                  {"editorOutboxRoot", day.outbox().string()},
                                                  {"exportNames", names}}),
              13);
    const fs::path outbox = day.outbox() / kEngagement;
    EXPECT_EQ(std::distance(fs::directory_iterator(outbox), fs::directory_iterator()), 26);
    for (const auto& [file, row] : day.rows()) {
      SCOPED_TRACE(file);
      if (row.cull_decision != CullDecision::Kept) {
        EXPECT_EQ(row.status, PhotoStatus::Ingested);
        continue;
      }
      EXPECT_EQ(row.status, PhotoStatus::ExportedForEditor);
      EXPECT_EQ(row.export_filename, stems[row.id]);
      EXPECT_EQ(read_file(outbox / (stems[row.id] + ".JPG")), card_bytes[file]);
      EXPECT_NE(read_file(outbox / (stems[row.id] + ".xmp")).find("<xmp:Rating>5</xmp:Rating>"),
                std::string::npos);
    }
  }

  // ---- Edits come back through the inbox; the driver is killed while it puts a second edit of
  // one photo in place: the copy is made, its manifest write waits behind another writer. ----
  TempDir scratch;
  std::map<std::string, std::string> edits;  // photo id -> the edit's bytes
  const fs::path inbox = day.inbox() / kEngagement;
  for (size_t i = 0; i < keeper_ids.size(); ++i) {
    edits[keeper_ids[i]] = edited_jpeg(scratch.path(), static_cast<uint32_t>(i + 1), 320, 240);
    write_file(inbox / (stems[keeper_ids[i]] + ".jpg"), edits[keeper_ids[i]]);
  }
  const std::string reedited = keeper_ids[4];  // stu-b's first keeper
  const std::string second_edit = edited_jpeg(scratch.path(), 99, 240, 320);
  const auto watcher_args = json{{"editorInboxRoot", day.inbox().string()}};
  const auto edited_rows = [&] {
    std::map<std::string, PhotoRow> by_id;
    for (auto& [file, row] : day.rows()) {
      if (row.cull_decision == CullDecision::Kept) by_id.emplace(row.id, std::move(row));
    }
    return by_id;
  };
  // The row shows the edit: recorded as the photo's edited copy, with variants rendered from it
  // (each named by the content hash of the edit it shows).
  const auto shows_edit = [&](const PhotoRow& row, const std::string& bytes) {
    write_file(scratch / "probe.jpg", bytes);
    const std::string sha = sha256_of(scratch / "probe.jpg");
    return row.status == PhotoStatus::Edited &&
           row.edited_jpeg_path == (day.edited_dir() / (row.id + ".jpg")).string() &&
           row.edited_thumbnail_path && row.edited_preview_path &&
           fs::path(*row.edited_thumbnail_path).stem() == sha &&
           fs::path(*row.edited_preview_path).stem() == sha &&
           fs::exists(*row.edited_thumbnail_path) && fs::exists(*row.edited_preview_path);
  };
  std::map<std::string, PhotoRow> before_restart;
  {
    const auto watcher =
        day.start(day.argv({"--keep-running"}, "edit_bridge_start_inbox_watcher", watcher_args));
    for (size_t i = 0; i < keeper_ids.size(); ++i) {
      ASSERT_TRUE(watcher->read_stderr_until(R"("kind":"reattached")", kEventWait))
          << i << kill_for_report(*watcher);
    }
    for (const auto& [id, row] : edited_rows()) {
      EXPECT_TRUE(shows_edit(row, edits[id])) << id;
      EXPECT_EQ(read_file(day.edited_dir() / (id + ".jpg")), edits[id]) << id;
    }

    RenamesIntoFolder renames(day.edited_dir());
    const ManifestWriteLock other_writer(day.manifest_path());
    write_file(inbox / (stems[reedited] + ".jpg"), second_edit);
    ASSERT_TRUE(watcher->read_stderr_until(
        fmt::format(R"("kind":"processing","photoId":"{}")", reedited), kEventWait))
        << kill_for_report(*watcher);
    ASSERT_TRUE(renames.wait_for(reedited + ".jpg", kEventWait));
    watcher->kill();
    EXPECT_EQ(watcher->wait().exit_code, -1);
    // Killed between the copy and its record: the manifest still shows the first edit.
    before_restart = edited_rows();
    EXPECT_EQ(read_file(day.edited_dir() / (reedited + ".jpg")), second_edit);
    EXPECT_TRUE(shows_edit(before_restart.at(reedited), edits[reedited]));
  }
  // The restarted watcher applies the edit the killed run put in place and leaves the others be.
  {
    const auto watcher =
        day.start(day.argv({"--keep-running"}, "edit_bridge_start_inbox_watcher", watcher_args));
    EXPECT_TRUE(watcher->read_stderr_until(
        fmt::format(R"("kind":"reattached","photoId":"{}")", reedited), kEventWait))
        << "the second edit of " << reedited << " was not applied after the restart";
    watcher->kill();
    watcher->wait();
    edits[reedited] = second_edit;
    for (const auto& [id, row] : edited_rows()) {
      EXPECT_TRUE(shows_edit(row, edits[id])) << id;
      EXPECT_EQ(read_file(day.edited_dir() / (id + ".jpg")), edits[id]) << id;
      if (id != reedited) {
        EXPECT_EQ(row, before_restart.at(id)) << id;
      }
    }
  }

  // ---- Upload the edited keepers to the object store. ----
  {
    TempDir store_dir;
    S3rverProcess store(store_dir.path(), kBucket);
    const json eligible = day.ok("get_eligible_publish_photos", engagement);
    ASSERT_EQ(eligible.size(), 13U) << eligible;
    std::vector<std::pair<std::string, std::string>> keys;
    for (const json& photo : eligible) {
      const std::string id = photo["photoId"];
      EXPECT_EQ(photo["sourcePath"], (day.edited_dir() / (id + ".jpg")).string());
      keys.emplace_back(fmt::format("{}/{}.jpg", kEngagement, id),
                        photo["contentMd5"].get<std::string>());
    }
    const auto urls = presign_put_urls(store.endpoint(), kBucket, keys);
    json uploads = json::array();
    for (size_t i = 0; i < eligible.size(); ++i) {
      uploads.push_back({{"photoId", eligible[i]["photoId"]},
                         {"presignedUrl", urls[i]},
                         {"contentMd5", keys[i].second}});
    }
    EXPECT_EQ(day.ok("mark_publish_started", {{"engagementId", kEngagement}, {"manual", false}}),
              nullptr);
    EXPECT_EQ(
        day.ok("publish_gallery_uploads", {{"engagementId", kEngagement}, {"uploads", uploads}},
               {"--loopback-object-storage"}),
        json::parse(R"({"succeeded":13,"failed":0,"failedIds":[]})"));
    EXPECT_EQ(day.ok("clear_publish_state", engagement), nullptr);
    EXPECT_FALSE(day.state().publish_state.has_value());

    httplib::Client client("127.0.0.1", store.port());
    for (const auto& [id, row] : edited_rows()) {
      SCOPED_TRACE(id);
      const auto object = client.Get(fmt::format("/{}/{}/{}.jpg", kBucket, kEngagement, id));
      ASSERT_TRUE(object);
      EXPECT_EQ(object->status, 200);
      EXPECT_EQ(object->body, edits[id]);
      EXPECT_EQ(row.status, PhotoStatus::Uploaded);
      EXPECT_EQ(row.published_source_sha256, sha256_of(*row.edited_jpeg_path));
      EXPECT_TRUE(row.uploaded_at.has_value());
    }
  }
}

}  // namespace
}  // namespace lumivar::testing
