/*
 * Serves a loopback HTTP endpoint whose catch-all GET handler counts requests, keeps only the
 * latest path and headers, and replies with whatever answer() last set. The constructor starts the
 * server before pointing the session-window fetch at base(), and the destructor clears that
 * override.
 */
#include "imaging/bucketing/fake_platform.h"
#include "imaging/ingest/session_windows.h"

namespace lumivar::testing {

FakePlatform::FakePlatform() {
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // Handler calls arrive on server threads, so every shared field is touched only under mutex_.
    std::lock_guard lock(mutex_);
    ++requests_;
    path_ = req.path;
    headers_ = req.headers;
    res.status = status_;
    res.set_content(body_, "application/json");
  });
  server_.start();
  imaging::ingest::set_platform_api_base_for_testing(base());
}

FakePlatform::~FakePlatform() { imaging::ingest::set_platform_api_base_for_testing(std::nullopt); }

std::string FakePlatform::base() const { return server_.base_url() + "/"; }

void FakePlatform::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

int FakePlatform::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakePlatform::path() {
  std::lock_guard lock(mutex_);
  return path_;
}

std::vector<std::string> FakePlatform::header_values(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto [begin, end] = headers_.equal_range(name);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

}  // namespace lumivar::testing
