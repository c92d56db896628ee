/*
 * Tests the Google Calendar API layer. It covers decoding calendar-list and event pages into
 * records, filtering events and writable calendars, redacting error bodies, sorting HTTP failures
 * into error kinds, and the fetch functions that page through a local FakeGoogle server. The plain
 * tests pass JSON text straight to the decoders and classifiers. The CalendarApiTest fixture
 * registers handlers in SetUp whose answers follow its member fields, then starts the server and
 * builds the GoogleCalendarState whose client and endpoints every fetch uses. A test sets those
 * fields before calling a fetch, and the handlers read them again on each request.
 */
#include "integrations/google_calendar/api.h"

#include <gtest/gtest.h>

#include "google_fakes.h"
#include "integrations/google_calendar/error_body.h"
#include "integrations/google_calendar/mirror.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

// Decodes one events page, then filters it for account "acct" and calendar "cal". If decoding
// fails, the error text is recorded as a test failure and an empty list is returned, so later
// checks fail on content instead of dereferencing an empty result.
std::vector<GoogleCalendarEvent> events_of_page(const std::string& body) {
  auto page = decode_events_response(body);
  EXPECT_TRUE(page.has_value()) << page.error();
  return page ? filter_calendar_events(page->items, "acct", "cal")
              : std::vector<GoogleCalendarEvent>{};
}

TEST(CalendarRecords, CalendarListEntriesConvertWithTheirFallbacks) {
  // An object without "items" decodes to an empty list. A null "items", an entry lacking "id", or
  // text after the JSON each fail the whole response.
  auto empty = decode_calendar_list_response("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(decode_calendar_list_response(R"({"items":null})").has_value());
  EXPECT_FALSE(decode_calendar_list_response(R"({"items":[{"summary":"no id"}]})").has_value());
  EXPECT_FALSE(decode_calendar_list_response(R"({"items":[]} trailing)").has_value());

  // The entries mix the object form and a positional array form. The array entry "g" carries
  // "writer" in its fifth slot, which is what puts it in the writable list.
  auto list = decode_calendar_list_response(R"({"kind":"calendar#calendarList","items":[
      {"id":"a","primary":null,"summaryOverride":"","backgroundColor":"","accessRole":"reader"},
      {"id":"b","summary":"Work","primary":true,"summaryOverride":"Mine","backgroundColor":"#fff","accessRole":"owner"},
      {"id":"c","accessRole":"writer"},
      {"id":"d","accessRole":"Owner"},
      {"id":"e","accessRole":"freeBusyReader"},
      {"id":"f"},
      ["g", "Array form", false, null, "writer", null]]})");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->items.size(), 7u);
  // Entry "a" shows the fallbacks: a null "primary" reads as false and an empty summaryOverride
  // becomes nullopt, but an empty backgroundColor stays an empty string. Compare "f", where the
  // absent color gives nullopt.
  EXPECT_EQ(to_calendar_summary(list->items[0]),
            (GoogleCalendarSummary{"a", "", false, "", std::nullopt}));
  EXPECT_EQ(to_calendar_summary(list->items[1]),
            (GoogleCalendarSummary{"b", "Work", true, "#fff", "Mine"}));
  EXPECT_EQ(to_calendar_summary(list->items[5]),
            (GoogleCalendarSummary{"f", "", false, std::nullopt, std::nullopt}));

  // Only "b" (owner), "c" (writer) and "g" (writer) pass. "d" with "Owner" is dropped, so the role
  // match is case-sensitive, and reader, freeBusyReader and a missing role are dropped too.
  std::vector<std::string> writable;
  for (const auto& summary : filter_writable_calendars(list->items)) writable.push_back(summary.id);
  EXPECT_EQ(writable, (std::vector<std::string>{"b", "c", "g"}));
}

