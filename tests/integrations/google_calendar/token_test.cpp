/*
 * Tests the access-token path: reuse of a cached token, refresh through the token endpoint, how
 * refresh errors become command errors, and authorized_call's single retry after a 401. The
 * fixture's fake has a /token handler whose status and body each test can set; otherwise it
 * answers fresh-N, numbered by a counter. A calendar-list handler accepts only the tokens listed
 * in accepted_. Two hooks run inside those handlers, so a test can change the stored account while
 * a request is in flight. Each test starts with account acct seeded with refresh-1.
 */
#include "integrations/google_calendar/token.h"

#include <atomic>

#include <gtest/gtest.h>

#include "google_fakes.h"
#include "integrations/google_calendar/api.h"
#include "integrations/google_calendar/connection.h"
#include "support/captured_log.h"

namespace lumivar::integrations::google_calendar {
namespace {

using namespace std::chrono_literals;
using lib::CommandErrorCode;

const OAuthClient CLIENT{"client-id", "client-secret"};

// The boundary is strict: exactly 300 s left is too little, one nanosecond more is enough, and an
// expired token never qualifies.
TEST(TokenLifetime, ATokenIsReusedOnlyWithMoreThan300SecondsLeft) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(has_enough_lifetime(now + 300s, now));
  EXPECT_TRUE(has_enough_lifetime(now + 300s + 1ns, now));
  EXPECT_TRUE(has_enough_lifetime(now + 1h, now));
  EXPECT_FALSE(has_enough_lifetime(now - 1s, now));
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs before the answer is built, so a test can change the stored account while the refresh
      // waits for its response.
      if (during_refresh_) during_refresh_();
      if (refresh_status_ != 200) {
        res.status = refresh_status_;
        res.set_content(refresh_body_, "application/json");
        return;
      }
      // The counter rises only on a successful default answer, so the first such refresh returns
      // fresh-1 and the second returns fresh-2.
      const int n = ++refreshes_;
      res.set_content(refresh_body_.empty()
                          ? R"({"access_token":"fresh-)" + std::to_string(n) +
                                R"(","expires_in":3600,"refresh_token":"rotated","scope":"s"})"
                          : refresh_body_,
                      "application/json");
      (void)req;
    });
    // The calendar list accepts only the tokens in accepted_.
    fake_.on("GET", "/calendar/v3/users/me/calendarList",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (during_list_) during_list_();
               // substr(7) drops the seven characters of "Bearer " to leave the bare token.
               const std::string token = req.get_header_value("Authorization").substr(7);
               // The bars around each listed token make the search match whole tokens only, so
               // fresh-1 would not match fresh-12.
               if (accepted_.find("|" + token + "|") == std::string::npos) {
                 res.status = 401;
                 return;
               }
               res.set_content(R"({"items":[{"id":"primary"}]})", "application/json");
             });
    fake_.start();
    state_ = fake_.make_state();
    seed_account(*state_, "acct", "refresh-1");
  }

  std::expected<std::vector<CalendarListItem>, lib::CommandError> list_calendars() {
    return authorized_call<std::vector<CalendarListItem>>(
        *state_, "acct", CLIENT, [this](const std::string& token) {
          return fetch_calendar_list(state_->http_client(), state_->endpoints(), token);
        });
  }

  size_t token_requests() const { return fake_.requests_to("/token").size(); }
  std::optional<std::string> stored_refresh_token() {
    // value() and the dereference both require the load to succeed and acct to still be stored.
    return load_google_credential(state_->account_store(), "acct").value()->refresh_token;
  }

  FakeGoogle fake_;
  std::unique_ptr<GoogleCalendarState> state_;
  std::atomic<int> refreshes_ = 0;
  int refresh_status_ = 200;
  std::string refresh_body_;
  std::string accepted_ = "|fresh-1|";
  std::function<void()> during_refresh_;
  std::function<void()> during_list_;
};

TEST_F(TokenTest, ACachedTokenWithEnoughLifeIsUsedWithoutARequest) {
  // The lifetime is in seconds. 3600 is well over the 300-second margin, so no request is made.
  cache_access_token(*state_, "acct", "cached", 3600);
  EXPECT_EQ(get_access_token(*state_, "acct", CLIENT).value(), "cached");
  EXPECT_EQ(token_requests(), 0u);

  // 200 s is under the margin, so the token is refreshed and the cache now holds fresh-1.
  cache_access_token(*state_, "acct", "nearly-expired", 200);
  EXPECT_EQ(get_access_token(*state_, "acct", CLIENT).value(), "fresh-1");
  EXPECT_EQ(state_->token_cache().find("acct")->access_token, "fresh-1");
  const auto sent = fake_.requests_to("/token");
  ASSERT_EQ(sent.size(), 1u);
  // Client id and secret travel in the form body, not in an Authorization header.
  EXPECT_EQ(sent[0].body,
            "client_id=client-id&client_secret=client-secret&refresh_token=refresh-1&grant_type="
            "refresh_token");
  EXPECT_EQ(sent[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].authorization, "");
  // A new refresh token in the answer is not recorded.
  EXPECT_EQ(stored_refresh_token(), "refresh-1");
}

