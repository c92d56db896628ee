/*
 * Starts the s3rver store under node as a child process and learns its port from the store's
 * stdout. It also runs a Python signer script to get presigned PUT URLs. Both go through
 * spawn_with_stdout, which forks, sends the child's stdout to a pipe and returns the pid and the
 * pipe's read end. S3rverProcess keeps that pid for its whole life: the constructor blocks until
 * the port is known or 30 seconds pass, and the destructor sends SIGTERM and reaps the child.
 * presign_put_urls reads the signer's output to EOF, then reaps it, and expects exactly one line
 * per key.
 */
#include "s3rver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace lumivar::testing {
namespace {

namespace fs = std::filesystem;

// How long the store may take to report its port.
constexpr auto STARTUP_LIMIT = std::chrono::seconds(30);

// LUMIVAR_SOURCE_DIR is a compile-time definition, so script paths do not depend on the working
// directory the test runs in.
fs::path source_dir() { return fs::path(LUMIVAR_SOURCE_DIR); }

// Runs `argv` (PATH lookup for argv[0]) with stdout on a pipe; returns (pid, read end).
std::pair<pid_t, int> spawn_with_stdout(const std::vector<std::string>& argv) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 gives the child a stdout copy
  // without that flag, so stdout is the only end it holds.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  // The pointers refer into `argv`'s own strings, which outlive the exec, and the list is built
  // before fork so the child only calls dup2, execvp and _exit.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // When exec fails the child exits with 127 and writes nothing, so the parent reads EOF at once.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed first, so that reading the returned end reaches EOF as soon
  // as the child exits.
  return {pid, out[0]};
}

}  // namespace

S3rverProcess::S3rverProcess(const fs::path& data_dir, std::string bucket) : bucket_(std::move(bucket)) {
  fs::create_directories(data_dir);
  const fs::path script = source_dir() / ".deps/node/node_modules/s3rver/bin/s3rver.js";
  if (!fs::exists(script)) throw std::runtime_error("s3rver missing: run scripts/install-deps.sh");
  // Port 0 lets the store pick a free port, which is why the port has to be read back from its
  // output.
  auto [pid, out] = spawn_with_stdout({"node", script.string(), "-d", data_dir.string(), "-a", "127.0.0.1", "-p",
                                       "0", "--silent", "--configure-bucket", bucket_});
  pid_ = pid;
  // The store prints "S3rver listening on 127.0.0.1:<port>" once it accepts connections.
  const std::string marker = "listening on 127.0.0.1:";
  // Output can arrive in any pieces, so everything read is kept and searched again after each read
  // until the marker and its line end are both present.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    // A 200 ms poll keeps the loop checking the deadline, so a store that prints nothing fails
    // after 30 seconds instead of hanging.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    // EOF or a read error means the store exited or closed stdout; port_ is still 0, so the
    // failure branch below runs.
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
    const size_t at = seen.find(marker);
    const size_t end = at == std::string::npos ? at : seen.find('\n', at);
    if (end != std::string::npos) port_ = std::stoi(seen.substr(at + marker.size(), end - at - marker.size()));
  }
  ::close(out);
  // A throwing constructor means the destructor never runs, so the child has to be killed and
  // reaped here. The error text carries everything the store printed.
  if (port_ == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("s3rver did not start: " + seen);
  }
}

// pid_ is positive after any completed construction; waitpid blocks until the store has exited, so
// its data folder is no longer in use afterwards.
S3rverProcess::~S3rverProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string S3rverProcess::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> presign_put_urls(const std::string& endpoint, const std::string& bucket,
                                          const std::vector<std::pair<std::string, std::string>>& keys_and_md5) {
  // The argument list is endpoint, bucket, then key and Content-MD5 alternating, one pair per
  // entry in input order.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (source_dir() / "tests/imaging/publish/presign_put_urls.py").string(), endpoint,
                                   bucket};
  for (const auto& [key, md5] : keys_and_md5) {
    argv.push_back(key);
    argv.push_back(md5);
  }
  auto [pid, out] = spawn_with_stdout(argv);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The whole output is read before waitpid, so a signer that writes more than the pipe holds
  // cannot block forever; EINTR retries instead of ending the read.
  while ((n = ::read(out, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signer that could not be exec'd exits 127, so it fails here as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("presigning failed");
  std::vector<std::string> urls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) urls.push_back(line);
  // getline drops the final newline without adding an empty line, so N keys must produce exactly N
  // lines.
  if (urls.size() != keys_and_md5.size()) throw std::runtime_error("presigning gave the wrong number of URLs");
  return urls;
}

}  // namespace lumivar::testing