TEST(CalendarRecords, OnlyShownEventsWithAStartAndAnEndAreConverted) {
  const auto events = events_of_page(R"({"items":[
      {"id":"timed","summary":"Shoot","start":{"dateTime":"2024-05-01T09:00:00+02:00","timeZone":"x"},
       "end":{"dateTime":"2024-05-01T17:00:00+02:00"},"htmlLink":"https://cal/e1"},
      {"id":"allday","start":{"date":"2024-05-02"},"end":{"date":"2024-05-03"}},
      {"id":"both","start":{"date":"2024-05-02","dateTime":"2024-05-02T08:00:00Z"},"end":{"date":"2024-05-03"}},
      {"id":"mixed","start":{"date":"2024-05-02"},"end":{"dateTime":"2024-05-02T10:00:00Z"}},
      {"id":"free","transparency":"transparent","start":{"date":"d"},"end":{"date":"d"}},
      {"id":"busy","transparency":"opaque","start":{"date":"d"},"end":{"date":"d"}},
      {"id":"declined","attendees":[{"self":true,"responseStatus":"declined"}],"start":{"date":"d"},"end":{"date":"d"}},
      {"id":"other-declined","attendees":[{"responseStatus":"declined"},{"self":false,"responseStatus":"declined"}],
       "start":{"date":"d"},"end":{"date":"d"}},
      {"id":"tentative","attendees":[{"self":true,"responseStatus":"tentative"}],"start":{"date":"d"},"end":{"date":"d"}},
      {"id":"no-end","start":{"date":"d"}},
      {"id":"empty-end","start":{"date":"d"},"end":{}},
      {"id":"empty-start","start":{"timeZone":"x"},"end":{"date":"d"}}]})");
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.id);
  // Input order is kept. "free" (transparent) is dropped, as are "declined" (the self attendee
  // declined) and "no-end", "empty-end" and "empty-start", each of which lacks a start or end with
  // a date or dateTime. "other-declined" survives because no attendee marked self declined, and
  // "tentative" survives too.
  EXPECT_EQ(ids, (std::vector<std::string>{"timed", "allday", "both", "mixed", "busy",
                                           "other-declined", "tentative"}));
  ASSERT_EQ(events.size(), 7u);
  // The start's timeZone is not carried over; a dateTime start gives all_day false, and htmlLink
  // is copied as is.
  EXPECT_EQ(events[0],
            (GoogleCalendarEvent{"timed", "acct", "cal", "Shoot", "2024-05-01T09:00:00+02:00",
                                 "2024-05-01T17:00:00+02:00", false, "https://cal/e1"}));
  EXPECT_EQ(events[1], (GoogleCalendarEvent{"allday", "acct", "cal", "", "2024-05-02", "2024-05-03",
                                            true, ""}));
  // For "both", the start's dateTime wins over its date, so the event is timed. For "mixed",
  // all_day follows the start's date while end keeps the end's dateTime.
  EXPECT_FALSE(events[2].all_day);
  EXPECT_EQ(events[2].start, "2024-05-02T08:00:00Z");
  EXPECT_TRUE(events[3].all_day);
  EXPECT_EQ(events[3].end, "2024-05-02T10:00:00Z");
}

TEST(CalendarRecords, OneMalformedEventFailsItsWholePage) {
  // Each case fails the whole page: an item without id, null attendees, a null self flag, a start
  // given as a string or an array instead of an object, a repeated key, or a numeric
  // nextPageToken.
  for (const char* page :
       {R"({"items":[{"start":{"date":"d"},"end":{"date":"d"}}]})",
        R"({"items":[{"id":"x","attendees":null}]})",
        R"({"items":[{"id":"x","attendees":[{"self":null}]}]})",
        R"({"items":[{"id":"x","start":"2024-05-01"}]})", R"({"items":[{"id":"x","id":"y"}]})",
        R"({"items":[],"nextPageToken":5})", R"({"items":[{"id":"x","start":["d"]}]})"}) {
    EXPECT_FALSE(decode_events_response(page).has_value()) << page;
  }
  // In the array form, start sits at index 3 as a [date, dateTime] pair. Adding an eighth element
  // makes the array too long and fails decoding.
  auto array_form =
      decode_events_response(R"({"items":[["x",null,null,["d",null],["d",null],null,[]]]})");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->items.at(0).start->date, "d");
  EXPECT_FALSE(
      decode_events_response(R"({"items":[["x",null,null,["d",null],["d",null],null,[],1]]})"));
}

