/*
 * Tests the shoot-day mirror. It covers the pure helpers that derive an event id from a UUID,
 * render the event body and build event URLs. It then covers the HTTP flows against a FakeGoogle:
 * upserting and deleting events, and finding or creating the product calendar. MirrorTest routes
 * every event request to one handler that answers with statuses queued by script(), one per
 * request, so each case can trace the methods the upsert sent. ProductCalendarTest serves a
 * configurable calendar list and create answer.
 */
#include "integrations/google_calendar/mirror.h"

#include <deque>

#include <gtest/gtest.h>

#include "google_fakes.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

constexpr std::string_view SHOOT_DAY = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view EVENT_ID = "1u7qqmuppd39v8b5e237ea4l1o";  // base32hex of its 16 bytes

// All five forms name the same 16 bytes. Upper case, braces, a lowercase urn:uuid: prefix and
// missing hyphens are all accepted.
TEST(ShootDayEventId, EveryAcceptedUuidFormGivesTheSameId) {
  for (const char* form :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5bd9cb469fa16570867728950e"}) {
    EXPECT_EQ(shoot_day_event_id(form).value(), EVENT_ID) << form;
  }
  // 16 bytes are 128 bits, or 26 base32hex characters of 5 bits each; the last one carries 3 bits
  // plus 2 zero pad bits. With all bits set that last character is 11100, value 28, which is s.
  EXPECT_EQ(shoot_day_event_id("00000000-0000-0000-0000-000000000000").value(),
            std::string(26, '0'));
  EXPECT_EQ(shoot_day_event_id("ffffffff-ffff-ffff-ffff-ffffffffffff").value(),
            "vvvvvvvvvvvvvvvvvvvvvvvvvs");  // 25 "v", then "s"

  // Rejected: an uppercase prefix, surrounding spaces, a missing digit, a misplaced hyphen, a
  // non-hex g, parentheses and the empty string. Each gives the same message.
  for (const char* bad :
       {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", " 0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950e ", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "(0f8fad5b-d9cb-469f-a165-70867728950e)", ""}) {
    auto id = shoot_day_event_id(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error().message(), "shoot day id is not a UUID");
  }
}

TEST(ShootDayEventBody, TextsGoUnderDateOrDateTimeByteForByte) {
  // An all-day event puts both texts under date and a timed one under dateTime. Neither text is
  // validated, so "x" passes through, and status is always confirmed.
  const GoogleCalendarShootDayEvent all_day{std::string(SHOOT_DAY), "Oak School: day 1",
                                            "2024-05-01", "2024-05-01", true};
  EXPECT_EQ(
      shoot_day_event_body_json(build_shoot_day_event(std::string(EVENT_ID), all_day)),
      R"({"id":"1u7qqmuppd39v8b5e237ea4l1o","summary":"Oak School: day 1","start":{"date":"2024-05-01"},)"
      R"("end":{"date":"2024-05-01"},"status":"confirmed"})");
  const GoogleCalendarShootDayEvent timed{std::string(SHOOT_DAY), "", "2024-05-01T09:00:00 local",
                                          "x", false};
  EXPECT_EQ(
      shoot_day_event_body_json(build_shoot_day_event("id", timed)),
      R"({"id":"id","summary":"","start":{"dateTime":"2024-05-01T09:00:00 local"},"end":{"dateTime":"x"},"status":"confirmed"})");
  // The calendar id is percent-encoded as one path segment: a space becomes %20 and / becomes %2F.
  EXPECT_EQ(shoot_day_event_url("https://api", "a b/c", "id"),
            "https://api/calendar/v3/calendars/a%20b%2Fc/events/id");
}

// A calendar whose event requests answer with scripted statuses, in order.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler serves all three routes and pops the next scripted status, answering 500 when
    // the queue is empty. The lock matters because the server thread runs this while the test
    // thread calls script().
    const auto scripted = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = statuses_.empty() ? 500 : statuses_.front();
      if (!statuses_.empty()) statuses_.pop_front();
      // A 403 carries the insufficientPermissions reason, which the cases below expect to surface
      // as InsufficientScope.
      if (res.status == 403)
        res.set_content(R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})",
                        "application/json");
    };
    // The PUT and DELETE patterns need an event id segment, while the POST pattern matches the
    // collection address.
    fake_.on("PUT", R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", scripted);
    fake_.on("POST", R"(/calendar/v3/calendars/([^/]+)/events)", scripted);
    fake_.on("DELETE", R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", scripted);
    fake_.start();
    state_ = fake_.make_state();
  }

  // Replaces any leftover statuses, so a case that consumed fewer statuses than it queued does not
  // leak them into the next.
  void script(std::initializer_list<int> statuses) {
    std::lock_guard lock(mutex_);
    statuses_ = statuses;
  }
  // Takes the requests from index first on, so a case sees only the methods it caused.
  std::vector<std::string> methods_since(size_t first) const {
    std::vector<std::string> out;
    const auto seen = fake_.requests();
    for (size_t i = first; i < seen.size(); ++i) out.push_back(seen[i].method);
    return out;
  }

  // Uses a fixed token and a calendar id containing @, whose encoding is checked later.
  std::expected<std::string, GoogleCalendarError> upsert(std::string_view calendar = "cal@group") {
    return upsert_shoot_day_event(
        state_->http_client(), state_->endpoints(), "tok", calendar,
        {std::string(SHOOT_DAY), "Oak School", "2024-05-01", "2024-05-02", true});
  }

  FakeGoogle fake_;
  std::unique_ptr<GoogleCalendarState> state_;
  std::mutex mutex_;
  std::deque<int> statuses_;
};

