/*
 * Tests CalendarCommands, the named commands invoked with JSON argument text, against a FakeGoogle
 * server. The server serves OAuth authorisation, token exchange, the calendar list, event pages,
 * calendar creation and event writes. Answer bodies are compared as exact JSON text, which fixes
 * both the record shapes and the error codes such as calendar_reauthorize_required,
 * network_unavailable and internal. Fixture fields guarded by mutex_ steer the handlers: which
 * tokens are refused, how many pages a calendar has, which calendar fails once, and a queue of
 * write statuses. seed_account stores an account before a command needs a token, and requests_to
 * counts what reached a path.
 */
#include "integrations/google_calendar/commands.h"

#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "google_fakes.h"
#include "integrations/google_calendar/oauth.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "integrations/google_calendar/token.h"
#include "support/captured_log.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = lib::CommandAnswer::Kind;

// A UUID shoot day id. The tests expect upserts and deletes for it to address the Google event id
// EVENT_ID.
constexpr std::string_view SHOOT_DAY = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view EVENT_ID = "1u7qqmuppd39v8b5e237ea4l1o";

// Builds command arguments from the account id and fixed client credentials. extra is raw JSON
// text starting with a comma, spliced in before the closing brace.
std::string with_client(std::string_view account_id, std::string_view extra = "") {
  return fmt::format(R"({{"accountId":"{}","clientId":"cid","clientSecret":"s3cret"{}}})",
                     account_id, extra);
}

