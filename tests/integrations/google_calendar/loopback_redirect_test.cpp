/*
 * Exercises wait_for_oauth_redirect over real loopback sockets. Each test binds a LoopbackListener
 * first to learn its port, then plays the browser with a blocking Client. The client usually runs
 * on a std::async thread so the wait can run on the test thread at the same time. exchange() pairs
 * the wait's result with every byte the client received, so cases check both the returned code or
 * error and whether the fixed HTML page was written. Further tests cover timeouts, a trickling
 * client, serving only the first connection, and the bound address.
 */
#include "integrations/google_calendar/loopback_redirect.h"

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lumivar::integrations::google_calendar {
namespace {

using namespace std::chrono_literals;
using Kind = GoogleCalendarErrorKind;

// A browser-like client: a blocking TCP connection to the listener's port.
class Client {
 public:
  // connect is blocking; connected_ records a failure instead of throwing, which later tests use
  // to show the port was closed.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // SO_RCVTIMEO makes recv in read_all return -1 after 10 s of silence, ending the loop with
    // whatever arrived.
    const timeval limit{10, 0};  // only a guard against a hanging test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
  // result is ignored because the trickling client keeps writing after the server closed.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Ends the request stream: the server sees the end of the stream after what was sent.
  void finish() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server writes until it closes the connection.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    // The loop stops on 0, the server's close, or on -1, an error or the receive timeout.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Content-Length 74 is the exact byte length of the body, since the tests compare the whole
// response byte for byte.
std::string expected_page() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 74\r\n"
         "Connection: close\r\n\r\n"
         "<html><body>You can close this window and return to Lumivar.</body></html>";
}

struct Outcome {
  std::expected<std::string, GoogleCalendarError> result;
  std::string answer;  // what the client received
};

// Sends `request` from a client and waits for the redirect with the expected state "S".
Outcome exchange(std::string request, std::chrono::milliseconds read_timeout = 2s) {
  auto listener = LoopbackListener::bind();
  EXPECT_TRUE(listener.has_value());
  const uint16_t port = listener->port();
  // The client runs on its own thread because wait_for_oauth_redirect blocks this one. An empty
  // request connects and stays silent without shutting down its write side.
  auto client = std::async(std::launch::async, [port, request = std::move(request)] {
    Client browser(port);
    EXPECT_TRUE(browser.connected());
    if (!request.empty()) {
      browser.send(request);
      // Half-closing lets the server see the end of the stream, which is what ends a request line
      // that has no line feed.
      browser.finish();
    }
    return browser.read_all();
  });
  // 5 s bounds the wait for a connection, and read_timeout bounds reading the request once
  // connected.
  auto result = wait_for_oauth_redirect(std::move(*listener), "S", 5s, read_timeout);
  // client.get() returns once the server closes the connection, or after the client's 10 s receive
  // limit.
  return Outcome{std::move(result), client.get()};
}

TEST(LoopbackRedirect, EachRequestGivesItsOutcome) {
  struct Case {
    std::string name;
    std::string request;
    std::optional<std::string> code;  // the code expected, else:
    Kind kind = Kind::Message;
    std::string text;
    bool answered = true;  // the fixed page was written
  };
  // 9000 bytes is more than the 8192-byte line limit that the expected message names.
  const std::string big(9000, 'a');
  // %2F in the first code decodes to '/', giving 4/0Ab. State is checked before error, so a wrong
  // state hides access_denied, and access_denied beats a present code. Other error texts lose
  // spaces and punctuation after decoding, so bad%20thing!%3Cscript%3E becomes badthingscript, and
  // they are cut at 64 characters. A favicon request carries no state and counts as a mismatch.
  const Case cases[] = {
      {"redirect", "GET /?state=S&code=4%2F0Ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "4/0Ab"},
      {"empty code", "GET /?code=&state=S HTTP/1.1\r\n", ""},
      {"last state wins", "GET /?state=X&state=S&code=c HTTP/1.1\r\n", "c"},
      {"line without line feed", "GET /?state=S&code=c", "c"},
      {"icon request first", "GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt, Kind::StateMismatch,
       "OAuth state mismatch on the loopback callback"},
      {"wrong state", "GET /?state=T&code=c HTTP/1.1\r\n", std::nullopt, Kind::StateMismatch,
       "OAuth state mismatch on the loopback callback"},
      {"state before error", "GET /?state=T&error=access_denied HTTP/1.1\r\n", std::nullopt,
       Kind::StateMismatch, "OAuth state mismatch on the loopback callback"},
      {"consent dismissed", "GET /?state=S&code=c&error=access_denied HTTP/1.1\r\n", std::nullopt,
       Kind::ConsentDismissed, "the Google consent screen was dismissed without granting access"},
      {"other error", "GET /?state=S&error=bad%20thing!%3Cscript%3E HTTP/1.1\r\n", std::nullopt,
       Kind::Message, "Google returned OAuth error: badthingscript"},
      {"long error", "GET /?state=S&error=" + std::string(100, 'e') + " HTTP/1.1\r\n", std::nullopt,
       Kind::Message, "Google returned OAuth error: " + std::string(64, 'e')},
      {"no code", "GET /?state=S HTTP/1.1\r\n", std::nullopt, Kind::Message,
       "OAuth callback missing code parameter"},
      {"one word", "GARBAGE\r\n", std::nullopt, Kind::Message,
       "malformed OAuth callback request line", false},
      {"not UTF-8", "GET /?state=S&code=\xFF HTTP/1.1\r\n", std::nullopt, Kind::Message,
       "stream did not contain valid UTF-8", false},
      {"oversize line", "GET /?state=S&code=" + big + " HTTP/1.1\r\n", std::nullopt, Kind::Message,
       "OAuth callback request line exceeds 8192 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own listener and client through exchange, so nothing carries over between
    // cases.
    const Outcome outcome = exchange(c.request);
    if (c.code) {
      ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
      EXPECT_EQ(*outcome.result, *c.code);
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error().kind, c.kind);
      EXPECT_EQ(outcome.result.error().message(), c.text);
    }
    // Requests rejected as unreadable get no page, and the client then reads an empty stream.
    EXPECT_EQ(outcome.answer, c.answered ? expected_page() : "");
  }
}

TEST(LoopbackRedirect, ASilentClientTimesOutWithoutAnAnswer) {
  // The client connects but sends nothing. After 200 ms the read gives up with the system
  // ETIMEDOUT text under kind Message, which differs from the OAuthTimeout of never connecting.
  const Outcome outcome = exchange("", 200ms);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, Kind::Message);
  EXPECT_EQ(outcome.result.error().message(), std::system_category().message(ETIMEDOUT));
  EXPECT_EQ(outcome.answer, "");
}

TEST(LoopbackRedirect, ASlowClientCannotStretchTheReadLimitByteByByte) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  std::promise<void> done;
  auto finished = done.get_future();
  // finished is captured by reference; client.get() below joins the thread before the promise and
  // future leave scope.
  auto client = std::async(std::launch::async, [port = listener->port(), &finished] {
    Client browser(port);
    // One byte at a time, each well inside the limit, never a line feed.
    while (finished.wait_for(50ms) == std::future_status::timeout) browser.send("G");
  });
  // Each byte arrives 50 ms after the last, well under 300 ms, yet the read still ends with
  // ETIMEDOUT. So the 300 ms covers the whole request line rather than restarting per byte.
  auto result = wait_for_oauth_redirect(std::move(*listener), "S", 5s, 300ms);
  // Stops the trickle only after the wait has returned; sends after the server closed fail quietly
  // because of MSG_NOSIGNAL.
  done.set_value();
  client.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), std::system_category().message(ETIMEDOUT));
}

