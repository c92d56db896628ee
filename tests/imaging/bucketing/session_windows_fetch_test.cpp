/*
 * Runs the session-window fetch against a FakePlatform on loopback, which each test builds first
 * so the fetch is pointed at it. The tests cover forwarding the caller's headers to the engagement
 * path and turning HTTP and decode failures into text. They also cover refusals that send no
 * request: bad header names or values, plain http to a non-loopback host, a URL with a login
 * before the host, a blank base, and an id that is not one path segment.
 */
#include <gtest/gtest.h>

#include "imaging/bucketing/fake_platform.h"
#include "imaging/ingest/session_windows.h"

namespace lumivar::imaging::ingest {
namespace {

using lumivar::testing::FakePlatform;

// Flattens a result into one comparable string: a marker for windows, another for the NoUrl kind,
// otherwise the error's own text.
std::string failure_text(
    const std::expected<std::vector<MobileSessionWindow>, SessionWindowsFetchError>& r) {
  if (r.has_value()) return "<windows>";
  if (r.error().kind == SessionWindowsFetchError::Kind::NoUrl) return "<no url>";
  return r.error().text;
}

TEST(FetchMobileSessionWindows, SendsTheCallersHeadersToTheEngagementPath) {
  FakePlatform platform;
  platform.answer(200, R"({"data": [{"studentId": "s1", "windowStart": "2025-05-01T10:00:00Z",
                                     "windowEnd": "2025-05-01T10:10:00Z", "cameraOffsetSeconds": 30,
                                     "cameraOffsetId": "cam"}]})");

  // Both spellings of X-Trace reach the server as two values in the order given, and a tab inside
  // a value is sent unchanged.
  auto windows = fetch_mobile_session_windows(
      "eng-7", {{"Authorization", "Bearer tok"}, {"X-Trace", "one"}, {"x-trace", "two\tthree"}});

  ASSERT_TRUE(windows.has_value()) << failure_text(windows);
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].student_id, "s1");
  EXPECT_EQ((*windows)[0].camera_offset_seconds, 30.0);
  EXPECT_EQ(platform.path(), "/api/photographer/engagements/eng-7/mobile-session-windows");
  EXPECT_EQ(platform.header_values("Authorization"), (std::vector<std::string>{"Bearer tok"}));
  EXPECT_EQ(platform.header_values("X-Trace"), (std::vector<std::string>{"one", "two\tthree"}));
}

TEST(FetchMobileSessionWindows, ReportsEachFailureAsItsText) {
  FakePlatform platform;
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A non-2xx status gives its code, reason phrase and body. A 2xx whose body does not decode,
  // including an empty 204, gives only the decode error text, and 299 still counts as success.
  const std::vector<Case> cases = {
      {500, "oops", "HTTP 500 Internal Server Error: oops"},
      {404, "{\"error\":\"no such engagement\"}",
       "HTTP 404 Not Found: {\"error\":\"no such engagement\"}"},
      {503, "bad \xFF byte", "HTTP 503 Service Unavailable: bad \xEF\xBF\xBD byte"},
      {204, "", "decode error"},
      {200, R"({"data": [], "data": []})", "decode error"},
      {200, R"({"data": [{"studentId": "s"}]})", "decode error"},
      {200, "not json", "decode error"},
      {299, R"({"data": []})", "<windows>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // One server serves every case, and answer() swaps the reply before each fetch.
    platform.answer(c.status, c.body);
    EXPECT_EQ(failure_text(fetch_mobile_session_windows("eng", {{"Authorization", "Bearer t"}})),
              c.want);
  }
}

TEST(FetchMobileSessionWindows, SendsNothingForBadHeadersOrAnUnsafeDestination) {
  FakePlatform platform;
  platform.answer(200, R"({"data": []})");
  for (const HttpHeaderPair& bad :
       {HttpHeaderPair{"Authorization", "Bearer a\nInjected: yes"}, HttpHeaderPair{"Bad Name", "x"},
        HttpHeaderPair{"", "x"}, HttpHeaderPair{"X", std::string("nul\0", 4)}}) {
    EXPECT_EQ(failure_text(fetch_mobile_session_windows("eng", {bad})), "builder error")
        << bad.first;
  }
  EXPECT_EQ(platform.requests(), 0);

  // Plain http goes nowhere but the loopback host, even with the test seam on.
  set_platform_api_base_for_testing("http://platform.invalid");
  EXPECT_EQ(failure_text(fetch_mobile_session_windows("eng", {{"Authorization", "Bearer t"}})),
            "builder error for "
            "http://platform.invalid/api/photographer/engagements/eng/mobile-session-windows");

  // A login in front of the host does not make a loopback URL, though the text starts like one.
  const std::string base = platform.base();
  // The resulting authority has a login ahead of the real loopback host and port, yet the fetch
  // still refuses it.
  set_platform_api_base_for_testing("http://127.0.0.1:1@" + base.substr(std::string("http://").size()));
  EXPECT_TRUE(failure_text(fetch_mobile_session_windows("eng", {{"Authorization", "Bearer t"}}))
                  .starts_with("builder error"));

  // No API base, or an id that is no single path segment: no URL, nothing sent.
  set_platform_api_base_for_testing(" ");
  EXPECT_EQ(failure_text(fetch_mobile_session_windows("eng", {})), "<no url>");
  set_platform_api_base_for_testing(platform.base());
  EXPECT_EQ(failure_text(fetch_mobile_session_windows("../eng", {})), "<no url>");
  EXPECT_EQ(platform.requests(), 0);
}

}  // namespace
}  // namespace lumivar::imaging::ingest
