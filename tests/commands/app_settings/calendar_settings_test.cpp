/*
 * Tests the Google Calendar settings functions directly against a temporary app data folder, with
 * FakeAccounts standing in for the connected-account lister so that each test controls which
 * accounts exist, can make listing fail, and can count how often listing happened. The settings
 * live in app-settings.json under the selectedCalendars, mirrorTarget and mirrorEnabled keys.
 * Tests plant raw text with store and compare the exact written text with file, so formatting, key
 * order and untouched files are all checked. They cover identifier rules, the pruning of
 * selections and targets whose account is no longer listed, and when the lister is consulted at
 * all.
 */
#include "commands/app_settings/calendar_settings.h"

#include <gtest/gtest.h>

#include "commands/app_settings/settings_file.h"
#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/memory_secret_store.h"
#include "support/captured_log.h"
#include "support/test_environment.h"

namespace lumivar::commands::app_settings {
namespace {

namespace fs = std::filesystem;
using integrations::google_calendar::GoogleCalendarError;
using integrations::google_calendar::GoogleCalendarErrorKind;
using lumivar::testing::CapturedLog;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// Captured log lines are filtered by this target, so only messages from the calendar settings code
// are compared.
constexpr std::string_view LOG_TARGET = "commands::app_settings";

// Connected accounts as a fixed list; counts how often it was asked.
struct FakeAccounts {
  std::vector<std::string> ids;
  std::optional<GoogleCalendarError> failure;
  int calls = 0;
  // The closure captures this, so the FakeAccounts must outlive every lister handed out; the count
  // goes up before the failure check, so failed listings count too, and a set failure wins over
  // ids.
  ListConnectedAccounts lister() {
    return [this]() -> std::expected<std::vector<std::string>, GoogleCalendarError> {
      ++calls;
      if (failure) return std::unexpected(*failure);
      return ids;
    };
  }
};

class CalendarSettings : public ::testing::Test {
 protected:
  // Writes raw text, so tests can plant malformed JSON, odd value types and fixed key orders.
  void store(std::string_view text) { write_file(app_data_ / "app-settings.json", text); }
  std::string file() const { return read_file(app_data_ / "app-settings.json"); }
  json::Json settings() const { return read_settings(app_data_.path()); }
  const fs::path& dir() const { return app_data_.path(); }

  TempDir app_data_;
  FakeAccounts accounts_;
};

// Members are dropped one by one rather than failing the whole read: an id with a space, a list
// holding a number, a string instead of a list, and a 256-byte id all vanish. Duplicates and order
// inside a list are kept, and an empty list still counts. Here a@x is printed before b@x, although
// b@x comes first in the file.
TEST_F(CalendarSettings, SelectionsReadLeavesOutMalformedMembers) {
  store(R"({"googleCalendar.selectedCalendars":{
    "b@x": ["c2", "c1", "c2"], "a@x": [], "has space": ["c"], "n@x": ["c", 5], "o@x": "c",
    ")" +
        std::string(256, 'k') + R"(": ["c"]}})");
  EXPECT_EQ(
      json::dump_compact(get_google_calendar_selections(dir())),
      R"([{"accountId":"a@x","calendarIds":[]},{"accountId":"b@x","calendarIds":["c2","c1","c2"]}])");
  // When the stored value is an array instead of an object, the read gives an empty list rather
  // than an error.
  store(R"({"googleCalendar.selectedCalendars":[1]})");
  EXPECT_EQ(json::dump_compact(get_google_calendar_selections(dir())), "[]");
}