// The output is re-serialised with sorted keys and no whitespace (so "b" then "a" comes out as "a"
// then "b"). String values anywhere under summary, code, access_token, refresh_token, id_token or
// client_secret become "<redacted>", while numbers such as 403 and 7 are kept. A body whose top
// level is not an object, an empty body, or 100000 nested brackets all become "<unparseable error
// body>".
TEST(ErrorBodyRedaction, HidesSecretsAndTitlesButKeepsNumericCodes) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"error": {"code": 403, "message": "Forbidden"}})",
       R"({"error":{"code":403,"message":"Forbidden"}})"},
      {R"({"b":1,"a":{"summary":"Private shoot"}})", R"({"a":{"summary":"<redacted>"},"b":1})"},
      {R"({"code":"x","list":[{"code":"y"},{"access_token":"t","refresh_token":"r"}],"id_token":"i","client_secret":"s"})",
       R"({"client_secret":"<redacted>","code":"<redacted>","id_token":"<redacted>","list":[{"code":"<redacted>"},{"access_token":"<redacted>","refresh_token":"<redacted>"}]})"},
      {R"({"summary":{"code":"nested"}})", R"({"summary":{"code":"<redacted>"}})"},
      {R"({"refresh_token":["1//secret",7],"access_token":{"value":"ya29.secret","n":[{"x":"t"}]}})",
       R"({"access_token":{"n":[{"x":"<redacted>"}],"value":"<redacted>"},"refresh_token":["<redacted>",7]})"},
      {"plain text", "<unparseable error body>"},
      {"[1,2]", "<unparseable error body>"},
      {R"("string")", "<unparseable error body>"},
      {"", "<unparseable error body>"},
      {std::string(100000, '['), "<unparseable error body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_google_error_body(c.body), c.want) << c.body;
}

// A WWW-Authenticate header with error="insufficient_scope" wins over any status, even 500. A
// header ending in a control byte is not read that way, so its 401 falls back to Unauthorized.
// Body markers count as a scope refusal only on 403; the same text on 400 gives a Message. 404 and
// 410 both map to NotFound, and 409 to Conflict. A Message reads "<operation> failed (<status>
// <reason>): <redacted body>".
TEST(ClassifyGoogleApiError, ScopeMarkersFirstThenTheStatus) {
  struct Case {
    int status;
    std::string www_authenticate;
    std::string body;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {401, R"(Bearer realm="x", error="insufficient_scope")", "", Kind::InsufficientScope, ""},
      {500, R"(Bearer error="insufficient_scope")", "", Kind::InsufficientScope, ""},
      {401, "Bearer error=\"insufficient_scope\"\x01", "", Kind::Unauthorized, ""},
      {403, "", R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})",
       Kind::InsufficientScope, ""},
      {403, "", "ACCESS_TOKEN_SCOPE_INSUFFICIENT", Kind::InsufficientScope, ""},
      {400, "", "insufficientPermissions", Kind::Message,
       "shoot day event update failed (400 Bad Request): <unparseable error body>"},
      {401, "", "", Kind::Unauthorized, ""},
      {404, "", "", Kind::NotFound, ""},
      {410, "", "", Kind::NotFound, ""},
      {409, "", "", Kind::Conflict, ""},
      {403, "", R"({"error":{"code":403,"message":"Rate Limit"}})", Kind::Message,
       R"(shoot day event update failed (403 Forbidden): {"error":{"code":403,"message":"Rate Limit"}})"},
  };
  for (const auto& c : cases) {
    http_client::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    // The header is added only when the case gives one, so the other cases send no
    // WWW-Authenticate at all.
    if (!c.www_authenticate.empty())
      response.headers.emplace_back("WWW-Authenticate", c.www_authenticate);
    const auto error = classify_google_api_error(response, "shoot day event update");
    EXPECT_EQ(error.kind, c.kind) << c.status << " " << c.body;
    if (c.kind == Kind::Message) {
      EXPECT_EQ(error.message(), c.text);
    }
  }
}

