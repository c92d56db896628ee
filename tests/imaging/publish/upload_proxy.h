// A proxy of our own in front of the object store for the upload tests. It does with Content-MD5
// what S3 does (the digest of the received body must equal the header, else 400 BadDigest and
// nothing is stored), forwards good uploads to the store, records every request it receives and
// counts how many are in flight at once, and injects faults: an error status, a reset
// connection, a slowly read body, a body corrupted in flight, a redirect elsewhere.
//
// It listens on 127.0.0.1 on a free port and serves one request per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumivar::testing {

// What the proxy does with one request. Value type; copyable.
struct ProxyFault {
  enum class Kind : uint8_t {
    Forward,   // check Content-MD5, then pass on to the store
    Status,    // answer `status` without passing on
    Reset,     // read the request, then reset the connection
    Corrupt,   // flip a byte of the received body, then as Forward (so: 400 BadDigest)
    Redirect,  // answer 302 with Location `location`
    Slow,      // read the body in 64 KiB pieces with `pace` between them, then as Forward
  };
  Kind kind = Kind::Forward;
  int status = 0;
  std::string location;
  std::chrono::milliseconds pace{0};
};

// One request as the proxy received it. Value type; copyable.
struct SeenRequest {
  std::string method;
  std::string target;                          // request target, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point arrived;  // when its head was read
  int answered = 0;  // the status sent back; 0 for a reset connection
};

// Thread-safe.
class UploadProxy {
 public:
  explicit UploadProxy(int store_port);
  ~UploadProxy();
  UploadProxy(const UploadProxy&) = delete;
  UploadProxy& operator=(const UploadProxy&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;

  // Faults for the next requests, in arrival order; requests beyond them are forwarded.
  void push_fault(ProxyFault fault);
  // Applied to every request once the queue is empty (default Forward).
  void set_default_fault(ProxyFault fault);

  // The requests answered so far, in arrival order.
  std::vector<SeenRequest> requests() const;
  // Most requests that were between their head arriving and their answer being sent at once.
  int max_in_flight() const;
  // Waits until `count` request heads have arrived.
  void wait_for_requests(size_t count) const;

 private:
  void accept_loop();
  void serve(int fd);

  const int store_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_cv_;
  std::deque<ProxyFault> faults_;     // guarded by mutex_
  ProxyFault default_fault_;          // guarded by mutex_
  std::vector<SeenRequest> seen_;     // guarded by mutex_
  size_t heads_ = 0;                  // guarded by mutex_
  int in_flight_ = 0;                 // guarded by mutex_
  int max_in_flight_ = 0;             // guarded by mutex_
  std::vector<std::thread> handlers_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
};

// The standard base64 MD5 of `bytes` (the Content-MD5 form).
std::string content_md5_of(std::string_view bytes);

}  // namespace lumivar::testing
