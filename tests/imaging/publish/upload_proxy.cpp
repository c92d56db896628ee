/*
 * Runs a loopback HTTP proxy for upload tests, one request per connection and one thread per
 * connection. The constructor binds a free port and starts accept_loop, which spawns a serve
 * thread for each connection. serve reads the head, takes the next queued fault (or the default),
 * reads the body, decides the answer, records the request and only then replies. Shared state (the
 * fault queue, recorded requests, head and in-flight counters, handler threads) is guarded by
 * mutex_; arrived_cv_ wakes wait_for_requests whenever a head is counted. The destructor stops
 * accepting first, then joins every handler.
 */
#include "upload_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "http_client/error.h"

namespace lumivar::testing {
namespace {

// Size of the receive buffer, and also the piece size a Slow fault reads between pauses.
constexpr size_t SLOW_PIECE_BYTES = 65'536;
constexpr size_t MAX_HEAD_BYTES = 65'536;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; answer
// ignores the result, since the peer has simply gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void answer(int fd, int status, std::string_view reason, std::string_view body = {},
            std::string_view extra_headers = {}) {
  // extra_headers must end each line with CRLF. Example: answer(fd, 302, "Found", {}, "Location:
  // x\r\n") sends "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\nLocation:
  // x\r\n\r\n".
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, reason,
                           body.size(), extra_headers, body));
}

}  // namespace

std::string content_md5_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  // The buffer holds the base64 length of the digest: an MD5 is 16 bytes, so 4 * ((16 + 2) / 3) =
  // 24 characters including padding.
  std::string text(4 * ((length + 2) / 3), '\0');
  text.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length))));
  return text;
}

UploadProxy::UploadProxy(int store_port) : store_port_(store_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads back the port actually bound.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("proxy cannot listen");
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, so port_ and listen_fd_ are set before any connection is served.
  acceptor_ = std::thread([this] { accept_loop(); });
}

