// A stand-in for the platform's API on 127.0.0.1: answers every GET with a fixed status and
// body and records what it was sent. While it lives, the session-window fetch is pointed at it
// through the library's test seam.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace lumivar::testing {

// Thread-safe.
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string base() const;
  // The status and body of every later answer.
  void answer(int status, std::string body);
  int requests();
  std::string path();
  // Every value sent under `name` (compared ASCII case-insensitively), in order.
  std::vector<std::string> header_values(const std::string& name);

 private:
  FakeHttpServer server_;
  std::mutex mutex_;
  int status_ = 200;          // guarded by mutex_
  std::string body_;          // guarded by mutex_
  int requests_ = 0;          // guarded by mutex_
  std::string path_;          // guarded by mutex_
  httplib::Headers headers_;  // guarded by mutex_
};

}  // namespace lumivar::testing
