// pick_rewinder on a manifest that another process is writing: it waits for the write lock up to
// the manifest's busy timeout, and after it gives up with the locked error, changing nothing.
#include <chrono>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "cache/manifest/sqlite_internal.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using cache::manifest::CullDecision;
using cache::manifest::EngagementStateKind;
using cache::manifest::Manifest;

constexpr const char* ENGAGEMENT = "eng-1";

// Returns once process `pid` has `file` open, or has ended (it is not reaped here), or 20
// seconds have passed.
void wait_until_open_or_ended(pid_t pid, const fs::path& file) {
  const fs::path target = fs::weakly_canonical(file);
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid)
      return;
    std::error_code ec;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path(), link_ec) == target) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An engagement being finalized after a cull that kept its one photo.
class PickRewinderUnderAWriteLock : public ::testing::Test {
 protected:
  PickRewinderUnderAWriteLock() {
    auto manifest = cache::manifest::create_session_manifest(app_, ENGAGEMENT);
    EXPECT_TRUE(manifest.has_value());
    if (!manifest) return;
    cache::manifest::NewPhoto photo;
    photo.id = "p1";
    photo.engagement_id = ENGAGEMENT;
    photo.capture_time = "2024-05-14T10:00:00Z";
    photo.exif_json = "{}";
    EXPECT_TRUE(manifest->ensure_engagement_state(ENGAGEMENT).has_value());
    EXPECT_TRUE(manifest->insert_photo(photo).has_value());
    EXPECT_TRUE(
        manifest->write_bucket_cull_results({{"p1", 3.0, CullDecision::Kept, 5, std::nullopt}}, {})
            .has_value());
    EXPECT_TRUE(
        manifest->set_engagement_state(ENGAGEMENT, EngagementStateKind::Finalizing, std::nullopt)
            .has_value());
  }

  std::vector<std::string> args() const {
    return {"--app-data-dir", app_.string(), "--engagement-id", ENGAGEMENT};
  }

  // The engagement's state and its photo's verdict.
  std::pair<EngagementStateKind, CullDecision> stored() {
    auto manifest = Manifest::open(manifest_);
    EXPECT_TRUE(manifest.has_value());
    if (!manifest) return {};
    auto state = manifest->get_engagement_state(ENGAGEMENT);
    auto photo = manifest->get_photo("p1");
    EXPECT_TRUE(state && *state && photo && *photo);
    if (!state || !*state || !photo || !*photo) return {};
    return {(*state)->state, (*photo)->cull_decision};
  }

  lumivar::testing::TempDir dir_;
  fs::path app_ = dir_ / "app";
  fs::path manifest_ = app_ / "sessions" / ENGAGEMENT / "manifest.sqlite";
};

TEST_F(PickRewinderUnderAWriteLock, WaitsForAWriterThatFinishesWithinTheBusyTimeout) {
  auto holder = Manifest::open(manifest_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->connection_for_testing().exec("BEGIN IMMEDIATE"));
  std::vector<std::string> argv = args();
  argv.insert(argv.begin(), lumivar::testing::console_tool_path("pick_rewinder").string());
  lumivar::testing::RunningProgram tool(argv);
  wait_until_open_or_ended(tool.pid(), manifest_);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the tool meets the lock meanwhile
  ASSERT_TRUE(holder->connection_for_testing().exec("COMMIT"));

  const auto result = tool.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("\u2713 reset 1 photo(s) for engagement eng-1")) << result.out;
  EXPECT_EQ(stored(), std::make_pair(EngagementStateKind::Collecting, CullDecision::Pending));
}

TEST_F(PickRewinderUnderAWriteLock, GivesUpAfterTheBusyTimeoutAndChangesNothing) {
  auto holder = Manifest::open(manifest_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->connection_for_testing().exec("BEGIN IMMEDIATE"));
  // The lock is held until the tool has ended.
  const auto result = lumivar::testing::run_console_tool("pick_rewinder", args());
  ASSERT_TRUE(holder->connection_for_testing().exec("ROLLBACK"));

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      result.err,
      "pick_rewinder: reset_cull_state_for_engagement failed: SQLite error: database is locked\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(stored(), std::make_pair(EngagementStateKind::Finalizing, CullDecision::Kept));
}

}  // namespace
}  // namespace lumivar::tools