UploadProxy::~UploadProxy() {
  {
    // stopping_ is set under the same lock accept_loop checks, so a connection accepted during
    // shutdown is closed instead of getting a handler.
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> handlers;
  {
    std::scoped_lock lock(mutex_);
    // The handler list is taken out under the lock but joined outside it, because each handler
    // locks mutex_ to record its request; the acceptor has already exited, so the list is
    // complete.
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
}

std::string UploadProxy::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

void UploadProxy::push_fault(ProxyFault fault) {
  std::scoped_lock lock(mutex_);
  faults_.push_back(std::move(fault));
}

void UploadProxy::set_default_fault(ProxyFault fault) {
  std::scoped_lock lock(mutex_);
  default_fault_ = std::move(fault);
}

std::vector<SeenRequest> UploadProxy::requests() const {
  std::scoped_lock lock(mutex_);
  std::vector<SeenRequest> in_arrival_order = seen_;
  // seen_ is appended when requests finish, not when they arrive, so it is sorted by head time;
  // stable_sort keeps completion order for equal times.
  std::stable_sort(in_arrival_order.begin(), in_arrival_order.end(),
                   [](const SeenRequest& a, const SeenRequest& b) { return a.arrived < b.arrived; });
  return in_arrival_order;
}

int UploadProxy::max_in_flight() const {
  std::scoped_lock lock(mutex_);
  return max_in_flight_;
}

void UploadProxy::wait_for_requests(size_t count) const {
  std::unique_lock lock(mutex_);
  // heads_ counts heads read, not requests answered, so this returns while those requests may
  // still be reading their bodies or waiting on the store.
  arrived_cv_.wait(lock, [&] { return heads_ >= count; });
}

void UploadProxy::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Any accept error ends the loop, including the one caused by the destructor's shutdown.
    if (fd < 0) return;
    std::scoped_lock lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void UploadProxy::serve(int fd) {
  // Request head.
  std::string data;
  size_t head_end = std::string::npos;
  char buffer[SLOW_PIECE_BYTES];
  // Bytes after the blank line that arrive in the same read stay in `data`; they are the start of
  // the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < MAX_HEAD_BYTES) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  SeenRequest request;
  request.arrived = std::chrono::steady_clock::now();
  {
    const std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The request line is split at its first and last spaces. Example: "PUT
    // /b/k?X-Amz-Signature=ab HTTP/1.1" gives method "PUT" and target "/b/k?X-Amz-Signature=ab".
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      // Each line runs from after the previous CRLF to the next one, or to the end of the head for
      // the last line.
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? next : next - line_end - 2);
      if (const size_t colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Names are lower-cased so lookups below need not care about case; leading spaces of the
        // value are dropped, and a repeated name keeps its last value.
        request.headers[lower(line.substr(0, colon))] = value;
      }
      line_end = next;
    }
  }
  ProxyFault fault;
  {
    std::scoped_lock lock(mutex_);
    // Queued faults apply to requests in the order their heads are parsed; once the queue is empty
    // every request gets the default.
    if (faults_.empty()) {
      fault = default_fault_;
    } else {
      fault = faults_.front();
      faults_.pop_front();
    }
    ++heads_;
    // in_flight_ rises when the head is counted and falls when the request is recorded, so
    // max_in_flight_ measures how many uploads overlapped.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  // Notifying after the lock is released lets the woken waiters take mutex_ at once.
  arrived_cv_.notify_all();

  // Request body.
  const auto length_header = request.headers.find("content-length");
  // With no Content-Length the body is just whatever followed the head in the first reads.
  const size_t length = length_header == request.headers.end() ? 0 : std::stoul(length_header->second);
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    // A Slow fault sleeps before every piece, so a 200 KiB body with a 100 ms pace takes about
    // four pauses.
    if (fault.kind == ProxyFault::Kind::Slow) std::this_thread::sleep_for(fault.pace);
    const size_t want = std::min(sizeof buffer, length - request.body.size());
    // Only a Slow fault limits each read to the bytes still owed, which keeps its pieces at 64 KiB
    // at most.
    const ssize_t n = ::recv(fd, buffer, fault.kind == ProxyFault::Kind::Slow ? want : sizeof buffer, 0);
    // A body cut short by the client is kept as received; with a Content-MD5 header it then fails
    // the digest check.
    if (n <= 0) break;
    request.body.append(buffer, static_cast<size_t>(n));
  }

  // The answer is decided and the request recorded before anything is sent back, so that a
  // client that has its answer finds the request in requests().
  std::string reply;
  bool reset = false;
  switch (fault.kind) {
    case ProxyFault::Kind::Status:
      // A Status fault answers without contacting the store, although the body has already been
      // read.
      request.answered = fault.status;
      break;
    case ProxyFault::Kind::Reset:
      // answered stays 0 for a reset, as SeenRequest documents.
      reset = true;
      break;
    case ProxyFault::Kind::Redirect:
      request.answered = 302;
      reply = fmt::format("Location: {}\r\n", fault.location);
      break;
    case ProxyFault::Kind::Corrupt:
      // XOR with 0x5A always changes the middle byte. Without a Content-MD5 header the corrupted
      // body is forwarded as it is.
      if (!request.body.empty()) request.body[request.body.size() / 2] ^= 0x5A;
      [[fallthrough]];
    case ProxyFault::Kind::Forward:
    case ProxyFault::Kind::Slow: {
      const auto md5 = request.headers.find("content-md5");
      // The digest check mirrors the store: a mismatch answers 400 and nothing reaches the store.
      if (md5 != request.headers.end() && md5->second != content_md5_of(request.body)) {
        request.answered = 400;
        reply = "BadDigest";
        break;
      }
      httplib::Client store("127.0.0.1", store_port_);
      httplib::Headers headers;
      for (const auto& [name, value] : request.headers) {
        // Content-Length, Content-Type and Connection are left out because httplib sets its own
        // for the body it sends.
        if (name != "content-length" && name != "content-type" && name != "connection") headers.emplace(name, value);
      }
      // The target is forwarded unchanged, query string included, so a presigned signature reaches
      // the store as the client sent it.
      const auto forwarded = store.Put(request.target, headers, request.body, "application/octet-stream");
      // A store that cannot be reached gives 502.
      request.answered = forwarded ? forwarded->status : 502;
      break;
    }
  }
  const int status = request.answered;
  {
    // The upload counts as over before its answer goes out: a client that has its answer may
    // start the next upload at once.
    std::scoped_lock lock(mutex_);
    seen_.push_back(std::move(request));
    --in_flight_;
  }
  if (reset) {
    // Linger on with a zero timeout makes close() abort the connection with a reset instead of a
    // normal close.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  } else if (status == 302) {
    answer(fd, status, "Found", {}, reply);
  } else if (reply == "BadDigest") {
    answer(fd, status, "Bad Request",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>BadDigest</Code><Message>The Content-MD5 you "
           "specified did not match what we received.</Message></Error>");
  } else {
    // Forwarded and Status answers carry no body, just the standard reason phrase for their
    // status.
    answer(fd, status, http_client::status_reason_phrase(status));
  }
  ::close(fd);
}

}  // namespace lumivar::testing
