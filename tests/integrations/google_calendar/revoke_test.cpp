/*
 * Drives the grant revoke against a local fake token endpoint and checks both the request sent and
 * the single log line written for each outcome. The fixture registers a POST /revoke handler whose
 * status, body and optional hang each test sets before calling revoke_grant_and_log. The test then
 * reads back the requests the fake recorded and the captured lines for the revoke log target. The
 * last test goes through spawn_grant_revoke on a blocking pool instead of calling directly.
 */
#include "integrations/google_calendar/revoke.h"

#include <gtest/gtest.h>

#include "google_fakes.h"
#include "lib/blocking_pool.h"
#include "support/captured_log.h"

namespace lumivar::integrations::google_calendar {
namespace {

using namespace std::chrono_literals;

class RevokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("POST", "/revoke", [this](const httplib::Request&, httplib::Response& res) {
      // A hang parks the handler thread until the test releases it, which lets the caller's
      // timeout fire first.
      if (hang_) fake_.http().block_until_released();
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    fake_.start();
    state_ = fake_.make_state();
  }

  // Returns only the records written under the revoke module's log target, in the order they were
  // written.
  std::vector<std::string> revoke_lines() const { return log_.messages(LOG_TARGET); }

  testing::CapturedLog log_;
  // What the handler answers; declared before the fake so that they outlive its handler threads
  // (a hung request released at the end of a test answers while the fixture is destroyed).
  int status_ = 200;
  std::string body_;
  bool hang_ = false;
  FakeGoogle fake_;
  std::unique_ptr<GoogleCalendarState> state_;
};

TEST_F(RevokeTest, SendsOnlyTheTokenAndLogsTheOutcomeWithItsReason) {
  revoke_grant_and_log(state_->http_client(), state_->endpoints(), "1/tok en",
                       RevokeReason::Disconnect, 5s);
  EXPECT_EQ(revoke_lines(), std::vector<std::string>{"Google grant revoked (disconnect)"});
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/revoke");
  // The form body carries the token alone, with its slash and space escaped: no client credentials
  // and no Authorization header.
  EXPECT_EQ(sent[0].body, "token=1%2Ftok%20en");
  EXPECT_EQ(sent[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].authorization, "");
}

TEST_F(RevokeTest, FailuresAreWarningsNamingTheReason) {
  // Three failures follow, one after another: an HTTP error, a refused connection and a timeout.
  // Each must leave exactly one warning.
  status_ = 400;
  body_ = R"({"error_description":"Token expired or revoked","error":"invalid_token"})";
  revoke_grant_and_log(state_->http_client(), state_->endpoints(), "1/tok",
                       RevokeReason::RejectedConsent, 5s);

  testing::RefusingPort closed;
  GoogleCalendarSettings unreachable = state_->endpoints();
  // A port that refuses connections gives a connect error that names the full revoke URL.
  unreachable.revoke_endpoint_base = closed.url("");
  revoke_grant_and_log(state_->http_client(), unreachable, "1/tok", RevokeReason::Disconnect, 5s);

  hang_ = true;
  revoke_grant_and_log(state_->http_client(), state_->endpoints(), "1/tok",
                       RevokeReason::Disconnect, 200ms);
  fake_.http().release_blocked_handlers();

  // The logged error body shows error before error_description, the reverse of the order the
  // handler sent.
  EXPECT_EQ(
      revoke_lines(),
      (std::vector<std::string>{
          R"(Google grant revoke failed (rejected consent): token revoke failed (400 Bad Request): {"error":"invalid_token","error_description":"Token expired or revoked"})",
          "Google grant revoke failed (disconnect): connect error for " + closed.url("/revoke"),
          "Google grant revoke failed (disconnect): timed out"}));
  for (const auto& record : log_.records()) EXPECT_EQ(record.level, log::Level::Warn);
  // Neither the raw nor the percent-encoded token may appear in any record.
  expect_no_secret_logged(log_, {"1/tok", "1%2Ftok"});
}

TEST_F(RevokeTest, SpawnedRevokeRunsDetachedOnThePool) {
  hang_ = true;
  {
    lib::BlockingPool pool;
    // The handler hangs, so an empty log right after this call shows that spawn_grant_revoke
    // returned before the revoke finished.
    spawn_grant_revoke(*state_, pool, "tok", RevokeReason::Disconnect);
    // The revoke is still waiting for its answer, yet the caller has its control back.
    EXPECT_TRUE(revoke_lines().empty());
    fake_.http().release_blocked_handlers();
  }  // the pool waits for its jobs
  // Leaving the block destroyed the pool, which waited for the job, so the success line must be
  // present here.
  EXPECT_EQ(revoke_lines(), std::vector<std::string>{"Google grant revoked (disconnect)"});
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
