#include "http_client/http_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace lumivar::http_client {
namespace {

using testing::FakeHttpServer;
using testing::RefusingPort;

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest with_headers(std::string url,
                         std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request = get(std::move(url));
  request.headers = std::move(headers);
  return request;
}

HttpRequest with_body(std::string method, std::string url, std::string body) {
  HttpRequest request = get(std::move(url));
  request.method = std::move(method);
  request.body = std::move(body);
  return request;
}

TEST(DescribeHttpError, FourShapesAndKindWords) {
  struct Case {
    HttpError error;
    std::string expected;
  };
  const auto make = [](HttpErrorCategory category, std::optional<std::string> url = std::nullopt,
                       std::optional<int> status = std::nullopt, bool timeout = false,
                       bool connect = false) {
    HttpError e;
    e.category = category;
    e.url = std::move(url);
    e.status = status;
    e.is_timeout = timeout;
    e.is_connect = connect;
    e.detail = "response body and headers never shown";
    return e;
  };
  using C = HttpErrorCategory;
  const std::vector<Case> cases = {
      {make(C::Request), "request error"},
      {make(C::Status, std::nullopt, 404), "network error (404 Not Found)"},
      {make(C::Status, "https://api.example/v1/x?token=abc#frag", 500),
       "network error (500 Internal Server Error) for https://api.example/v1/x"},
      {make(C::Status, "http://h/x", 599),
       "network error (599 <unknown status code>) for http://h/x"},
      {make(C::Request, "https://u:p@bucket.example:8443/a/b.jpg?X-Amz-Signature=s", std::nullopt,
            true),
       "timeout error for https://bucket.example:8443/a/b.jpg"},
      {make(C::Body, "http://h/x", std::nullopt, true, true), "timeout error for http://h/x"},
      {make(C::Request, "http://h/x", std::nullopt, false, true), "connect error for http://h/x"},
      {make(C::Builder, "ftp://h/x"), "builder error for ftp://h/x"},
      {make(C::Redirect, "http://h"), "network error for http://h/"},
      {make(C::Upgrade), "network error"},
      {make(C::Body, "http://[::1]:8080/p?q"), "body error for http://[::1]:8080/p"},
      {make(C::Decode, "http://h/p#only-fragment"), "decode error for http://h/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_http_error(c.error), c.expected);
}

TEST(HttpClient, TotalTimeoutIsTimeoutErrorWithoutQuery) {
  FakeHttpServer fake;
  fake.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    fake.block_until_released();
    res.set_content("late", "text/plain");
  });
  fake.start();
  ClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(200);
  const auto client = HttpClient::create(settings).value();
  const auto result = client.send(get(fake.url("/slow?sig=secret#f")));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout);
  EXPECT_EQ(describe_http_error(result.error()), "timeout error for " + fake.url("/slow"));
}

TEST(HttpClient, ReadTimeoutWhileReceivingBody) {
  FakeHttpServer fake;
  fake.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
          fake.block_until_released();  // the response head is out; the body never comes
          sink.done();
          return true;
        });
  });
  fake.start();
  ClientSettings settings;
  settings.read_timeout = std::chrono::seconds(1);
  const auto result = HttpClient::create(settings).value().send(get(fake.url("/stall")));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout);
  EXPECT_EQ(result.error().category, HttpErrorCategory::Body);
  EXPECT_TRUE(describe_http_error(result.error()).starts_with("timeout error for "));
}

TEST(HttpClient, RefusedConnectionIsConnectError) {
  RefusingPort refusing;
  const auto result = default_client().send(get(refusing.url("/x?code=oauth-code")));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_connect);
  EXPECT_EQ(describe_http_error(result.error()), "connect error for " + refusing.url("/x"));
}

TEST(HttpClient, ErrorStatusKeepsBodyForCallerButNotInText) {
  FakeHttpServer fake;
  fake.server().Get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("secret server detail", "text/plain");
  });
  fake.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  fake.start();
  const auto response = default_client().send(get(fake.url("/fail?token=t"))).value();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "secret server detail");
  const auto error = error_for_status(response);
  ASSERT_TRUE(error);
  EXPECT_EQ(describe_http_error(*error),
            "network error (500 Internal Server Error) for " + fake.url("/fail"));

  const auto ok = default_client().send(get(fake.url("/ok"))).value();
  EXPECT_EQ(ok.body, "fine");
  EXPECT_FALSE(error_for_status(ok));
}

