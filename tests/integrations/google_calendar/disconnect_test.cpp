/*
 * Checks google_calendar_disconnect against FakeGoogle. It must forget the stored account and its
 * cached access token, answer at once, and revoke the stored refresh token in the background;
 * drain() waits for that revoke before the assertions. SetUp's revoke handler can block until
 * released, which shows the answer does not wait on Google. Other tests cover accounts with
 * missing or unreadable credentials, an unreadable account index, pruning of the account's entries
 * in app-settings.json, and a failed settings save that still removes the account and revokes it.
 */
#include <gtest/gtest.h>

#include "google_fakes.h"
#include "integrations/google_calendar/commands.h"
#include "integrations/google_calendar/token.h"
#include "support/captured_log.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = lib::CommandAnswer::Kind;

class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("POST", "/revoke", [this](const httplib::Request&, httplib::Response&) {
      // With hang_revoke_ set, the handler blocks until release_blocked_handlers(), so a
      // disconnect that waited for it would never answer.
      if (hang_revoke_) fake_.http().block_until_released();
    });
    fake_.start();
  }

  // Bodies of every revoke request so far, in the order fake_ records them.
  std::vector<std::string> revoked() const {
    std::vector<std::string> bodies;
    for (const auto& seen : fake_.requests_to("/revoke")) bodies.push_back(seen.body);
    return bodies;
  }

  testing::CapturedLog log_;
  FakeGoogle fake_;
  bool hang_revoke_ = false;
};

TEST_F(DisconnectTest, ForgetsTheAccountAndRevokesItsGrantWithoutWaiting) {
  hang_revoke_ = true;
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct", "refresh-1");
  seed_account(commands.state(), "other", "refresh-2");
  cache_access_token(commands.state(), "acct", "access-1", 3600);

  // The revoke endpoint does not answer until released, yet the command has answered.
  const auto answer = commands.invoke("google_calendar_disconnect", R"({"accountId":"acct"})");
  EXPECT_EQ(answer.kind, Kind::Resolved);
  EXPECT_EQ(answer.body, "null");
  EXPECT_EQ(
      commands.invoke("google_calendar_accounts", "{}").body,
      R"([{"accountId":"other","accountEmail":"other@example.com","needsReauthorize":false,"mirrorAccess":true}])");
  EXPECT_FALSE(commands.state().token_cache().find("acct").has_value());
  EXPECT_EQ(fake_.store().get("google-calendar:acct").value(), std::nullopt);
  // Released before drain(); otherwise drain would wait on the blocked revoke.
  fake_.http().release_blocked_handlers();
  commands.drain();

  // Only the disconnected account's refresh token is revoked, sent as a form body.
  EXPECT_EQ(revoked(), std::vector<std::string>{"token=refresh-1"});
  EXPECT_EQ(log_.messages(LOG_TARGET),
            (std::vector<std::string>{"Google Calendar account disconnected",
                                      "Google grant revoked (disconnect)"}));
  expect_no_secret_logged(log_, {"refresh-1", "access-1"});
}

TEST_F(DisconnectTest, AnAccountWithoutARefreshTokenIsRemovedWithoutARevoke) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "no-token", std::nullopt);
  seed_account(commands.state(), "broken", "refresh-b");
  // Overwrites broken's credential with unparsable JSON; disconnect still removes it and, with no
  // readable refresh token, revokes nothing.
  ASSERT_TRUE(fake_.store().set("google-calendar:broken", "{not json"));
  // never-connected has no entry at all, yet it also answers null and logs the disconnect, giving
  // three messages.
  for (const char* account : {"no-token", "broken", "never-connected"}) {
    EXPECT_EQ(
        commands
            .invoke("google_calendar_disconnect", fmt::format(R"({{"accountId":"{}"}})", account))
            .body,
        "null")
        << account;
  }
  EXPECT_EQ(commands.invoke("google_calendar_accounts", "{}").body, "[]");
  commands.drain();
  EXPECT_TRUE(revoked().empty());
  EXPECT_EQ(log_.messages(LOG_TARGET),
            std::vector<std::string>(3, "Google Calendar account disconnected"));
}

TEST_F(DisconnectTest, AStoreThatCannotBeChangedLeavesEverythingAlone) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct", "refresh-1");
  cache_access_token(commands.state(), "acct", "access-1", 3600);
  // With the google-calendar-accounts entry unreadable, disconnect fails before changing anything,
  // so the cached token and stored credential remain and nothing is revoked.
  ASSERT_TRUE(fake_.store().set("google-calendar-accounts", "broken"));
  EXPECT_EQ(
      commands.invoke("google_calendar_disconnect", R"({"accountId":"acct"})").body,
      R"({"code":"calendar_reauthorize_required","message":"the stored Google credential is unreadable; reconnect required"})");
  EXPECT_TRUE(commands.state().token_cache().find("acct").has_value());
  EXPECT_NE(fake_.store().get("google-calendar:acct").value(), std::nullopt);
  // An id containing a space fails validation.
  EXPECT_EQ(commands.invoke("google_calendar_disconnect", R"({"accountId":"a b"})").body,
            R"({"code":"internal","message":"invalid Google account id"})");
  EXPECT_EQ(commands.invoke("google_calendar_disconnect", "{}").body,
            "command google_calendar_disconnect missing required key accountId");
  commands.drain();
  EXPECT_TRUE(revoked().empty());
}

TEST_F(DisconnectTest, TheAccountsCalendarSettingsArePruned) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct", "refresh-1");
  testing::write_file(commands.app_data() / "app-settings.json", R"({
    "googleCalendar.selectedCalendars": {"acct": ["a1"], "other": ["o1"]},
    "googleCalendar.mirrorTarget": {"accountId": "acct", "calendarId": "a1"},
    "googleCalendar.mirrorEnabled": true,
    "staging.root.override": "/kept"})");
  EXPECT_EQ(commands.invoke("google_calendar_disconnect", R"({"accountId":"acct"})").body, "null");
  const auto settings =
      json::parse_strict(testing::read_file(commands.app_data() / "app-settings.json")).value();
  // Only acct's selected calendars go. The mirror target naming acct is removed, mirroring is
  // switched off, and unrelated keys stay.
  EXPECT_EQ(settings, json::parse_strict(R"({"googleCalendar.selectedCalendars": {"other": ["o1"]},
    "googleCalendar.mirrorEnabled": false, "staging.root.override": "/kept"})")
                          .value());
  commands.drain();
  EXPECT_EQ(revoked(), std::vector<std::string>{"token=refresh-1"});
}

TEST_F(DisconnectTest, SettingsThatCannotBeSavedFailTheCommandYetTheAccountIsGoneAndRevoked) {
  CalendarCommands commands(fake_);
  seed_account(commands.state(), "acct", "refresh-1");
  // A directory at the settings file's path makes the save fail with file_system.
  std::filesystem::create_directories(commands.app_data() / "app-settings.json/inside");
  EXPECT_EQ(commands.invoke("google_calendar_disconnect", R"({"accountId":"acct"})").body,
            R"({"code":"file_system","message":"Cannot save settings"})");
  // The account is already removed when the save fails, and its revoke still goes out.
  EXPECT_EQ(commands.invoke("google_calendar_accounts", "{}").body, "[]");
  commands.drain();
  EXPECT_EQ(revoked(), std::vector<std::string>{"token=refresh-1"});
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
