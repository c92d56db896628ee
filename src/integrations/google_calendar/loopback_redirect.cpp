#include "integrations/google_calendar/loopback_redirect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "integrations/google_calendar/percent_encoding.h"
#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;
using Clock = std::chrono::steady_clock;

// How often the listener looks for a connection; the deadline is honoured within this.
constexpr std::chrono::milliseconds ACCEPT_POLL_INTERVAL{50};
// Pending connections the kernel queues before the one accept; only the first is served.
constexpr int LISTEN_BACKLOG = 4;
// Most characters of Google's error value quoted in a message.
constexpr size_t MAX_QUOTED_ERROR_CHARS = 64;

GoogleCalendarError os_error(int error_number) {
  return GoogleCalendarError::make(Kind::Message, std::system_category().message(error_number));
}

GoogleCalendarError message_error(std::string text) {
  return GoogleCalendarError::make(Kind::Message, std::move(text));
}

// Closes a descriptor on destruction. Not thread-safe.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// EINTR and ECONNABORTED (a client that gave up before being accepted) are retried at once. On
// EAGAIN, which the non-blocking listener gives when nobody has connected, it sleeps for the
// shorter of the poll interval and the time left: with 120 ms left it sleeps 50, 50, then 20 ms,
// and the next empty try reports OAuthTimeout. The returned descriptor belongs to the caller.
std::expected<int, GoogleCalendarError> accept_one(int listener, Clock::time_point deadline) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return connection;
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(os_error(error));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(GoogleCalendarError::make(Kind::OAuthTimeout));
    std::this_thread::sleep_for(std::min<Clock::duration>(ACCEPT_POLL_INTERVAL, deadline - now));
  }
}

// Bytes up to and including the first line feed, or up to the end of the stream, all within
// `read_timeout` from now.
std::expected<std::string, GoogleCalendarError> read_request_line(
    int connection, std::chrono::milliseconds read_timeout) {
  // One deadline covers the whole line, however many recv calls it takes, so a client that sends a
  // few bytes at a time cannot stretch it.
  const auto deadline = Clock::now() + read_timeout;
  std::string line;
  char buffer[MAX_CALLBACK_REQUEST_LINE_BYTES];
  for (;;) {
    // Rounded up so that a remainder under a millisecond still polls for 1 ms instead of counting
    // as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(os_error(ETIMEDOUT));
    pollfd readable{connection, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (ready == 0) return std::unexpected(os_error(ETIMEDOUT));

    // Asking for no more than the room left keeps the line within MAX_CALLBACK_REQUEST_LINE_BYTES,
    // which is also the size of the buffer.
    const size_t room = MAX_CALLBACK_REQUEST_LINE_BYTES - line.size();
    const ssize_t got = ::recv(connection, buffer, room, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(os_error(errno));
    }
    // The peer closed first, so whatever arrived is returned, possibly nothing; an empty line is
    // later refused as malformed.
    if (got == 0) return line;
    const std::string_view chunk(buffer, static_cast<size_t>(got));
    // Any bytes after the first line feed in this chunk, such as headers, are dropped.
    if (const size_t feed = chunk.find('\n'); feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      return line;
    }
    line.append(chunk);
    // A full 8192 bytes with no line feed is refused, while a line of 8192 bytes that ends in the
    // feed was already returned above.
    if (line.size() >= MAX_CALLBACK_REQUEST_LINE_BYTES) {
      return std::unexpected(message_error(fmt::format(
          "OAuth callback request line exceeds {} bytes", MAX_CALLBACK_REQUEST_LINE_BYTES)));
    }
  }
}

// Content-Length and Connection: close let the browser finish the page without waiting for more
// data; the loop resends the unsent tail after a partial write.
void send_page(int connection) {
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      CALLBACK_PAGE.size(), CALLBACK_PAGE);
  size_t sent = 0;
  while (sent < answer.size()) {
    // MSG_NOSIGNAL: a browser that already closed its end must not raise SIGPIPE.
    const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the page is a courtesy; a failed write changes nothing
    sent += static_cast<size_t>(n);
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The value of Google's "error" parameter reduced to characters that are safe to quote.
std::string quotable_error(std::string_view value) {
  // Every other character is dropped rather than escaped, and the loop stops after 64 kept
  // characters, so "invalid scope!" becomes "invalidscope".
  std::string out;
  for (const char c : value) {
    if (out.size() == MAX_QUOTED_ERROR_CHARS) break;
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (kept) out += c;
  }
  return out;
}

}  // namespace

std::expected<LoopbackListener, GoogleCalendarError> LoopbackListener::bind() {
  // Port 0 asks the system for a free port, and getsockname below reads back the one it chose. The
  // ScopedFd closes the socket on each failure return, and release hands it to the listener only
  // on success.
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), LISTEN_BACKLOG) != 0) {
    return std::unexpected(os_error(errno));
  }
  socklen_t length = sizeof(address);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(os_error(errno));
  }
  return LoopbackListener(fd.release(), ntohs(address.sin_port));
}