// The cases mark the edges: account ids from 1 to 255 bytes with no space or DEL, at most 250
// calendars, and calendar ids of 1 to 1024 bytes (1022 bytes plus the two-byte é makes 1024 and
// passes; 1023 plus two makes 1025 and fails). Calendar ids may hold spaces and non-ASCII text,
// but not DEL, a newline or the C1 control U+0085.
TEST_F(CalendarSettings, SelectionIdentifierRules) {
  const std::string good_account = "acct@example.com";
  const struct {
    std::string account;
    std::vector<std::string> calendars;
    bool accepted;
  } cases[] = {
      {std::string(255, 'a'), {"c"}, true},
      {"", {"c"}, false},
      {std::string(256, 'a'), {"c"}, false},
      {"a b", {"c"}, false},
      {"a\x7f", {"c"}, false},
      {good_account, std::vector<std::string>(250, "c"), true},
      {good_account, std::vector<std::string>(251, "c"), false},
      {good_account, {std::string(1022, 'c') + "\xc3\xa9"}, true},
      {good_account, {std::string(1023, 'c') + "\xc3\xa9"}, false},
      {good_account, {""}, false},
      {good_account, {"team calendar \xc3\xa9t\xc3\xa9"}, true},
      {good_account, {"c\xc2\x85"}, false},
      {good_account, {"c\x7f"}, false},
      {good_account, {"c\n"}, false},
      {good_account, {}, true},
  };
  for (const auto& c : cases) {
    const auto result =
        set_google_calendar_selection(dir(), accounts_.lister(), c.account, c.calendars);
    // The sizes are printed because the long generated strings would make a failure message
    // unreadable.
    EXPECT_EQ(result.has_value(), c.accepted) << c.account.size() << " " << c.calendars.size();
    // Every kind of refusal gives the same Internal code and message, so the caller cannot tell
    // which rule failed.
    if (!result) {
      EXPECT_EQ(result.error().code, lib::CommandErrorCode::Internal);
      EXPECT_EQ(result.error().message, "Invalid calendar selection");
    }
  }
  // Refusals list no accounts and touch nothing; the empty list is stored as an empty array.
  EXPECT_EQ(accounts_.calls, 5);
  // Five cases are accepted and the lister was called five times, so listing only happens once the
  // identifiers pass. The final accepted case, an empty list for good_account, overwrites that
  // account's earlier selections and is stored as [].
  EXPECT_EQ(settings()["googleCalendar.selectedCalendars"][good_account], json::Json::array());
}