TEST(HttpClient, OnlyTheDefaultClientFollowsRedirects) {
  FakeHttpServer fake;
  fake.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 302);
    res.set_content("<a href=/final>moved</a>", "text/html");
  });
  fake.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  fake.start();
  const auto followed = default_client().send(get(fake.url("/moved"))).value();
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, fake.url("/final"));
  // A streamed download through a followed redirect receives only the final body.
  std::string streamed;
  HttpRequest download = get(fake.url("/moved"));
  download.body_sink = [&](std::span<const std::byte> chunk) {
    streamed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  ASSERT_TRUE(default_client().send(download));
  EXPECT_EQ(streamed, "arrived");
  ASSERT_TRUE(upload_client());
  for (const HttpClient* client : {&transfer_client(), &*upload_client()}) {
    const auto answer = client->send(get(fake.url("/moved"))).value();
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("LOCATION"), "/final");
  }
}

struct SeenHeaders {
  std::mutex mutex;
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  std::string method;
  std::string body;
  int hits = 0;
};

void record_into(SeenHeaders& seen, const httplib::Request& req) {
  std::lock_guard lock(seen.mutex);
  ++seen.hits;
  seen.authorization = req.has_header("Authorization")
                           ? std::optional(req.get_header_value("Authorization"))
                           : std::nullopt;
  seen.cookie =
      req.has_header("Cookie") ? std::optional(req.get_header_value("Cookie")) : std::nullopt;
  seen.method = req.method;
  seen.body = req.body;
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeHttpServer origin;
  FakeHttpServer other;
  SeenHeaders same_origin_seen;
  SeenHeaders other_seen;
  origin.server().Get("/to-other-port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/land"), 302);
  });
  origin.server().Get("/to-other-host", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://localhost:{}/land", other.port()), 307);
  });
  origin.server().Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/land", 301);
  });
  origin.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    record_into(same_origin_seen, req);
    res.set_content("ok", "text/plain");
  });
  other.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    record_into(other_seen, req);
    res.set_content("ok", "text/plain");
  });
  origin.start();
  other.start();

  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"Authorization", "Bearer platform-token"},
      {"Cookie", "session=s"},
      {"Accept", "application/json"}};
  for (const char* path : {"/to-other-port", "/to-other-host"}) {
    const auto response =
        default_client().send(with_headers(origin.url(path), credentials)).value();
    EXPECT_EQ(response.status, 200) << path;
    std::lock_guard lock(other_seen.mutex);
    EXPECT_EQ(other_seen.authorization, std::nullopt) << path;
    EXPECT_EQ(other_seen.cookie, std::nullopt) << path;
  }
  EXPECT_EQ(other_seen.hits, 2);

  ASSERT_EQ(default_client().send(with_headers(origin.url("/same"), credentials)).value().status,
            200);
  EXPECT_EQ(same_origin_seen.authorization, "Bearer platform-token");
}

TEST(HttpClient, BodyNeverFollowsARedirectToAnotherOrigin) {
  FakeHttpServer origin;
  FakeHttpServer other;
  SeenHeaders other_seen;
  for (int status : {307, 308}) {
    origin.server().Post(fmt::format("/keep-{}", status),
                         [&, status](const httplib::Request&, httplib::Response& res) {
                           res.set_redirect(other.url("/land"), status);
                         });
  }
  other.server().Post("/land", [&](const httplib::Request& req, httplib::Response& res) {
    record_into(other_seen, req);
    res.set_content("ok", "text/plain");
  });
  origin.start();
  other.start();

  for (const char* path : {"/keep-307", "/keep-308"}) {
    const auto sent =
        default_client().send(with_body("POST", origin.url(path), "refresh_token=secret"));
    ASSERT_FALSE(sent) << path;
    EXPECT_EQ(sent.error().category, HttpErrorCategory::Redirect) << path;
  }
  std::lock_guard lock(other_seen.mutex);
  EXPECT_EQ(other_seen.hits, 0);
}

