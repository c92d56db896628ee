#include "support/small_volume.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_environment.h"

extern char** environ;

namespace lumivar::testing {
namespace {

// Tell the child which test it runs for, and where its volume is.
constexpr std::string_view TEST_VARIABLE = "LUMIVAR_TEST_SMALL_VOLUME_TEST";
constexpr std::string_view PATH_VARIABLE = "LUMIVAR_TEST_SMALL_VOLUME_PATH";

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}.{}", info->test_suite_name(), info->name());
}

// The step at which the forked child failed before it ran the test program, with its errno; sent
// to the parent through a pipe that the exec closes.
enum class Step : int { Unshare, UserMapping, MakePrivate, Mount, Exec };

struct ChildFailure {
  Step step;
  int error;
};

std::string_view step_text(Step step) {
  switch (step) {
    case Step::Unshare:
      return "unshare";
    case Step::UserMapping:
      return "user id mapping";
    case Step::MakePrivate:
      return "making the mounts private";
    case Step::Mount:
      return "mounting a tmpfs";
    case Step::Exec:
      return "exec";
  }
  return "?";
}

// Everything the forked child needs, prepared before the fork: after it, the child of a process
// that runs threads may only make system calls.
struct ChildPlan {
  std::string program;
  std::string mount_point;
  std::string mount_options;
  std::string uid_map;
  std::string gid_map;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> arg_pointers;
  std::vector<char*> env_pointers;
};

bool write_whole(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

[[noreturn]] void child_failed(int report_fd, Step step) {
  const ChildFailure failure{step, errno};
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// In the forked child: a new mount namespace (inside a new user namespace when this user may not
// make one alone), the tmpfs, then the test program.
[[noreturn]] void run_child(const ChildPlan& plan, int report_fd) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      child_failed(report_fd, Step::Unshare);
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", plan.uid_map) ||
        !write_whole("/proc/self/gid_map", plan.gid_map)) {
      child_failed(report_fd, Step::UserMapping);
    }
  }
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    child_failed(report_fd, Step::MakePrivate);
  if (::mount("tmpfs", plan.mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              plan.mount_options.c_str()) != 0)
    child_failed(report_fd, Step::Mount);
  ::execve(plan.program.c_str(), plan.arg_pointers.data(), plan.env_pointers.data());
  child_failed(report_fd, Step::Exec);
}

ChildPlan plan_child(const std::filesystem::path& mount_point, uint64_t size_bytes) {
  ChildPlan plan;
  std::error_code ec;
  plan.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  plan.mount_point = mount_point.string();
  plan.mount_options = fmt::format("size={},mode=0755", size_bytes);
  plan.uid_map = fmt::format("{0} {0} 1\n", ::getuid());
  plan.gid_map = fmt::format("{0} {0} 1\n", ::getgid());
  const std::string test = current_test_name();
  plan.args = {plan.program, "--gtest_filter=" + test};
  // Sharding and report files of the outer run are not the child's.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GTEST_") || entry.starts_with(TEST_VARIABLE) ||
        entry.starts_with(PATH_VARIABLE))
      continue;
    plan.env.emplace_back(entry);
  }
  plan.env.push_back(fmt::format("{}={}", TEST_VARIABLE, test));
  plan.env.push_back(fmt::format("{}={}", PATH_VARIABLE, plan.mount_point));
  return plan;
}

// The argument and environment vectors of execve, pointing into `plan`.
void point_at_texts(ChildPlan& plan) {
  for (auto& a : plan.args) plan.arg_pointers.push_back(a.data());
  plan.arg_pointers.push_back(nullptr);
  for (auto& e : plan.env) plan.env_pointers.push_back(e.data());
  plan.env_pointers.push_back(nullptr);
}

}  // namespace

SmallVolume small_volume_for_test(uint64_t size_bytes) {
  SmallVolume volume;
  const char* test = std::getenv(std::string(TEST_VARIABLE).c_str());
  const char* path = std::getenv(std::string(PATH_VARIABLE).c_str());
  if (test != nullptr && path != nullptr && current_test_name() == test) {
    volume.path = std::filesystem::path(path);
    return volume;
  }

  const TempDir mount_point;
  ChildPlan plan = plan_child(mount_point.path(), size_bytes);
  point_at_texts(plan);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return volume;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    run_child(plan, report[1]);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return volume;
  }
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    const std::string why =
        fmt::format("{}: {}", step_text(failure.step), std::strerror(failure.error));
    if (failure.step == Step::Exec) {
      ADD_FAILURE() << "cannot run the test program again: " << why;
    } else {
      volume.unavailable =
          "no private mount namespace with a small tmpfs can be made here (" + why + ")";
    }
    return volume;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its child process on the small volume (output above); wait status "
      << status;
  return volume;
}

}  // namespace lumivar::testing