TEST_F(TokenTest, RefreshFailuresReachTheCommandWithTheirCodes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    CommandErrorCode code;
    std::string message;
    bool clears_refresh_token = false;
  };
  // Only a lowercase invalid_grant, even inside a longer description, clears the stored refresh
  // token and the cached token. Every other failure keeps both and maps to Internal. An echoed
  // refresh_token is redacted from the message.
  const Case cases[] = {
      {"invalid grant inside a description", 400,
       R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       CommandErrorCode::CalendarReauthorizeRequired,
       "Google refresh token is no longer valid; reconnect required", true},
      {"word in capitals only", 400, R"({"error":"INVALID_GRANT","refresh_token":"echoed"})",
       CommandErrorCode::Internal,
       R"(token refresh failed (400 Bad Request): {"error":"INVALID_GRANT","refresh_token":"<redacted>"})"},
      {"401 without invalid_grant", 401, R"({"error":"unauthorized_client"})",
       CommandErrorCode::Internal,
       R"(token refresh failed (401 Unauthorized): {"error":"unauthorized_client"})"},
      {"empty refusal", 500, "", CommandErrorCode::Internal,
       "token refresh failed (500 Internal Server Error): <unparseable error body>"},
      {"unknown status", 499, "", CommandErrorCode::Internal,
       "token refresh failed (499 <unknown status code>): <unparseable error body>"},
      {"undecodable success", 200, "not json", CommandErrorCode::Internal, "decode error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reseeds the account and a 10-second cached token, which restores whatever an
    // earlier case cleared.
    seed_account(*state_, "acct", "refresh-1");
    cache_access_token(*state_, "acct", "stale", 10);
    refresh_status_ = c.status;
    refresh_body_ = c.body;
    auto refreshed = refresh_access_token(*state_, "acct", CLIENT);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().code, c.code);
    EXPECT_EQ(refreshed.error().message, c.message);
    EXPECT_EQ(stored_refresh_token(),
              c.clears_refresh_token ? std::nullopt : std::optional<std::string>("refresh-1"));
    // A cleared grant also drops the cached token; on any other failure the stale token stays
    // cached.
    EXPECT_EQ(state_->token_cache().find("acct").has_value(), !c.clears_refresh_token);
  }
}

TEST_F(TokenTest, NoRequestIsSentForAnAccountThatCannotRefresh) {
  // An account with no stored credential fails as not connected before any request is sent.
  auto not_connected = get_access_token(*state_, "other", CLIENT);
  EXPECT_EQ(not_connected.error().code, CommandErrorCode::CalendarNotConnected);
  EXPECT_EQ(not_connected.error().message, "Google Calendar is not connected");

  // A stored account without a refresh token cannot refresh, so its short-lived cached token is
  // dropped and a reconnect is requested.
  seed_account(*state_, "acct", std::nullopt);
  cache_access_token(*state_, "acct", "short", 60);
  auto no_refresh_token = get_access_token(*state_, "acct", CLIENT);
  EXPECT_EQ(no_refresh_token.error().code, CommandErrorCode::CalendarReauthorizeRequired);
  EXPECT_FALSE(state_->token_cache().find("acct").has_value());
  // A cached token with enough life is still used.
  cache_access_token(*state_, "acct", "long", 3600);
  EXPECT_EQ(get_access_token(*state_, "acct", CLIENT).value(), "long");
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(TokenTest, AnUnreachableTokenEndpointIsNetworkUnavailable) {
  // A separate state points its token endpoint at a refusing port. The connect error maps to
  // NetworkUnavailable and names the full token URL.
  testing::RefusingPort closed;
  GoogleCalendarSettings settings = state_->endpoints();
  settings.token_endpoint_base = closed.url("");
  GoogleCalendarState state(std::make_shared<InMemorySecretStore>(), settings);
  seed_account(state, "acct");
  auto refreshed = refresh_access_token(state, "acct", CLIENT);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().code, CommandErrorCode::NetworkUnavailable);
  EXPECT_EQ(refreshed.error().message, "connect error for " + closed.url("/token"));
}

