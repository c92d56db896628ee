#include "http_client/loopback.h"

#include <gtest/gtest.h>

namespace lumivar::http_client {
namespace {

TEST(AdmitLoopbackTestUrl, OnlyLoopbackHostsWithAPortAndNoLogin) {
  struct Case {
    std::string url;
    std::optional<std::string> want;  // the URL to send; nothing = refused
  };
  const Case cases[] = {
      // The good forms; the URL comes back as libcurl writes it.
      {"http://127.0.0.1:8080/latest.json", "http://127.0.0.1:8080/latest.json"},
      {"http://localhost:1/a?b=c", "http://localhost:1/a?b=c"},
      {"http://[::1]:443/x", "http://[::1]:443/x"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/"},
      {"HTTP://127.0.0.1:80/x", "http://127.0.0.1:80/x"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/"},
      // Text before "@" is a login: the host is what follows it.
      {"http://127.0.0.1:1@127.0.0.2:8080/latest.json", std::nullopt},
      {"http://user@127.0.0.1:8080/", std::nullopt},
      {"http://:pw@localhost:8080/", std::nullopt},
      // Other hosts, however close.
      {"http://127.0.0.1.example:8080/", std::nullopt},
      {"http://127.0.0.2:8080/", std::nullopt},
      {"http://localhost.example:8080/", std::nullopt},
      {"http://example.com:8080/", std::nullopt},
      {"http://[::2]:8080/", std::nullopt},
      {"http://[::1%25lo]:8080/", std::nullopt},
      // Percent-encoded and bracketed spellings: the parser decodes the host, and the decoded
      // URL is the one sent.
      {"http://%31%32%37.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://127%2e0.0.2:8080/", std::nullopt},
      {"http://%6c%6fcalhost.example:8080/", std::nullopt},
      {"http://[127.0.0.1]:8080/", std::nullopt},
      // No explicit port, other schemes, no URL.
      {"http://127.0.0.1/latest.json", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"ftp://127.0.0.1:21/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"", std::nullopt},
      {std::string("http://127.0.0.1:80\0@evil:1/", 25), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_loopback_test_url(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace lumivar::http_client
