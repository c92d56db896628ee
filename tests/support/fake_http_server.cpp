/*
 * Network helpers for tests. FakeHttpServer binds a loopback port at construction and serves on
 * its own thread after start(). On destruction it first releases handlers waiting in
 * block_until_released, then stops and joins. RefusingPort holds a socket that is bound but never
 * listening, so connections to its port are refused.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace lumivar::testing {

FakeHttpServer::FakeHttpServer() {
  // One request per connection: a kept-alive connection would hold up stop() for seconds.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  // A failed bind aborts the test binary at once instead of leaving the server on an unusable
  // port.
  if (port_ <= 0) std::abort();
}

FakeHttpServer::~FakeHttpServer() {
  // Releasing first lets a handler waiting in block_until_released return before the server is
  // stopped and joined.
  release_blocked_handlers();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void FakeHttpServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for that state.
  while (!server_.is_running()) std::this_thread::yield();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string FakeHttpServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

void FakeHttpServer::block_until_released() {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wakeups and lets waits begun after the release return at once.
  released_cv_.wait(lock, [this] { return released_; });
}

void FakeHttpServer::release_blocked_handlers() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The address leaves the port at 0, so the system picks a free port, which getsockname reads
  // back. Any failed step aborts.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url(std::string_view path_and_query) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path_and_query);
}

}  // namespace lumivar::testing