// Google as the commands meet it: a token endpoint that hands out "fresh-N", a calendar list,
// per-calendar event pages, and event writes answering with scripted statuses.
class CalendarCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Redirects back to the request's redirect_uri with a fixed code and the given state,
    // percent-encoded, as a browser would be sent back after consent.
    fake_.on("GET", "/o/oauth2/v2/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("redirect_uri") + "?code=c0de&state=" +
                                     percent_encode(req.get_param_value("state")));
    });
    // The code exchange yields "fresh-100" plus a refresh token, the mirror scopes and an id token
    // for account "1234". Every refresh yields "fresh-N", with N counting refreshes from 1, so the
    // number shows which refresh produced a token.
    fake_.on("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("grant_type") == "authorization_code") {
        res.set_content(token_answer("fresh-100", 3600, "refresh-first", mirror_scope_text(),
                                     id_token_for("1234", "photographer@example.com")),
                        "application/json");
        return;
      }
      res.set_content(
          R"({"access_token":"fresh-)" + std::to_string(++refreshes_) + R"(","expires_in":3600})",
          "application/json");
    });
    fake_.on("GET", "/calendar/v3/users/me/calendarList",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (!accepted(req, res)) return;
               res.set_content(R"({"items":[
          {"id":"primary@x","summary":"Me","primary":true,"accessRole":"owner","backgroundColor":"#9fe1e7"},
          {"id":"holidays","summary":"Holidays","accessRole":"reader","summaryOverride":""}]})",
                               "application/json");
             });
    fake_.on(
        "GET", R"(/calendar/v3/calendars/([^/]+)/events)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!accepted(req, res)) return;
          // The calendar id from the path, still percent-encoded as it was sent.
          const std::string calendar = req.matches[1];
          std::lock_guard lock(mutex_);
          // The failure happens once, then clears. On 401 it also raises reject_tokens_until_ to
          // refreshes_ + 1, which refuses the current token until the next refresh. For example,
          // after one refresh the threshold becomes 2, fresh-1 is refused and fresh-2 is accepted.
          if (failing_calendar_ == calendar) {
            if (failing_status_ == 401) reject_tokens_until_ = refreshes_ + 1;
            failing_calendar_.clear();
            res.status = failing_status_;
            return;
          }
          // Calendars default to one page. Event ids are "<calendar>-<page>" and the day is 1 +
          // page % 9, so page 1 falls on May 2.
          const int pages = pages_.contains(calendar) ? pages_[calendar] : 1;
          const int page =
              req.has_param("pageToken") ? std::stoi(req.get_param_value("pageToken")) : 1;
          std::string body = fmt::format(
              R"({{"items":[{{"id":"{}-{}","summary":"Shoot","start":{{"dateTime":"2024-05-0{}T09:00:00Z"}},"end":{{"dateTime":"2024-05-0{}T10:00:00Z"}}}}])",
              calendar, page, 1 + page % 9, 1 + page % 9);
          if (page < pages) body += fmt::format(R"(,"nextPageToken":"{}")", page + 1);
          res.set_content(body + "}", "application/json");
        });
    // PUT, POST and DELETE share this handler. Each write takes the next queued status, or 200
    // once the queue is empty. A 403 carries a scope marker in its body, and a 500 carries a JSON
    // body that the error text must show.
    const auto scripted = [this](const httplib::Request& req, httplib::Response& res) {
      if (!accepted(req, res)) return;
      std::lock_guard lock(mutex_);
      res.status = writes_.empty() ? 200 : writes_.front();
      if (!writes_.empty()) writes_.pop_front();
      if (res.status == 403)
        res.set_content(R"({"error":{"message":"ACCESS_TOKEN_SCOPE_INSUFFICIENT"}})",
                        "application/json");
      if (res.status == 500)
        res.set_content(R"({"error":{"code":500,"message":"backend"}})", "application/json");
    };
    fake_.on("PUT", R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", scripted);
    fake_.on("POST", R"(/calendar/v3/calendars/([^/]+)/events)", scripted);
    fake_.on("DELETE", R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", scripted);
    fake_.on("POST", "/calendar/v3/calendars",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (!accepted(req, res)) return;
               res.set_content(R"({"id":"lumivar@group","summary":"Lumivar"})", "application/json");
             });
    fake_.start();
  }

  // Answers 401 while the bearer token is one of those to reject.
  bool accepted(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string token = req.get_header_value("Authorization");
    // substr(13) skips the 13 characters of "Bearer fresh-". A token without that prefix, or with
    // N below reject_tokens_until_, is refused, and the default of 0 admits every fresh token.
    const bool fresh =
        token.starts_with("Bearer fresh-") && std::stoi(token.substr(13)) >= reject_tokens_until_;
    if (fresh) return true;
    res.status = 401;
    return false;
  }

  void script_writes(std::initializer_list<int> statuses) {
    std::lock_guard lock(mutex_);
    // Replaces any statuses left over from an earlier case.
    writes_ = statuses;
  }

  std::string answer_of(CalendarCommands& commands, const std::string& command,
                        const std::string& args) {
    return commands.invoke(command, args).body;
  }

  FakeGoogle fake_;
  std::mutex mutex_;
  // Atomic because the token handler increments it without taking mutex_.
  std::atomic<int> refreshes_ = 0;
  int reject_tokens_until_ = 0;  // tokens "fresh-N" with N below it are refused
  std::map<std::string, int> pages_;
  std::string failing_calendar_;
  int failing_status_ = 404;
  std::deque<int> writes_;
};

// An empty summaryOverride and a missing color both come out as null. The writable listing keeps
// only the owner calendar.
TEST_F(CalendarCommandsTest, ListingCommandsAnswerWithTheirRecords) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct");
  EXPECT_EQ(
      answer_of(commands, "google_calendar_list_calendars", with_client("acct")),
      R"([{"id":"primary@x","summary":"Me","primary":true,"backgroundColor":"#9fe1e7","summaryOverride":null},)"
      R"({"id":"holidays","summary":"Holidays","primary":false,"backgroundColor":null,"summaryOverride":null}])");
  EXPECT_EQ(
      answer_of(commands, "google_calendar_list_writable_calendars", with_client("acct")),
      R"([{"id":"primary@x","summary":"Me","primary":true,"backgroundColor":"#9fe1e7","summaryOverride":null}])");
  // One refresh served both commands.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
}