// The source is left holding -1 so that only one object ever closes the descriptor.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    // The socket already held is closed before the other's is taken, and a self-move is skipped so
    // the socket is not closed under itself.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, GoogleCalendarError> wait_for_oauth_redirect(
    LoopbackListener listener, std::string expected_state, std::chrono::milliseconds timeout,
    std::chrono::milliseconds read_timeout) {
  // Moved into a local so that its destructor closes the listening socket on every return.
  const LoopbackListener owned = std::move(listener);  // closed on every return
  // Non-blocking, so that accept4 returns EAGAIN instead of waiting past the deadline.
  const int flags = ::fcntl(owned.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(owned.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno));
  }
  auto accepted = accept_one(owned.fd(), Clock::now() + timeout);
  if (!accepted) return std::unexpected(accepted.error());
  // accept4 without SOCK_NONBLOCK gives a blocking socket; the read is bounded by poll.
  const ScopedFd connection(*accepted);

  auto line = read_request_line(connection.get(), read_timeout);
  if (!line) return std::unexpected(line.error());
  auto query = read_callback_query(*line);
  if (!query) return std::unexpected(query.error());
  // The page is sent only after the line parses, and before the outcome is checked, so the browser
  // gets it even for a state mismatch or a Google error.
  send_page(connection.get());
  return callback_outcome(*query, expected_state);
}

std::expected<std::map<std::string, std::string>, GoogleCalendarError> read_callback_query(
    std::string_view request_line) {
  // to_valid_utf8 returns different text whenever it had to replace something, so any inequality
  // means the line was not valid UTF-8.
  if (json::to_valid_utf8(request_line) != request_line) {
    return std::unexpected(message_error("stream did not contain valid UTF-8"));
  }
  std::string_view words = request_line;
  // Skips leading blanks, takes the run of non-blanks that follows and consumes both from words;
  // it returns an empty view once words is used up.
  const auto next_word = [&words]() -> std::string_view {
    size_t start = 0;
    while (start < words.size() && is_blank(words[start])) ++start;
    size_t end = start;
    while (end < words.size() && !is_blank(words[end])) ++end;
    const std::string_view word = words.substr(start, end - start);
    words.remove_prefix(end);
    return word;
  };
  // The method is not checked against GET; any first word is accepted.
  const std::string_view method = next_word();
  const std::string_view target = next_word();
  if (method.empty() || target.empty()) {
    return std::unexpected(message_error("malformed OAuth callback request line"));
  }

  std::map<std::string, std::string> query;
  // For example, "GET /?code=a%2Fb&state=x HTTP/1.1" has the target "/?code=a%2Fb&state=x" and
  // gives code "a/b" and state "x".
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return query;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view parameter = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (parameter.empty()) continue;
    const size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    // A part with no "=" is a name with an empty value, so a bare "code" yields an empty code.
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
    query.insert_or_assign(percent_decode(name), percent_decode(value));
  }
  return query;
}

std::expected<std::string, GoogleCalendarError> callback_outcome(
    const std::map<std::string, std::string>& query, std::string_view expected_state) {
  // State is checked first, so an error or code from a request without this attempt's state is
  // reported as StateMismatch and never as Google's answer. A missing state is compared as empty
  // text.
  const auto state = query.find("state");
  const std::string_view received_state = state == query.end() ? std::string_view() : state->second;
  if (received_state != expected_state) {
    return std::unexpected(GoogleCalendarError::make(Kind::StateMismatch));
  }
  if (const auto error = query.find("error"); error != query.end()) {
    if (error->second == "access_denied") {
      return std::unexpected(GoogleCalendarError::make(Kind::ConsentDismissed));
    }
    return std::unexpected(message_error(
        fmt::format("Google returned OAuth error: {}", quotable_error(error->second))));
  }
  const auto code = query.find("code");
  if (code == query.end())
    return std::unexpected(message_error("OAuth callback missing code parameter"));
  return code->second;
}

}  // namespace lumivar::integrations::google_calendar