// The fixture's fields steer the FakeGoogle handlers, which read them on every request, so a test
// can change answers between fetches.
class CalendarApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("GET", "/calendar/v3/users/me/calendarList",
             [this](const httplib::Request&, httplib::Response& res) {
               res.status = list_status_;
               res.set_content(list_body_, "application/json");
             });
    fake_.on("GET", R"(/calendar/v3/calendars/([^/]+)/events)",
             [this](const httplib::Request& req, httplib::Response& res) {
               // Page tokens are the decimal page numbers the handler itself hands out, and a
               // request without pageToken is page 1.
               const int page =
                   req.has_param("pageToken") ? std::stoi(req.get_param_value("pageToken")) : 1;
               // The failing page answers fail_status_ with a body that carries the
               // insufficientPermissions reason. fail_page_ 0 never matches, because pages start
               // at 1.
               if (page == fail_page_) {
                 res.status = fail_status_;
                 res.set_content(
                     R"({"error":{"errors":[{"reason":"insufficientPermissions"}],"code":403}})",
                     "application/json");
                 return;
               }
               // Each page holds one all-day event with id "e<page>", so ids show which pages were
               // read and in what order.
               std::string body = R"({"items":[{"id":"e)" + std::to_string(page) +
                                  R"(","start":{"date":"d"},"end":{"date":"d"}}])";
               // A next token is sent only while page < pages_. Optionally the last page carries
               // an empty token, which must end paging rather than ask for more.
               if (page < pages_) body += R"(,"nextPageToken":")" + std::to_string(page + 1) + "\"";
               if (page == pages_ && empty_last_token_) body += R"(,"nextPageToken":"")";
               res.set_content(body + "}", "application/json");
             });
    fake_.start();
    state_ = fake_.make_state();
  }

  // The timeMin with a +02:00 offset checks that the query is percent-encoded.
  std::expected<std::vector<GoogleCalendarEvent>, GoogleCalendarError> events(
      std::string_view calendar = "cal") {
    return fetch_calendar_events(state_->http_client(), state_->endpoints(), "tok", "acct",
                                 calendar, "2024-05-01T00:00:00+02:00", "2024-06-01T00:00:00Z");
  }

  FakeGoogle fake_;
  std::unique_ptr<GoogleCalendarState> state_;
  int list_status_ = 200;
  std::string list_body_ = R"({"items":[{"id":"primary"}]})";
  int pages_ = 1;
  // 0 means no page fails.
  int fail_page_ = 0;
  int fail_status_ = 403;
  bool empty_last_token_ = false;
};

// The calendar list is one GET with no query string, carrying the token as a Bearer header.
TEST_F(CalendarApiTest, CalendarListIsOneBearerRequestWithoutQuery) {
  auto items = fetch_calendar_list(state_->http_client(), state_->endpoints(), "tok");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->at(0).id, "primary");
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/calendar/v3/users/me/calendarList");
  EXPECT_EQ(sent[0].authorization, "Bearer tok");

  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string text;
  };
  // Undecodable 200 bodies give a Message "decode error". A 401 gives Unauthorized. A 403 whose
  // body has no scope marker (the text sits in "message", not "reason") stays a Message naming the
  // calendar list request.
  const Case cases[] = {
      {200, "<html>", Kind::Message, "decode error"},
      {200, R"({"items":null})", Kind::Message, "decode error"},
      {401, "", Kind::Unauthorized, "Google API returned 401 Unauthorized"},
      {403, R"({"error":{"code":403,"message":"insufficientPermissions"}})", Kind::Message,
       R"(calendar list request failed (403 Forbidden): {"error":{"code":403,"message":"insufficientPermissions"}})"},
  };
  for (const auto& c : cases) {
    list_status_ = c.status;
    list_body_ = c.body;
    auto failed = fetch_calendar_list(state_->http_client(), state_->endpoints(), "tok");
    ASSERT_FALSE(failed.has_value()) << c.body;
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_EQ(failed.error().message(), c.text);
  }
}