TEST_F(CalendarCommandsTest, EventsComeCalendarAfterCalendarAcrossFortyPages) {
  pages_["B"] = 40;
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct");
  // calendarIds are read in the given order and duplicates are read again: B's 40 pages, then A
  // twice, gives 42 events.
  const auto answer = commands.invoke(
      "google_calendar_list_events",
      with_client(
          "acct",
          R"(,"timeMin":"2024-05-01T00:00:00Z","timeMax":"2024-06-01T00:00:00Z","calendarIds":["B","A","A"])"));
  ASSERT_EQ(answer.kind, Kind::Resolved) << answer.body;
  const auto events = json::parse_strict(answer.body).value();
  ASSERT_EQ(events.size(), 42u);
  EXPECT_EQ(
      events[0].dump(),
      R"({"accountId":"acct","allDay":false,"calendarId":"B","end":"2024-05-02T10:00:00Z","htmlLink":"","id":"B-1","start":"2024-05-02T09:00:00Z","title":"Shoot"})");
  EXPECT_EQ(events[39]["id"], "B-40");
  EXPECT_EQ(events[40]["id"], "A-1");
  EXPECT_EQ(events[41]["id"], "A-1");
  // dump() sorts keys, so the raw body is checked separately to show that each record starts with
  // id, then accountId.
  EXPECT_EQ(answer.body.substr(0, 24), R"([{"id":"B-1","accountId")");

  // Exceeding the page limit surfaces as an internal answer carrying the events-layer message.
  pages_["B"] = 41;
  EXPECT_EQ(
      answer_of(commands, "google_calendar_list_events",
                with_client("acct", R"(,"timeMin":"","timeMax":"","calendarIds":["B"])")),
      R"({"code":"internal","message":"events request returned more than 40 pages; narrow the date range"})");
}

TEST_F(CalendarCommandsTest, OneFailingCalendarFailsTheWholeListing) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct");
  const std::string two =
      with_client("acct", R"(,"timeMin":"a","timeMax":"b","calendarIds":["A","B"])");
  failing_calendar_ = "B";
  failing_status_ = 404;
  // The 404 on B is not classified for the events read, so it stays an internal answer with the
  // redacted empty body.
  EXPECT_EQ(
      answer_of(commands, "google_calendar_list_events", two),
      R"({"code":"internal","message":"events request failed (404 Not Found): <unparseable error body>"})");

  // A 401 on the second calendar: the retry with a fresh token reads from the first calendar again.
  failing_calendar_ = "B";
  failing_status_ = 401;
  const auto retried = commands.invoke("google_calendar_list_events", two);
  ASSERT_EQ(retried.kind, Kind::Resolved) << retried.body;
  EXPECT_EQ(json::parse_strict(retried.body).value().size(), 2u);
  // A is read three times: once in the 404 run, then before and after the retry in the 401 run.
  // Two tokens were issued, the first refresh and the retry's refresh.
  EXPECT_EQ(fake_.requests_to("/calendar/v3/calendars/A").size(), 3u);
  EXPECT_EQ(fake_.requests_to("/token").size(), 2u);

  // No calendars: nothing is read, but a token is still needed.
  EXPECT_EQ(answer_of(commands, "google_calendar_list_events",
                      with_client("acct", R"(,"timeMin":"a","timeMax":"b","calendarIds":[])")),
            "[]");
  // An account that was never stored answers calendar_not_connected instead of an internal error.
  EXPECT_EQ(answer_of(commands, "google_calendar_list_events",
                      with_client("nobody", R"(,"timeMin":"a","timeMax":"b","calendarIds":[])")),
            R"({"code":"calendar_not_connected","message":"Google Calendar is not connected"})");
}