TEST_F(MirrorTest, UpsertUpdatesThenInsertsThenUpdatesAgain) {
  struct Case {
    std::initializer_list<int> statuses;
    std::vector<std::string> methods;
    std::optional<Kind> failure;
  };
  // Trace of {404, 409, 200}: the PUT to the event address finds nothing, the POST to the
  // collection reports the id taken, and the retried PUT succeeds, returning the derived id. 404
  // and 410 both lead to an insert. A 409 on the first PUT is not retried, and a 404 on the POST
  // is final.
  const Case cases[] = {
      {{200}, {"PUT"}, std::nullopt},
      {{404, 200}, {"PUT", "POST"}, std::nullopt},
      {{410, 201}, {"PUT", "POST"}, std::nullopt},
      {{404, 409, 200}, {"PUT", "POST", "PUT"}, std::nullopt},
      {{404, 409, 404}, {"PUT", "POST", "PUT"}, Kind::NotFound},
      {{409}, {"PUT"}, Kind::Conflict},
      {{404, 404}, {"PUT", "POST"}, Kind::NotFound},
      {{401}, {"PUT"}, Kind::Unauthorized},
      {{403}, {"PUT"}, Kind::InsufficientScope},
      {{404, 403}, {"PUT", "POST"}, Kind::InsufficientScope},
  };
  for (const auto& c : cases) {
    // Counting before scripting lets methods_since isolate this case's requests.
    const size_t before = fake_.requests().size();
    script(c.statuses);
    auto id = upsert();
    EXPECT_EQ(methods_since(before), c.methods);
    if (c.failure) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().kind, *c.failure);
    } else {
      EXPECT_EQ(id.value(), EVENT_ID);
    }
  }
  // The same body, with the derived id, goes to the event address and the collection.
  const auto seen = fake_.requests();
  // Index 0 is the first case's PUT; indexes 1 and 2 are the second case's PUT and POST. The @ in
  // the calendar id is sent as %40.
  EXPECT_EQ(seen[1].target, "/calendar/v3/calendars/cal%40group/events/" + std::string(EVENT_ID));
  EXPECT_EQ(seen[2].target, "/calendar/v3/calendars/cal%40group/events");
  EXPECT_EQ(seen[1].body, seen[2].body);
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].authorization, "Bearer tok");
  EXPECT_NE(seen[1].body.find(R"("id":"1u7qqmuppd39v8b5e237ea4l1o")"), std::string::npos);
}

TEST_F(MirrorTest, OtherRefusalsNameTheOperation) {
  // An empty 500 body yields "<unparseable error body>", and the message names the PUT step as
  // update.
  script({500});
  EXPECT_EQ(upsert().error().message(),
            "shoot day event update failed (500 Internal Server Error): <unparseable error body>");
  // After the PUT's 404, the POST's 502 is reported as the insert step.
  script({404, 502});
  EXPECT_EQ(upsert().error().message(),
            "shoot day event insert failed (502 Bad Gateway): <unparseable error body>");
}

TEST_F(MirrorTest, DeletingAGoneEventSucceeds) {
  struct Case {
    int status;
    std::optional<std::string> failure;
  };
  // 404 and 410 mean the event is already gone and count as success, while 409 maps to the
  // taken-id message.
  const Case cases[] = {
      {204, std::nullopt},
      {404, std::nullopt},
      {410, std::nullopt},
      {409, "the Google Calendar resource id is already taken"},
      {500, "shoot day event delete failed (500 Internal Server Error): <unparseable error body>"},
  };
  for (const auto& c : cases) {
    script({c.status});
    auto deleted =
        delete_shoot_day_event(state_->http_client(), state_->endpoints(), "tok", "cal", SHOOT_DAY);
    EXPECT_EQ(deleted.has_value(), !c.failure) << c.status;
    if (c.failure) {
      EXPECT_EQ(deleted.error().message(), *c.failure);
    }
  }
  // The last request is the 500 case's DELETE, sent with an empty body.
  const auto last = fake_.requests().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.body, "");
}