// The cap counts accounts that still have a selection after those missing from the listing are
// dropped.
TEST_F(CalendarSettings, AtMostTenAccountsAfterPruningTheDisconnected) {
  json::Json selections = json::Json::object();
  for (int i = 0; i < 10; ++i) {
    accounts_.ids.push_back("acct" + std::to_string(i));
    selections["acct" + std::to_string(i)] = json::Json::array({"c"});
  }
  store(json::Json{{"googleCalendar.selectedCalendars", selections}}.dump());
  const std::string before = file();
  // Ten connected accounts already have selections, so an eleventh is refused and the file stays
  // identical byte for byte.
  const auto refused = set_google_calendar_selection(dir(), accounts_.lister(), "acct10", {"c"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid calendar selection");
  EXPECT_EQ(file(), before);

  // Replacing the selection of an account that already has one is allowed at the cap, because no
  // account is added.
  ASSERT_TRUE(
      set_google_calendar_selection(dir(), accounts_.lister(), "acct3", {"x", "y"}).has_value());
  EXPECT_EQ(settings()["googleCalendar.selectedCalendars"]["acct3"], json::Json::array({"x", "y"}));

  // Once two accounts are gone, their selections are dropped and a new account fits.
  CapturedLog log;
  // acct0 and acct1 stop being listed: 10 stored selections minus 2 pruned leaves 8, and acct10
  // brings it to 9, under the cap.
  accounts_.ids.erase(accounts_.ids.begin(), accounts_.ids.begin() + 2);
  ASSERT_TRUE(
      set_google_calendar_selection(dir(), accounts_.lister(), "acct10", {"c"}).has_value());
  const json::Json stored = settings()["googleCalendar.selectedCalendars"];
  EXPECT_EQ(stored.size(), 9u);
  EXPECT_FALSE(stored.contains("acct0"));
  // One log line reports the pruned count instead of one line per account.
  EXPECT_EQ(log.messages(LOG_TARGET),
            std::vector<std::string>{"Pruned 2 stale Google Calendar selection(s)"});
}

// The stored target names account c, which isn't listed, so writing b's selection removes the
// target and switches mirroring off. b is not listed either, yet its selection is still stored.
// The expected text shows the saved form: two-space indents with keys in sorted order.
TEST_F(CalendarSettings, WritingASelectionPrunesAStaleTargetUnlessItNamesTheWrittenAccount) {
  accounts_.ids = {"a"};
  store(
      R"({"googleCalendar.mirrorTarget":{"accountId":"c","calendarId":"cal"},"googleCalendar.mirrorEnabled":true})");
  ASSERT_TRUE(set_google_calendar_selection(dir(), accounts_.lister(), "b", {"x"}).has_value());
  EXPECT_EQ(
      file(),
      "{\n  \"googleCalendar.mirrorEnabled\": false,\n  \"googleCalendar.selectedCalendars\": {\n"
      "    \"b\": [\n      \"x\"\n    ]\n  }\n}");

  // Here the target names b, the account being written, so target and flag stay even though b
  // isn't listed.
  store(
      R"({"googleCalendar.mirrorTarget":{"accountId":"b","calendarId":"cal"},"googleCalendar.mirrorEnabled":true})");
  ASSERT_TRUE(set_google_calendar_selection(dir(), accounts_.lister(), "b", {"x"}).has_value());
  EXPECT_EQ(settings()["googleCalendar.mirrorTarget"]["accountId"], "b");
  EXPECT_EQ(settings()["googleCalendar.mirrorEnabled"], true);
}

// A target stored as a two-element array is read like the object form; its account gone isn't
// listed, so reading it prunes it, writes the flag as false and logs once.
TEST_F(CalendarSettings, ReadingAStaleTargetRemovesItAndSwitchesMirroringOff) {
  CapturedLog log;
  accounts_.ids = {"a"};
  store(R"({"googleCalendar.mirrorTarget":["gone","cal"],"googleCalendar.mirrorEnabled":true})");
  EXPECT_EQ(get_google_calendar_mirror_target(dir(), accounts_.lister()).value(), std::nullopt);
  EXPECT_EQ(file(), "{\n  \"googleCalendar.mirrorEnabled\": false\n}");
  EXPECT_EQ(log.messages(LOG_TARGET),
            std::vector<std::string>{"Pruned a stale Google Calendar mirror target"});

  // Key order doesn't matter and an extra member is ignored; account a is listed, so the target is
  // returned.
  store(R"({"googleCalendar.mirrorTarget":{"calendarId":"cal","accountId":"a","extra":[1]}})");
  EXPECT_EQ(get_google_calendar_mirror_target(dir(), accounts_.lister()).value(),
            (GoogleCalendarRef{"a", "cal"}));
}

// Listing is set to fail, so the zero call count below proves that malformed targets are rejected
// on shape alone: an empty calendar id, an account id with a space, arrays of one or three items,
// a missing calendarId, a bare string and null.
TEST_F(CalendarSettings, UnusableStoredTargetsReadAsNoneWithoutListingAccounts) {
  accounts_.failure = GoogleCalendarError::make(GoogleCalendarErrorKind::Other, "keyring locked");
  for (const std::string stored :
       {R"({"accountId":"a","calendarId":""})", R"({"accountId":"a b","calendarId":"c"})",
        R"(["a"])", R"(["a","c","x"])", R"({"accountId":"a"})", R"("a")", "null"}) {
    const std::string text =
        R"({"googleCalendar.mirrorEnabled":true,"googleCalendar.mirrorTarget":)" + stored + "}";
    store(text);
    EXPECT_EQ(get_google_calendar_mirror_target(dir(), accounts_.lister()).value(), std::nullopt)
        << stored;
    // Mirroring stays on when there is no usable target to judge.
    EXPECT_EQ(get_google_calendar_mirror_enabled(dir(), accounts_.lister()).value(), true)
        << stored;
    // Nothing is pruned or rewritten when the stored target is merely unusable.
    EXPECT_EQ(file(), text);
  }
  EXPECT_EQ(accounts_.calls, 0);
}

// A credential failure while listing maps to CalendarReauthorizeRequired with the message above.
// Reading a false flag and storing false need no judgement, so the count stays at the single call
// made by the target read.
TEST_F(CalendarSettings, ListingFailuresSurfaceOnlyWhenATargetMustBeJudged) {
  accounts_.failure = GoogleCalendarError::make(GoogleCalendarErrorKind::CredentialUnreadable);
  store(
      R"({"googleCalendar.mirrorTarget":{"accountId":"a","calendarId":"c"},"googleCalendar.mirrorEnabled":false})");
  const auto target = get_google_calendar_mirror_target(dir(), accounts_.lister());
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().code, lib::CommandErrorCode::CalendarReauthorizeRequired);
  EXPECT_EQ(target.error().message,
            "the stored Google credential is unreadable; reconnect required");
  EXPECT_EQ(get_google_calendar_mirror_enabled(dir(), accounts_.lister()).value(), false);
  EXPECT_TRUE(set_google_calendar_mirror_enabled(dir(), accounts_.lister(), false).has_value());
  EXPECT_EQ(accounts_.calls, 1);
  // Switching on, and reading while on, must judge the stored target.
  EXPECT_FALSE(set_google_calendar_mirror_enabled(dir(), accounts_.lister(), true).has_value());
  EXPECT_EQ(settings()["googleCalendar.mirrorEnabled"], false);
  store(
      R"({"googleCalendar.mirrorTarget":{"accountId":"a","calendarId":"c"},"googleCalendar.mirrorEnabled":true})");
  // While the stored flag is true, reading it also needs the target judged, so the read fails too.
  EXPECT_FALSE(get_google_calendar_mirror_enabled(dir(), accounts_.lister()).has_value());
}

// The flag is stored as the string "true", not a boolean, and it reads as false.
TEST_F(CalendarSettings, SwitchingOnWithAStaleTargetDropsItAndStoresTheFlag) {
  accounts_.ids = {"a"};
  store(
      R"({"googleCalendar.mirrorTarget":{"accountId":"gone","calendarId":"c"},"googleCalendar.mirrorEnabled":"true"})");
  EXPECT_EQ(get_google_calendar_mirror_enabled(dir(), accounts_.lister()).value(), false);
  // Switching on with a target whose account isn't listed drops the target and still stores the
  // flag, leaving only the flag in the file.
  ASSERT_TRUE(set_google_calendar_mirror_enabled(dir(), accounts_.lister(), true).has_value());
  EXPECT_EQ(file(), "{\n  \"googleCalendar.mirrorEnabled\": true\n}");
  EXPECT_EQ(get_google_calendar_mirror_enabled(dir(), accounts_.lister()).value(), true);
}

// Clearing when nothing is stored writes the empty object and never lists accounts.
TEST_F(CalendarSettings, SettingTheTarget) {
  accounts_.ids = {"a"};
  ASSERT_TRUE(
      set_google_calendar_mirror_target(dir(), accounts_.lister(), std::nullopt).has_value());
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(accounts_.calls, 0);

  const auto not_connected =
      set_google_calendar_mirror_target(dir(), accounts_.lister(), GoogleCalendarRef{"b", "c"});
  ASSERT_FALSE(not_connected.has_value());
  EXPECT_EQ(not_connected.error().code, lib::CommandErrorCode::CalendarNotConnected);
  EXPECT_EQ(not_connected.error().message, "Google Calendar account not connected");
  // An empty calendar id is refused with the selection-rules message, and the file is still the
  // empty object after both refusals.
  EXPECT_EQ(set_google_calendar_mirror_target(dir(), accounts_.lister(), GoogleCalendarRef{"a", ""})
                .error()
                .message,
            "Invalid calendar selection");
  EXPECT_EQ(file(), "{}");

  ASSERT_TRUE(
      set_google_calendar_mirror_target(dir(), accounts_.lister(), GoogleCalendarRef{"a", "cal 1"})
          .has_value());
  // The target is stored in object form, and a calendar id with a space is accepted.
  EXPECT_EQ(file(),
            "{\n  \"googleCalendar.mirrorTarget\": {\n    \"accountId\": \"a\",\n    "
            "\"calendarId\": \"cal 1\"\n  }\n}");
  // Clearing leaves the flag as it is.
  ASSERT_TRUE(set_google_calendar_mirror_enabled(dir(), accounts_.lister(), true).has_value());
  ASSERT_TRUE(
      set_google_calendar_mirror_target(dir(), accounts_.lister(), std::nullopt).has_value());
  EXPECT_EQ(file(), "{\n  \"googleCalendar.mirrorEnabled\": true\n}");
}

// Forgetting takes no lister: it drops the account's selection and any target naming it, and
// switches mirroring off when it removes a target.
TEST_F(CalendarSettings, ForgettingAnAccountDropsItsSelectionAndTarget) {
  store(R"({"googleCalendar.selectedCalendars":{"a":["1"],"b":["2"]},
            "googleCalendar.mirrorTarget":{"accountId":"a","calendarId":"1"},"googleCalendar.mirrorEnabled":true})");
  ASSERT_TRUE(forget_calendar_account_settings(dir(), "a").has_value());
  EXPECT_EQ(
      file(),
      "{\n  \"googleCalendar.mirrorEnabled\": false,\n  \"googleCalendar.selectedCalendars\": {\n"
      "    \"b\": [\n      \"2\"\n    ]\n  }\n}");
  const std::string before = file();
  // The current text is written back unchanged, so the comparison below shows that forgetting an
  // unknown account leaves the file's bytes as they were.
  store(before);
  ASSERT_TRUE(forget_calendar_account_settings(dir(), "unknown").has_value());
  EXPECT_EQ(file(), before);
  // The account id passes the same identifier rules as a selection before anything is touched.
  EXPECT_EQ(forget_calendar_account_settings(dir(), "with space").error().message,
            "Invalid calendar selection");
}

}  // namespace
}  // namespace lumivar::commands::app_settings
