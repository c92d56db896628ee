// A copy ingest killed in the middle of copying, then run again: the partial copies of the dead
// run are removed and never staged, and the second run completes the card.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "../media/media_fixture.h"
#include "file_hash/file_hash.h"
#include "imaging/ingest/staging_folder.h"
#include "json/strict_json.h"
#include "support/run_program.h"
#include "support/test_environment.h"

extern char** environ;

namespace lumivar::imaging::ingest {
namespace {

namespace fs = std::filesystem;

// Photos large enough that copying and flushing one takes far longer than noticing it began.
constexpr int kPhotos = 4;
constexpr uintmax_t kPhotoBytes = 48ull << 20;

std::vector<std::string> partial_copies_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (partial_copy_writer(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

// Starts the command driver on `args` with its output discarded; returns its process id.
pid_t spawn_driver(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits until a partial copy is created in `dir` (true) or the process behind `pidfd` ends first.
bool wait_for_partial_copy(int inotify_fd, int pidfd) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return false;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(inotify_fd, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && partial_copy_writer(event->name)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    } else if (fds[1].revents & POLLIN) {
      return false;
    }
  }
}

TEST(InterruptedCopyIngest, AKilledRunLeavesNoPartialCopiesOnceTheNextRunIsDone) {
  testing::TempDir dir;
  const fs::path app_data = dir / "app";
  const fs::path card = app_data / "card/DCIM/100CANON";
  const fs::path staging_root = app_data / "staging";
  const fs::path staged = staging_root / "eng-k";
  fs::create_directories(staged);
  std::set<std::string> card_hashes;
  for (int i = 0; i < kPhotos; ++i) {
    const fs::path photo = card / fmt::format("IMG_{:04}.JPG", i + 1);
    // A real JPEG followed by zeros that the decoder never reads; sparse on the card.
    testing::write_file(photo, media::fixture::make_jpeg(64 + i, 48));
    fs::resize_file(photo, kPhotoBytes);
    card_hashes.insert(*file_hash::sha256_file(photo));
  }
  const std::string args = json::Json{{"engagementId", "eng-k"},
                                      {"sourcePath", (app_data / "card").string()},
                                      {"stagingRoot", staging_root.string()},
                                      {"authToken", ""}}
                               .dump();

  const int inotify_fd = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_fd, 0);
  ASSERT_GE(inotify_add_watch(inotify_fd, staged.c_str(), IN_CREATE), 0);
  const pid_t pid = spawn_driver({testing::lumivar_invoke_path().string(), "--app-data", app_data.string(),
                                  "ingest_from_sd_card", args});
  ASSERT_GT(pid, 0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  const bool copying = wait_for_partial_copy(inotify_fd, pidfd);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pidfd);
  close(inotify_fd);
  ASSERT_TRUE(copying) << "the first run ended before it began a copy";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(partial_copies_in(staged).empty()) << "the kill came after every copy was done";

  const auto second = testing::invoke_command(app_data, "ingest_from_sd_card", args);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const json::Json summary = json::Json::parse(second.out);
  EXPECT_EQ(summary["failed"], 0) << second.out;
  EXPECT_EQ(summary["indexed"].get<int>() + summary["skippedDuplicates"].get<int>(), kPhotos) << second.out;

  EXPECT_TRUE(partial_copies_in(staged).empty());
  std::set<std::string> staged_hashes;
  for (const auto& e : fs::directory_iterator(staged)) staged_hashes.insert(*file_hash::sha256_file(e.path()));
  EXPECT_EQ(staged_hashes, card_hashes);
}

}  // namespace
}  // namespace lumivar::imaging::ingest