// Forty pages of one event each come back whole. The first request carries singleEvents, orderBy
// and the encoded window, and each later request appends its pageToken.
TEST_F(CalendarApiTest, EventsArePagedUpToFortyPagesPerCalendar) {
  pages_ = 40;
  auto all = events();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 40u);
  EXPECT_EQ(all->front().id, "e1");
  EXPECT_EQ(all->back().id, "e40");
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 40u);
  const std::string first =
      "/calendar/v3/calendars/cal/events?singleEvents=true&orderBy=startTime"
      "&timeMin=2024-05-01T00%3A00%3A00%2B02%3A00&timeMax=2024-06-01T00%3A00%3A00Z";
  EXPECT_EQ(sent[0].target, first);
  EXPECT_EQ(sent[1].target, first + "&pageToken=2");
  EXPECT_EQ(sent[39].authorization, "Bearer tok");

  // With 41 pages, the 40th answer still holds a token. The fetch stops there with an error
  // instead of asking for page 41, so this run adds 40 requests and the total reaches 80.
  pages_ = 41;
  auto too_many = events();
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(),
            "events request returned more than 40 pages; narrow the date range");
  EXPECT_EQ(fake_.requests().size(), 80u);  // no 41st request

  // An empty token on the last page ends paging normally, so both events are returned.
  pages_ = 2;
  empty_last_token_ = true;
  EXPECT_EQ(events().value().size(), 2u);
}

// Page 3 of 5 fails, and the returned error replaces the events already read from pages 1 and 2. A
// 401 maps to Unauthorized.
TEST_F(CalendarApiTest, AFailedPageDiscardsTheEventsGathered) {
  pages_ = 5;
  fail_page_ = 3;
  fail_status_ = 401;
  EXPECT_EQ(events().error().kind, Kind::Unauthorized);
  // A scope refusal of the events read is not classified: it is the read's own message.
  fail_status_ = 403;
  auto refused = events();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Message);
  EXPECT_EQ(
      refused.error().message(),
      R"(events request failed (403 Forbidden): {"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})");
}

// The calendar id is percent-encoded byte by byte as UTF-8: space becomes %20, colon %3A and é
// %C3%A9.
TEST_F(CalendarApiTest, CalendarIdsAreEncodedInPathsAndHiddenInTransportTexts) {
  ASSERT_TRUE(events("team cal:é").has_value());
  EXPECT_TRUE(fake_.requests().at(0).target.starts_with(
      "/calendar/v3/calendars/team%20cal%3A%C3%A9/events?"));

  // RefusingPort gives a URL where the connection fails. The transport error then prints the
  // request URL with "<calendar-id>" in place of the id, and empty timeMin/timeMax values still
  // get as far as the connect attempt.
  testing::RefusingPort closed;
  GoogleCalendarSettings settings = state_->endpoints();
  settings.api_base = closed.url("");
  auto failed =
      fetch_calendar_events(state_->http_client(), settings, "tok", "acct", "team cal:é", "", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  EXPECT_EQ(failed.error().message(),
            "connect error for " + closed.url("/calendar/v3/calendars/<calendar-id>/events"));
}

TEST_F(CalendarApiTest, BearerTokensGoOnlyOverHttpsOrToAnAdmittedLoopbackFake) {
  GoogleCalendarSettings settings = state_->endpoints();
  settings.loopback_http_for_testing = false;
  auto refused = fetch_calendar_list(state_->http_client(), settings, "tok");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Transport);
  EXPECT_EQ(refused.error().message(),
            "builder error for " + fake_.base() + "/calendar/v3/users/me/calendarList");

  settings.loopback_http_for_testing = true;
  settings.api_base = "http://127.0.0.2:" + std::to_string(fake_.http().port());
  EXPECT_EQ(fetch_calendar_list(state_->http_client(), settings, "tok").error().kind,
            Kind::Transport);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