TEST(HttpClient, RedirectMethodRulesAndLimit) {
  FakeHttpServer fake;
  SeenHeaders seen;
  fake.server().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/sink", 303);
  });
  fake.server().Post("/temporary", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/sink", 307);
  });
  const auto sink = [&](const httplib::Request& req, httplib::Response& res) {
    record_into(seen, req);
    res.set_content("ok", "text/plain");
  };
  fake.server().Get("/sink", sink);
  fake.server().Post("/sink", sink);
  fake.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  fake.server().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  fake.start();

  ASSERT_TRUE(default_client().send(with_body("POST", fake.url("/see-other"), "payload")));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  ASSERT_TRUE(default_client().send(with_body("POST", fake.url("/temporary"), "payload")));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "payload");

  const auto loop = default_client().send(get(fake.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().category, HttpErrorCategory::Redirect);
  EXPECT_EQ(describe_http_error(loop.error()), "network error for " + fake.url("/loop"));
  const auto ftp = default_client().send(get(fake.url("/ftp")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().category, HttpErrorCategory::Redirect);
}

TEST(HttpClient, PutSendsBodyWithoutInventedContentType) {
  FakeHttpServer fake;
  std::mutex mutex;
  std::string body;
  std::optional<std::string> content_type;
  std::string content_md5;
  fake.server().Put("/bucket/key", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    body = req.body;
    content_type = req.has_header("Content-Type")
                       ? std::optional(req.get_header_value("Content-Type"))
                       : std::nullopt;
    content_md5 = req.get_header_value("Content-MD5");
    res.status = 200;
  });
  fake.start();
  const std::string bytes(100'000, '\x7f');
  HttpRequest put = with_body("PUT", fake.url("/bucket/key?X-Amz-Signature=s"), bytes);
  put.headers = {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};
  const auto response = upload_client()->send(put);
  ASSERT_TRUE(response) << describe_http_error(response.error());
  EXPECT_EQ(response->status, 200);
  std::lock_guard lock(mutex);
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(content_type, std::nullopt);
  EXPECT_EQ(content_md5, "1B2M2Y8AsgTpgAmY7PhCfg==");
}

// A body source over a string that hands out at most `chunk` bytes per read and can be told to
// fail once `fail_at` bytes were handed out.
class StringSource final : public BodySource {
 public:
  StringSource(std::string bytes, size_t chunk, size_t fail_at = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}
  uint64_t size() const override { return bytes_.size(); }
  std::expected<size_t, std::string> read(std::span<std::byte> buffer) override {
    if (offset_ >= fail_at_) return std::unexpected(std::string("source went away"));
    const size_t n = std::min({buffer.size(), chunk_, bytes_.size() - offset_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    ++reads_;
    return n;
  }
  bool rewind() override {
    offset_ = 0;
    return true;
  }
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t fail_at_;
  size_t offset_ = 0;
  int reads_ = 0;
};

TEST(HttpClient, StreamedPutAnnouncesItsLengthAndAddsNoHeadersOfItsOwn) {
  FakeHttpServer fake;
  std::mutex mutex;
  httplib::Headers seen;
  std::string body;
  int hits = 0;
  fake.server().Put("/bucket/key", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen = req.headers;
    body = req.body;
    ++hits;
    res.status = 200;
  });
  fake.start();
  std::string bytes(3'000'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  StringSource source(bytes, 65'536);
  HttpRequest put;
  put.method = "PUT";
  put.url = fake.url("/bucket/key?X-Amz-Signature=s");
  put.headers = {{"Content-MD5", "m"}};
  put.body_source = &source;
  put.omitted_default_headers = {"Accept"};
  ASSERT_TRUE(upload_client());
  const auto response = upload_client()->send(put);
  ASSERT_TRUE(response) << describe_http_error(response.error());
  EXPECT_EQ(response->status, 200);
  std::lock_guard lock(mutex);
  EXPECT_EQ(body, bytes);
  EXPECT_GT(source.reads(), 40);  // streamed in pieces, never as one buffer
  const auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::optional<std::string>() : std::optional(it->second);
  };
  EXPECT_EQ(header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(header("Content-MD5"), "m");
  for (const char* absent : {"Transfer-Encoding", "Expect", "Accept", "Content-Type"}) {
    EXPECT_EQ(header(absent), std::nullopt) << absent;
  }

  // A source that fails part-way ends the request with its text; the body never completes.
  StringSource failing(bytes, 65'536, 1'000'000);
  put.body_source = &failing;
  const auto failed = upload_client()->send(put);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail.find("source went away"), std::string::npos) << failed.error().detail;
  EXPECT_EQ(hits, 1);
}

TEST(HttpClient, BodySinkStreamsAndCanStop) {
  FakeHttpServer fake;
  const std::string payload(300'000, 'm');
  fake.server().Get("/model.onnx", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  fake.start();
  std::string received;
  HttpRequest streamed = get(fake.url("/model.onnx"));
  streamed.body_sink = [&](std::span<const std::byte> chunk) {
    received.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  const auto full = transfer_client().send(streamed);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "");
  EXPECT_EQ(received, payload);

  HttpRequest refused = get(fake.url("/model.onnx"));
  refused.body_sink = [](std::span<const std::byte>) { return false; };
  const auto stopped = transfer_client().send(refused);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled);
  EXPECT_EQ(describe_http_error(stopped.error()), "body error for " + fake.url("/model.onnx"));

  std::atomic<bool> cancel{true};
  HttpRequest cancellable = get(fake.url("/model.onnx"));
  cancellable.is_cancelled = [&] { return cancel.load(); };
  const auto cancelled = transfer_client().send(cancellable);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled);
}

TEST(HttpClient, BadUrlIsBuilderError) {
  const auto result = default_client().send(get("notascheme://x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category, HttpErrorCategory::Builder);
  EXPECT_EQ(describe_http_error(result.error()), "builder error for notascheme://x/");
}

}  // namespace
}  // namespace lumivar::http_client