TEST(LoopbackRedirect, NoConnectionTimesOutAndThePortIsClosedAfterwards) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  const uint16_t port = listener->port();
  // With no connection, the 100 ms overall limit ends the wait as OAuthTimeout. The listener was
  // moved in, and the later failed connect shows its socket was closed on return.
  auto result = wait_for_oauth_redirect(std::move(*listener), "S", 100ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::OAuthTimeout);
  EXPECT_EQ(result.error().message(), "timed out waiting for the Google OAuth redirect");
  EXPECT_FALSE(Client(port).connected());
}

TEST(LoopbackRedirect, OnlyTheFirstConnectionIsServed) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  const uint16_t port = listener->port();
  // Both connect before the wait begins; the first one to reach the port decides.
  Client first(port);
  // Both connections sit in the listen queue before the wait starts.
  Client second(port);
  ASSERT_TRUE(first.connected() && second.connected());
  first.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  second.send("GET /?state=S&code=c HTTP/1.1\r\n\r\n");
  // The first connection's favicon request decides the outcome as a state mismatch, even though
  // the second carries the right state.
  auto result = wait_for_oauth_redirect(std::move(*listener), "S", 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::StateMismatch);
  EXPECT_EQ(first.read_all(), expected_page());
  // The second connection is never answered; read_all returns empty once the queued connection is
  // dropped.
  EXPECT_EQ(second.read_all(), "");
  EXPECT_FALSE(Client(port).connected());
}

TEST(LoopbackRedirect, ListensOnTheIpv4LoopbackAddressOnly) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  // getsockname reports the listener's actual bound address; a nonzero port means an ephemeral
  // port was assigned.
  ASSERT_EQ(::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(listener->port(), 0);
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