TEST_F(MirrorTest, ABadShootDayIdSendsNothingAndCalendarIdsStayOutOfTransportTexts) {
  auto bad = delete_shoot_day_event(state_->http_client(), state_->endpoints(), "tok", "cal",
                                    "not-a-uuid");
  // The UUID is checked before any request is sent; requests() is empty because each TEST_F gets a
  // fresh fixture and fake.
  EXPECT_EQ(bad.error().message(), "shoot day id is not a UUID");
  EXPECT_TRUE(fake_.requests().empty());

  testing::RefusingPort closed;
  // A copy of the settings with only the API base moved to a port that refuses connections, as the
  // expected connect error shows.
  GoogleCalendarSettings settings = state_->endpoints();
  settings.api_base = closed.url("");
  auto failed = upsert_shoot_day_event(state_->http_client(), settings, "tok", "private calendar",
                                       {std::string(SHOOT_DAY), "t", "s", "e", false});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  // The transport message carries the URL with the calendar id replaced by <calendar-id>, so
  // "private calendar" never appears, while the event id stays.
  EXPECT_EQ(failed.error().message(),
            "connect error for " + closed.url("/calendar/v3/calendars/<calendar-id>/events/") +
                std::string(EVENT_ID));
}

class ProductCalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // list_ is read at request time, so each test sets it before calling ensure().
    fake_.on("GET", "/calendar/v3/users/me/calendarList",
             [this](const httplib::Request&, httplib::Response& res) {
               res.set_content(list_, "application/json");
             });
    fake_.on("POST", "/calendar/v3/calendars",
             [this](const httplib::Request&, httplib::Response& res) {
               res.status = create_status_;
               res.set_content(created_, "application/json");
             });
    fake_.start();
    state_ = fake_.make_state();
  }
  std::expected<GoogleCalendarSummary, GoogleCalendarError> ensure() {
    return ensure_product_calendar(state_->http_client(), state_->endpoints(), "tok");
  }

  FakeGoogle fake_;
  std::unique_ptr<GoogleCalendarState> state_;
  std::string list_;
  std::string created_ =
      R"({"kind":"calendar#calendar","id":"new@group","summary":"Lumivar","timeZone":"UTC"})";
  int create_status_ = 200;
};

TEST_F(ProductCalendarTest, AWritableCalendarNamedLumivarIsReusedFirstComeFirstServed) {
  // Only an exact, case-sensitive summary of Lumivar counts, summaryOverride does not make a
  // match, and reader access is skipped. The first owner or writer match wins, here first over
  // second.
  list_ = R"({"items":[
      {"id":"reader","summary":"Lumivar","accessRole":"reader"},
      {"id":"case","summary":"lumivar","accessRole":"owner"},
      {"id":"space","summary":"Lumivar ","accessRole":"owner"},
      {"id":"override","summary":"Other","summaryOverride":"Lumivar","accessRole":"owner"},
      {"id":"first","summary":"Lumivar","accessRole":"writer","backgroundColor":"#123","summaryOverride":"Shoots"},
      {"id":"second","summary":"Lumivar","accessRole":"owner"}]})";
  // The reused entry keeps its backgroundColor and summaryOverride, and no create request is
  // posted.
  EXPECT_EQ(ensure().value(), (GoogleCalendarSummary{"first", "Lumivar", false, "#123", "Shoots"}));
  EXPECT_TRUE(fake_.requests_to("/calendar/v3/calendars").empty());
}

TEST_F(ProductCalendarTest, WithoutOneANewCalendarIsCreated) {
  // The only Lumivar entry is read-only, so every ensure() call in this test posts a create
  // request.
  list_ = R"({"items":[{"id":"reader","summary":"Lumivar","accessRole":"reader"}]})";
  EXPECT_EQ(ensure().value(),
            (GoogleCalendarSummary{"new@group", "Lumivar", false, std::nullopt, std::nullopt}));
  const auto posted = fake_.requests_to("/calendar/v3/calendars");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"summary":"Lumivar"})");
  EXPECT_EQ(posted[0].content_type, "application/json");

  // An answer without a summary takes Lumivar, an empty summary is kept, and an answer without an
  // id fails to decode.
  created_ = R"({"id":"x"})";
  EXPECT_EQ(ensure().value().summary, "Lumivar");
  created_ = R"({"id":"x","summary":""})";
  EXPECT_EQ(ensure().value().summary, "");
  created_ = R"({"summary":"Lumivar"})";
  EXPECT_EQ(ensure().error().message(), "decode error");
  // 409 maps to Conflict; other refusals quote the body verbatim after the status.
  create_status_ = 409;
  EXPECT_EQ(ensure().error().kind, Kind::Conflict);
  create_status_ = 400;
  created_ = R"({"error":{"code":400,"message":"bad"}})";
  EXPECT_EQ(ensure().error().message(),
            R"(calendar create failed (400 Bad Request): {"error":{"code":400,"message":"bad"}})");
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