TEST_F(CalendarCommandsTest, AnInvalidAccountIdFailsBeforeAnyTokenOrRequest) {
  CalendarCommands commands(fake_);
  const std::string shoot_day = fmt::format(
      R"(,"calendarId":"c","event":{{"shootDayId":"{}","title":"t","start":"s","end":"e","allDay":true}})",
      SHOOT_DAY);
  // Rejected ids: empty, one with a space, one with non-ASCII bytes, and 256 characters. Every
  // command, disconnect included, answers the same error, and no request at all reaches the
  // server.
  for (const std::string& account :
       {std::string(), std::string("a b"), std::string("caf\xC3\xA9"), std::string(256, 'a')}) {
    for (const auto& [command, extra] : std::vector<std::pair<std::string, std::string>>{
             {"google_calendar_list_calendars", ""},
             {"google_calendar_list_writable_calendars", ""},
             {"google_calendar_list_events", R"(,"timeMin":"a","timeMax":"b","calendarIds":["A"])"},
             {"google_calendar_create_lumivar_calendar", ""},
             {"google_calendar_upsert_shoot_day_event", shoot_day},
             {"google_calendar_delete_shoot_day_event",
              fmt::format(R"(,"calendarId":"c","shootDayId":"{}")", SHOOT_DAY)},
             {"google_calendar_disconnect", ""}}) {
      EXPECT_EQ(answer_of(commands, command, with_client(account, extra)),
                R"({"code":"internal","message":"invalid Google account id"})")
          << command;
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CalendarCommandsTest, EveryErrorClassReachesTheAnswerWithItsCode) {
  // The event is given in its five-element array form.
  const std::string upsert_args = with_client(
      "acct",
      fmt::format(R"(,"calendarId":"c","event":["{}","Oak School","2024-05-01","2024-05-02",true])",
                  SHOOT_DAY));
  struct Case {
    std::string name;
    std::initializer_list<int> writes;
    std::string answer;
  };
  // {404, 404} means the first write is not found and the follow-up write is refused as well.
  // {404, 200} means the follow-up succeeds and the answer is the event id.
  const Case cases[] = {
      {"insufficient scope",
       {403},
       R"({"code":"calendar_reauthorize_required","message":"the stored Google grant is missing a scope this operation needs"})"},
      {"calendar missing",
       {404, 404},
       R"({"code":"internal","message":"the Google Calendar resource does not exist"})"},
      {"id taken",
       {409},
       R"({"code":"internal","message":"the Google Calendar resource id is already taken"})"},
      {"other refusal",
       {500},
       R"({"code":"internal","message":"shoot day event update failed (500 Internal Server Error): {\"error\":{\"code\":500,\"message\":\"backend\"}}"})"},
      {"created", {404, 200}, "\"" + std::string(EVENT_ID) + "\""},
  };
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_writes(c.writes);
    EXPECT_EQ(answer_of(commands, "google_calendar_upsert_shoot_day_event", upsert_args), c.answer);
  }

  // Unauthorized twice: the retry's fresh token is rejected as well.
  {
    std::lock_guard lock(mutex_);
    // Every fresh token is now refused, including the one the retry refreshes.
    reject_tokens_until_ = 1000;
  }
  EXPECT_EQ(
      answer_of(commands, "google_calendar_upsert_shoot_day_event", upsert_args),
      R"({"code":"calendar_reauthorize_required","message":"Google rejected a freshly refreshed token; reconnect required"})");
  // A second call after that reports the refresh token itself as no longer valid.
  EXPECT_EQ(
      answer_of(commands, "google_calendar_upsert_shoot_day_event", upsert_args),
      R"({"code":"calendar_reauthorize_required","message":"Google refresh token is no longer valid; reconnect required"})");

  // A bad shoot day id fails after the token was obtained, before any request.
  const size_t writes_before = fake_.requests_to("/calendar/v3/calendars/c").size();
  // Seeding again before the delete means the failure comes from the shoot day id rather than the
  // credential.
  seed_account(commands.state(), "acct");
  EXPECT_EQ(answer_of(commands, "google_calendar_delete_shoot_day_event",
                      with_client("acct", R"(,"calendarId":"c","shootDayId":"x")")),
            R"({"code":"internal","message":"shoot day id is not a UUID"})");
  EXPECT_EQ(fake_.requests_to("/calendar/v3/calendars/c").size(), writes_before);
}

TEST_F(CalendarCommandsTest, ARequestWithoutAnswerIsNetworkUnavailableWithoutItsCalendarId) {
  testing::RefusingPort closed;
  fake_.point_api_at(closed.url(""));
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct");
  // The calendar id is hidden as "<calendar-id>", while the event id stays in the printed URL.
  EXPECT_EQ(
      answer_of(commands, "google_calendar_delete_shoot_day_event",
                with_client("acct", fmt::format(R"(,"calendarId":"my calendar","shootDayId":"{}")",
                                                SHOOT_DAY))),
      fmt::format(
          R"({{"code":"network_unavailable","message":"connect error for {}/calendar/v3/calendars/<calendar-id>/events/{}"}})",
          closed.url(""), EVENT_ID));
  // Reading the calendar list through the same refusing API base also answers network_unavailable.
  EXPECT_EQ(
      json::parse_strict(answer_of(commands, "google_calendar_list_calendars", with_client("acct")))
          .value()["code"],
      "network_unavailable");
}

TEST_F(CalendarCommandsTest, AMirrorAccessConnectionMirrorsAShootDay) {
  testing::CapturedLog log;
  CalendarCommands commands(fake_);
  // The connect flow runs the authorisation redirect and code exchange. The id token names the
  // account "1234", and mirror access is recorded for it.
  const auto connected = commands.invoke(
      "google_calendar_connect", R"({"clientId":"cid","clientSecret":"s3cret","access":"mirror"})");
  ASSERT_EQ(connected.kind, Kind::Resolved) << connected.body;
  EXPECT_EQ(
      answer_of(commands, "google_calendar_accounts", "{}"),
      R"([{"accountId":"1234","accountEmail":"photographer@example.com","needsReauthorize":false,"mirrorAccess":true}])");

  EXPECT_EQ(
      answer_of(commands, "google_calendar_create_lumivar_calendar", with_client("1234")),
      R"({"id":"lumivar@group","summary":"Lumivar","primary":false,"backgroundColor":null,"summaryOverride":null})");
  const std::string event = fmt::format(
      R"(,"calendarId":"lumivar@group","event":{{"allDay":false,"end":"2024-05-01T15:00:00+02:00","title":"Oak School","start":"2024-05-01T08:00:00+02:00","shootDayId":"{}","extra":1}})",
      SHOOT_DAY);
  // The first upsert finds no event (404) and then writes it (200). The second upsert's single 200
  // shows an existing event being updated in one write.
  script_writes({404, 200});
  EXPECT_EQ(
      answer_of(commands, "google_calendar_upsert_shoot_day_event", with_client("1234", event)),
      "\"" + std::string(EVENT_ID) + "\"");
  script_writes({200});
  EXPECT_EQ(
      answer_of(commands, "google_calendar_upsert_shoot_day_event", with_client("1234", event)),
      "\"" + std::string(EVENT_ID) + "\"");
  // Deleting an event that answers 410 still resolves, with null.
  script_writes({410});
  EXPECT_EQ(answer_of(commands, "google_calendar_delete_shoot_day_event",
                      with_client("1234",
                                  fmt::format(R"(,"calendarId":"lumivar@group","shootDayId":"{}")",
                                              SHOOT_DAY))),
            "null");

  // The connection's token served every call; the inserted body is the shoot day as given.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
  // Index 1 is the insert that followed the first 404. The "extra" key in the event argument does
  // not reach the body, and the start and end go out as dateTime because allDay is false.
  const auto inserted = fake_.requests_to("/calendar/v3/calendars/lumivar%40group/events").at(1);
  EXPECT_EQ(inserted.method, "POST");
  EXPECT_EQ(
      inserted.body,
      R"({"id":"1u7qqmuppd39v8b5e237ea4l1o","summary":"Oak School","start":{"dateTime":"2024-05-01T08:00:00+02:00"},)"
      R"("end":{"dateTime":"2024-05-01T15:00:00+02:00"},"status":"confirmed"})");
  EXPECT_EQ(inserted.authorization, "Bearer fresh-100");
  // None of the client secret, tokens or authorisation code may appear in the captured log.
  expect_no_secret_logged(log, {"s3cret", "fresh-100", "refresh-first", "c0de"});
}

TEST_F(CalendarCommandsTest, AShootDayEventArgumentIsCheckedBeforeAnyStep) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct");
  const auto answer = [&](const std::string& event) {
    return answer_of(commands, "google_calendar_upsert_shoot_day_event",
                     with_client("acct", R"(,"calendarId":"c","event":)" + event));
  };
  const std::string prefix =
      "invalid args `event` for command `google_calendar_upsert_shoot_day_event`: ";
  // The event argument is validated before any token or request. The array form needs exactly five
  // elements, the object form needs every field with the right type, and a plain string is
  // refused. Each message names the argument and the command.
  EXPECT_EQ(
      answer(R"(["a","t","s","e"])"),
      prefix + "invalid length 4, expected struct GoogleCalendarShootDayEvent with 5 elements");
  EXPECT_EQ(answer(R"(["a","t","s","e",true,1])"),
            prefix + "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(answer(R"({"shootDayId":"a","title":"t","start":"s","end":"e"})"),
            prefix + "missing field `allDay`");
  EXPECT_EQ(answer(R"({"title":"t","start":"s","end":"e","allDay":true})"),
            prefix + "missing field `shootDayId`");
  EXPECT_EQ(answer(R"({"shootDayId":"a","title":"t","start":"s","end":"e","allDay":"true"})"),
            prefix + "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(answer(R"("a")"),
            prefix + "invalid type: string \"a\", expected struct GoogleCalendarShootDayEvent");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CalendarCommandsTest, TheAccountListingFollowsTheIndex) {
  CalendarCommands commands(fake_);
  EXPECT_EQ(answer_of(commands, "google_calendar_accounts", "{}"), "[]");
  // Accounts are listed in index order (b-first, a-second, c-third), not sorted by id.
  seed_account(commands.state(), "b-first", std::nullopt);
  ASSERT_TRUE(save_google_credential(
      commands.state().account_store(),
      StoredCredential{"a-second", "a@example.com", "r", {read_scope(), events_scope(), "other"}}));
  ASSERT_TRUE(save_google_credential(
      commands.state().account_store(),
      StoredCredential{
          "c-third", "c@example.com", "r", {"x", app_created_scope(), events_scope()}}));
  // A credential that can't be parsed still gets a row, with an empty email and needsReauthorize
  // true.
  ASSERT_TRUE(fake_.store().set("google-calendar:c-third", "{broken"));
  EXPECT_EQ(
      answer_of(commands, "google_calendar_accounts", "{}"),
      R"([{"accountId":"b-first","accountEmail":"b-first@example.com","needsReauthorize":true,"mirrorAccess":true},)"
      R"({"accountId":"a-second","accountEmail":"a@example.com","needsReauthorize":false,"mirrorAccess":false},)"
      R"({"accountId":"c-third","accountEmail":"","needsReauthorize":true,"mirrorAccess":false}])");
  // An unreadable index fails the whole listing instead of returning the rows it could read.
  ASSERT_TRUE(fake_.store().set("google-calendar-accounts", "nope"));
  EXPECT_EQ(
      answer_of(commands, "google_calendar_accounts", "{}"),
      R"({"code":"calendar_reauthorize_required","message":"the stored Google credential is unreadable; reconnect required"})");
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