TEST_F(TokenTest, AnAccountChangedDuringTheRefreshGetsNoCachedToken) {
  // Each change runs inside the refresh handler: removing the account, clearing its refresh token,
  // or replacing it. In every case the call reports not connected and caches nothing.
  const std::function<void()> changes[] = {
      [this] { ASSERT_TRUE(remove_google_credential(state_->account_store(), "acct")); },
      [this] {
        ASSERT_TRUE(clear_rejected_refresh_token(state_->account_store(), "acct", "refresh-1"));
      },
      [this] { seed_account(*state_, "acct", "refresh-2"); },
  };
  for (const auto& change : changes) {
    seed_account(*state_, "acct", "refresh-1");
    // Erasing the cache first means any entry checked below could only have come from this
    // refresh.
    state_->token_cache().erase("acct");
    during_refresh_ = change;
    auto refreshed = refresh_access_token(*state_, "acct", CLIENT);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().code, CommandErrorCode::CalendarNotConnected);
    EXPECT_FALSE(state_->token_cache().find("acct").has_value());
  }
}

TEST_F(TokenTest, AuthorizedCallRetriesOnceAfterA401WithAFreshToken) {
  // The cached token has plenty of life, but the fake refuses it. The first call gets a 401,
  // refreshes once and retries with fresh-1.
  cache_access_token(*state_, "acct", "revoked-at-google", 3600);
  auto listed = list_calendars();
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(token_requests(), 1u);
  // The next call reuses the retry's token from the cache.
  ASSERT_TRUE(list_calendars().has_value());
  EXPECT_EQ(token_requests(), 1u);
  const auto api = fake_.requests_to("/calendar/");
  // Three list requests in all: the rejected one, the retry and the second call.
  ASSERT_EQ(api.size(), 3u);
  EXPECT_EQ(api[0].authorization, "Bearer revoked-at-google");
  EXPECT_EQ(api[1].authorization, "Bearer fresh-1");
  EXPECT_EQ(api[2].authorization, "Bearer fresh-1");
}

TEST_F(TokenTest, AFreshTokenRejectedAgainClearsTheRefreshTokenAndAsksForReconnect) {
  testing::CapturedLog log;
  // No token is accepted and none is cached. The call therefore refreshes (fresh-1), gets a 401,
  // refreshes again (fresh-2) and gets a 401 once more.
  accepted_ = "|none|";
  auto listed = list_calendars();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, CommandErrorCode::CalendarReauthorizeRequired);
  EXPECT_EQ(listed.error().message,
            "Google rejected a freshly refreshed token; reconnect required");
  // The first token came from a refresh as well, so a second refresh preceded the retry.
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(fake_.requests_to("/calendar/").size(), 2u);
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
  EXPECT_FALSE(state_->token_cache().find("acct").has_value());
  const auto accounts = list_stored_google_accounts(state_->account_store()).value();
  // The account stays listed, but it is marked as needing reauthorization.
  EXPECT_TRUE(account_from_credential(accounts.at(0)).needs_reauthorize);
  expect_no_secret_logged(log, {"refresh-1", "fresh-1", "fresh-2", "client-secret"});

  // A refresh token that a reconnection stored while the retry ran stays.
  seed_account(*state_, "acct", "refresh-1");
  // The hook stores a new refresh token during the second list request, the retry. The rejected
  // refresh-1 is cleared, but the newer value must survive.
  during_list_ = [this, calls = 0]() mutable {
    if (++calls == 2) seed_account(*state_, "acct", "reconnected");
  };
  auto again = list_calendars();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, CommandErrorCode::CalendarReauthorizeRequired);
  EXPECT_EQ(stored_refresh_token(), "reconnected");
}

TEST_F(TokenTest, OtherCallFailuresAreConvertedWithoutARetry) {
  cache_access_token(*state_, "acct", "good", 3600);
  accepted_ = "|good|";
  // The operation fails with insufficient scope rather than a 401, so nothing is refreshed or
  // retried and the error maps to reauthorize required.
  auto failing = authorized_call<int>(*state_, "acct", CLIENT, [](const std::string&) {
    return std::expected<int, GoogleCalendarError>(
        std::unexpected(GoogleCalendarError::make(GoogleCalendarErrorKind::InsufficientScope)));
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().code, CommandErrorCode::CalendarReauthorizeRequired);
  EXPECT_EQ(failing.error().message,
            "the stored Google grant is missing a scope this operation needs");
  EXPECT_EQ(token_requests(), 0u);
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
