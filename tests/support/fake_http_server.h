// A small HTTP server on 127.0.0.1 for tests of HTTP clients: it listens on an ephemeral port from
// construction (connections queue until start), runs handlers on its own threads, and stops when
// destroyed. Handlers are registered on server() before start().
//
//   FakeHttpServer fake;
//   fake.server().Get("/windows", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("[]", "application/json");
//   });
//   fake.start();
//   client.send({.url = fake.url("/windows")});
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace lumivar::testing {

// Not thread-safe: const methods may run concurrently; mutation needs external locking (handlers
// run on the server's threads; guard what they share).
class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  // Starts serving; returns once the accept loop runs.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by `path_and_query` ("/a?b=c").
  std::string url(std::string_view path_and_query) const;

  // For handlers that must hang (time-out tests): blocks until release_blocked_handlers() or the
  // server's destruction.
  void block_until_released();
  void release_blocked_handlers();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mutex_
};

// A 127.0.0.1 port that is bound but not listening: connecting to it is refused. The port stays
// reserved while the object lives. Immutable; safe to share.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path_and_query) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lumivar::testing
