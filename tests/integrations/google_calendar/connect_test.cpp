/*
 * Drives the google_calendar_connect command end to end against a FakeGoogle server. SetUp
 * registers three endpoints. The consent endpoint records the PKCE challenge and redirect URI,
 * then redirects back with a code or an error. The token endpoint checks the verifier, redirect
 * URI and code, then returns a scripted status and body. The revoke endpoint only records
 * requests. Each test sets the fixture fields (token_body_, token_status_, consent_answer_,
 * redirect_) before invoking a command, because the handlers read them when a request arrives.
 * Assertions cover the answer, the opened browser URL, the exchange form body, the account store,
 * the token cache, revokes seen after drain(), and the log; the last tests run the program as a
 * separate process against the same server.
 */
#include <gtest/gtest.h>

#include <regex>

#include "google_fakes.h"
#include "integrations/google_calendar/connection.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "integrations/google_calendar/pkce.h"
#include "support/captured_log.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = lib::CommandAnswer::Kind;

// Google's side of a sign-in: the consent page redirects the browser back to the loopback
// listener with a code (or an error), and the token endpoint exchanges that code, checking the
// PKCE verifier against the challenge of the consent request.
class ConnectTest : public ::testing::Test {
 protected:
  // Handlers are registered before start(). mutex_ serialises the consent and token handlers,
  // because the token check compares against what the consent request recorded.
  void SetUp() override {
    fake_.on(
        "GET", "/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          // The challenge and redirect URI of the consent request are kept so that the later token
          // request can be checked against them.
          challenge_ = req.get_param_value("code_challenge");
          redirect_uri_ = req.get_param_value("redirect_uri");
          // With redirect_ cleared the page just renders and the loopback listener never hears
          // back, which the timeout test relies on.
          if (!redirect_) {
            res.set_content("<html>consent page</html>", "text/html");
            return;
          }
          res.status = 302;
          // The state is echoed back percent-encoded and consent_answer_ is appended raw, so a
          // case can return a code (by default code=4%2F0AX%20code&scope=x) or
          // error=access_denied.
          res.set_header("Location", redirect_uri_ +
                                         "?state=" + percent_encode(req.get_param_value("state")) +
                                         "&" + consent_answer_);
        });
    fake_.on("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Holds only when the verifier hashes to the recorded challenge, the redirect URI repeats
      // the consent one, and the code decodes to "4/0AX code". Each exchange overwrites it.
      verifier_matches_ = pkce_challenge(req.get_param_value("code_verifier")) == challenge_ &&
                          req.get_param_value("redirect_uri") == redirect_uri_ &&
                          req.get_param_value("code") == "4/0AX code";
      // Status and body come from the fixture, so cases can script refused or undecodable
      // exchanges.
      res.status = token_status_;
      res.set_content(token_body_, "application/json");
    });
    // Revoke answers with an empty default response; tests only inspect which bodies arrived.
    fake_.on("POST", "/revoke", [](const httplib::Request&, httplib::Response&) {});
    fake_.start();
  }

  // Builds a token answer with access-new valid for 3599 seconds, the given refresh token and
  // scope, and an id token whose subject sub becomes the account id in the command's answers.
  std::string grant(std::string_view sub, std::string_view scope,
                    std::string_view refresh = "refresh-new") {
    return token_answer("access-new", 3599, refresh, scope,
                        id_token_for(sub, "photographer@example.com"));
  }

  // Returns the bodies of all revoke requests seen so far, including those from earlier
  // CalendarCommands sharing fake_, so callers slice off older ones.
  std::vector<std::string> revoked_tokens() {
    std::vector<std::string> tokens;
    for (const auto& seen : fake_.requests_to("/revoke")) tokens.push_back(seen.body);
    return tokens;
  }

  FakeGoogle fake_;
  std::mutex mutex_;
  // Written by the consent handler and read by the token handler, both under mutex_.
  std::string challenge_, redirect_uri_;
  // Stays false until a token request arrives.
  bool verifier_matches_ = false;
  // When false, the consent endpoint answers 200 with a page instead of redirecting.
  bool redirect_ = true;
  // The code arrives percent-encoded, and the exchange must carry it re-encoded as the first test
  // checks.
  std::string consent_answer_ = "code=4%2F0AX%20code&scope=x";
  // HTTP status the token endpoint returns.
  int token_status_ = 200;
  std::string token_body_;
};

// A mirror connect with loginHint 1234 resolves with mirrorAccess true, stores the credential,
// caches the access token, logs one line and revokes nothing.
TEST_F(ConnectTest, AFullMirrorConnectionStoresTheAccountAndCachesItsToken) {
  testing::CapturedLog log;
  token_body_ = grant("1234", mirror_scope_text());
  CalendarCommands commands(fake_);
  const auto answer = commands.invoke(
      "google_calendar_connect",
      R"({"clientId":"cid.apps","clientSecret":"s3cret","access":"mirror","loginHint":"1234"})");
  ASSERT_EQ(answer.kind, Kind::Resolved) << answer.body;
  EXPECT_EQ(
      answer.body,
      R"({"accountId":"1234","accountEmail":"photographer@example.com","needsReauthorize":false,"mirrorAccess":true})");

  // The browser opened the consent page once, with the loopback redirect and the state.
  const auto opened = commands.browser().opened_urls();
  // Exactly one browser open; a repeated consent attempt would show up here.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(
      fake_.base() +
      "/o/oauth2/v2/auth?client_id=cid.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  // The hint taken from loginHint ends the URL, after include_granted_scopes.
  EXPECT_TRUE(opened[0].ends_with("&include_granted_scopes=true&login_hint=1234"));

  // The code exchange sent its six fields in order, with the verifier of the challenge.
  EXPECT_TRUE(verifier_matches_);
  const auto exchange = fake_.requests_to("/token").at(0);
  EXPECT_TRUE(exchange.body.starts_with(
      "client_id=cid.apps&client_secret=s3cret&code=4%2F0AX%20code&redirect_uri="));
  EXPECT_NE(exchange.body.find("&grant_type=authorization_code&code_verifier="), std::string::npos);
  // Client credentials travel in the form body, so no Authorization header is sent.
  EXPECT_EQ(exchange.authorization, "");

  const auto stored = load_google_credential(commands.state().account_store(), "1234").value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->account_email, "photographer@example.com");
  EXPECT_EQ(stored->refresh_token, "refresh-new");
  EXPECT_EQ(stored->granted_scopes.size(), 5u);
  const auto cached = commands.state().token_cache().find("1234");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->access_token, "access-new");
  // 3599 seconds of lifetime must count as enough right after connecting.
  EXPECT_TRUE(has_enough_lifetime(cached->expires_at, std::chrono::steady_clock::now()));

  // drain() waits for background work such as revokes, so revoked_tokens() is complete afterwards.
  commands.drain();
  EXPECT_TRUE(revoked_tokens().empty());
  EXPECT_EQ(log.messages(LOG_TARGET),
            std::vector<std::string>{"Google Calendar account connected"});
  // Neither the client secret, the tokens nor the code, raw or percent-encoded, may reach the log.
  expect_no_secret_logged(log, {"s3cret", "access-new", "refresh-new", "4/0AX", "4%2F0AX"});
}

// Every case must reject with its exact body, leave the stored credential and token cache
// untouched, and revoke only the listed tokens.
TEST_F(ConnectTest, RefusedOrFailedConnectionsAnswerWithTheirCodes) {
  struct Case {
    std::string name;
    std::string args;
    std::string token_body;
    std::string answer;  // the whole answer body
    std::vector<std::string> revoked;
    int token_status = 200;
    std::string consent = "code=4%2F0AX%20code";
    bool connected_before = false;  // "1234" already has a refresh token
  };
  const std::string read = R"({"clientId":"c","clientSecret":"s","access":"read"})";
  const std::string mirror = R"({"clientId":"c","clientSecret":"s","access":"mirror"})";
  // Read and events scopes without the app-created one, which the mirror cases turn into a
  // refusal.
  const std::string read_and_events = "openid " + read_scope() + " " + events_scope();
  // A refused grant revokes refresh-new only when the signed-in account had no stored credential.
  // In the mismatch case 5678 signs in while 1234 is seeded, so its grant is revoked, whereas the
  // already-connected 1234 without the app-created scope keeps it. Failures before a usable grant
  // revoke nothing: no refresh token, bad or missing id token, refused or undecodable exchange, or
  // dismissed consent.
  const Case cases[] = {
      {"read grant without the read scope",
       read,
       grant("1234", "openid email"),
       R"({"code":"calendar_scope_not_granted","message":"Google did not grant the requested calendar permission"})",
       {"token=refresh-new"}},
      {"mirror grant without app-created, account new",
       mirror,
       grant("1234", read_and_events),
       R"({"code":"calendar_scope_not_granted","message":"Google did not grant the requested calendar permission"})",
       {"token=refresh-new"}},
      {"mirror grant without app-created, account connected",
       mirror,
       grant("1234", read_and_events),
       R"({"code":"calendar_scope_not_granted","message":"Google did not grant the requested calendar permission"})",
       {},
       200,
       "code=4%2F0AX%20code",
       true},
      {"another account than the hint",
       R"({"clientId":"c","clientSecret":"s","access":"read","loginHint":"1234"})",
       grant("5678", mirror_scope_text()),
       R"({"code":"calendar_account_mismatch","message":"the Google account differs from the one connected"})",
       {"token=refresh-new"},
       200,
       "code=4%2F0AX%20code",
       true},
      {"no refresh token",
       read,
       R"({"access_token":"access-new","expires_in":5,"scope":"x","id_token":")" +
           id_token_for("1", "e") + "\"}",
       R"({"code":"internal","message":"Google did not return a refresh token; revoke access at https://myaccount.google.com/permissions and reconnect"})",
       {},
       200,
       "code=4%2F0AX%20code",
       true},
      {"unreadable id token",
       read,
       token_answer("access-new", 5, "refresh-new", read_scope(), "a." + std::string("!!") + ".b"),
       R"({"code":"internal","message":"id_token decode failed: invalid base64url character at offset 0"})",
       {}},
      {"no id token",
       read,
       R"({"access_token":"a","expires_in":5,"refresh_token":"r","scope":"x"})",
       R"({"code":"internal","message":"token response missing id_token"})",
       {}},
      {"refused exchange",
       read,
       R"({"error":"invalid_grant","code":"4/0AX code"})",
       R"({"code":"internal","message":"token exchange failed (400 Bad Request): {\"code\":\"<redacted>\",\"error\":\"invalid_grant\"}"})",
       {},
       400},
      {"undecodable exchange", read, "{", R"({"code":"internal","message":"decode error"})", {}},
      {"consent dismissed",
       read,
       "",
       R"({"code":"cancelled","message":"the Google consent screen was dismissed without granting access"})",
       {},
       200,
       "error=access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture fields are reset on every iteration because the handlers read them live.
    token_body_ = c.token_body;
    token_status_ = c.token_status;
    consent_answer_ = c.consent;
    // Each case gets a fresh CalendarCommands, but fake_ and its store are shared, hence the
    // before snapshots.
    CalendarCommands commands(fake_);
    if (c.connected_before) seed_account(commands.state(), "1234", "refresh-old");
    // The raw stored value under google-calendar:1234 (empty if absent) must be identical after
    // the failure.
    const std::string before = fake_.store().get("google-calendar:1234").value().value_or("");
    // Revokes accumulate across cases on the shared server, so only those after this count are
    // compared.
    const size_t revokes_before = revoked_tokens().size();
    const auto answer = commands.invoke("google_calendar_connect", c.args);
    EXPECT_EQ(answer.kind, Kind::RejectedWithError);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(fake_.store().get("google-calendar:1234").value().value_or(""), before);
    // No token from a failed connect may be cached.
    EXPECT_FALSE(commands.state().token_cache().find("1234").has_value());
    commands.drain();
    const auto revoked = revoked_tokens();
    EXPECT_EQ(std::vector<std::string>(revoked.begin() + static_cast<long>(revokes_before),
                                       revoked.end()),
              c.revoked);
  }
}

// An empty loginHint fails as an invalid account id before any browser open. Malformed arguments
// answer with plain text rather than coded JSON.
TEST_F(ConnectTest, AnInvalidHintFailsBeforeTheBrowserOpensAndBadArgumentsAreRejected) {
  CalendarCommands commands(fake_);
  const auto empty_hint =
      commands.invoke("google_calendar_connect",
                      R"({"clientId":"c","clientSecret":"s","access":"read","loginHint":""})");
  EXPECT_EQ(empty_hint.body, R"({"code":"internal","message":"invalid Google account id"})");
  EXPECT_TRUE(commands.browser().opened_urls().empty());

  const auto bad_access = commands.invoke(
      "google_calendar_connect", R"({"clientId":"c","clientSecret":"s","access":"write"})");
  // Argument errors are RejectedWithText, a plain message, unlike the coded JSON body of
  // RejectedWithError.
  EXPECT_EQ(bad_access.kind, Kind::RejectedWithText);
  EXPECT_EQ(bad_access.body,
            "invalid args `access` for command `google_calendar_connect`: unknown variant `write`, "
            "expected `read` or `mirror`");
  const auto missing =
      commands.invoke("google_calendar_connect", R"({"clientId":"c","access":"read"})");
  EXPECT_EQ(missing.body, "command google_calendar_connect missing required key clientSecret");
}

// With the consent page not redirecting, the redirect wait times out as network_unavailable and no
// code exchange is attempted.
TEST_F(ConnectTest, NoRedirectWithinTheTimeoutIsNetworkUnavailable) {
  redirect_ = false;
  // The second argument shortens the redirect wait to one second.
  CalendarCommands commands(fake_, std::chrono::seconds(1));
  const auto answer = commands.invoke("google_calendar_connect",
                                      R"({"clientId":"c","clientSecret":"s","access":"read"})");
  EXPECT_EQ(
      answer.body,
      R"({"code":"network_unavailable","message":"timed out waiting for the Google OAuth redirect"})");
  EXPECT_TRUE(fake_.requests_to("/token").empty());
}

// Ten seeded accounts fill the limit. The eleventh is refused only after the sign-in and token
// exchange, yet its fresh refresh token is not revoked.
TEST_F(ConnectTest, TheEleventhAccountIsRefusedAfterSignInWithoutARevoke) {
  token_body_ = grant("eleventh", mirror_scope_text());
  CalendarCommands commands(fake_);
  for (int i = 0; i < 10; ++i) seed_account(commands.state(), "acct" + std::to_string(i));
  const auto answer = commands.invoke("google_calendar_connect",
                                      R"({"clientId":"c","clientSecret":"s","access":"read"})");
  EXPECT_EQ(answer.body,
            R"({"code":"internal","message":"at most 10 Google accounts can be connected"})");
  commands.drain();
  EXPECT_TRUE(revoked_tokens().empty());
}

// run_program launches the lumivar invoke binary as a child process. --google-endpoints takes four
// comma-separated origins, all pointing at fake_ here, and success means exit code 0 with the
// answer and a newline on stdout.
TEST_F(ConnectTest, TheTestDriverConnectsAgainstLoopbackFakes) {
  token_body_ = grant("1234", read_scope());
  testing::TempDir app_data;
  const auto base = fake_.base();
  const auto connected = testing::run_program(
      {testing::lumivar_invoke_path().string(), "--google-endpoints",
       base + "," + base + "," + base + "," + base, "--app-data", app_data.path().string(),
       "google_calendar_connect", R"({"clientId":"c","clientSecret":"s","access":"read"})"});
  EXPECT_EQ(connected.exit_code, 0) << connected.err;
  EXPECT_EQ(
      connected.out,
      R"({"accountId":"1234","accountEmail":"photographer@example.com","needsReauthorize":false,"mirrorAccess":false})"
      "\n");

  // Each run starts with an empty in-memory store: the other commands answer as for no account.
  const auto fakes = base + "," + base + "," + base + "," + base;
  const auto accounts =
      testing::run_program({testing::lumivar_invoke_path().string(), "--google-endpoints", fakes,
                            "--app-data", app_data.path().string(), "google_calendar_accounts"});
  EXPECT_EQ(accounts.exit_code, 0);
  EXPECT_EQ(accounts.out, "[]\n");
  const auto listed = testing::run_program(
      {testing::lumivar_invoke_path().string(), "--google-endpoints", fakes, "--app-data",
       app_data.path().string(), "google_calendar_list_calendars",
       R"({"accountId":"1234","clientId":"c","clientSecret":"s"})"});
  // A rejected command exits with 1 and prints its coded JSON on stdout.
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out,
            R"({"code":"calendar_not_connected","message":"Google Calendar is not connected"})"
            "\n");

  // The endpoints must be loopback origins; a non-loopback one is reported on stderr with exit
  // code 2.
  const auto not_loopback =
      testing::run_program({testing::lumivar_invoke_path().string(), "--google-endpoints",
                            "https://accounts.google.com,a,b,c", "--app-data",
                            app_data.path().string(), "google_calendar_accounts"});
  EXPECT_EQ(not_loopback.exit_code, 2);
  EXPECT_EQ(not_loopback.err, "not a loopback test origin: https://accounts.google.com\n");
}

// The program keeps its accounts in the session's Secret Service keyring. When the session bus
// cannot be reached, every command that touches the keyring answers with the store's access error,
// whole and readable, and the process lives on to answer it.
TEST_F(ConnectTest, EveryCommandOnAnUnreachableKeyringAnswersTheAccessError) {
  token_body_ = grant("1234", mirror_scope_text());
  testing::TempDir app_data;
  const auto base = fake_.base();
  const std::string client = R"("accountId":"1234","clientId":"c","clientSecret":"s")";
  const std::string shoot_day = "0b9f8d3e-64f1-4d7a-9c1e-2f6a3b5c7d8e";
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"google_calendar_connect", R"({"clientId":"c","clientSecret":"s","access":"mirror"})"},
      {"google_calendar_accounts", "{}"},
      {"google_calendar_disconnect", R"({"accountId":"1234"})"},
      {"google_calendar_list_calendars", "{" + client + "}"},
      {"google_calendar_list_writable_calendars", "{" + client + "}"},
      {"google_calendar_list_events",
       "{" + client + R"(,"timeMin":"","timeMax":"","calendarIds":["A"]})"},
      {"google_calendar_create_lumivar_calendar", "{" + client + "}"},
      {"google_calendar_upsert_shoot_day_event",
       "{" + client + R"(,"calendarId":"c","event":{"shootDayId":")" + shoot_day +
           R"(","title":"t","start":"2024-05-01","end":"2024-05-02","allDay":true}})"},
      {"google_calendar_delete_shoot_day_event",
       "{" + client + R"(,"calendarId":"c","shootDayId":")" + shoot_day + R"("})"},
  };
  // Points the session bus at a socket path that does not exist in the temp dir, so the --keyring
  // store cannot connect.
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                             (app_data.path() / "no-such-bus").string();
  // The text after the fixed prefix varies, so the regex only demands one or more printable ASCII
  // characters and the trailing newline.
  const std::regex access_error(
      R"(\{"code":"internal","message":"Couldn't access platform secure storage: [ -~]+"\}
)");
  // Each command runs in its own process with the unreachable bus in its environment.
  for (const auto& [command, args] : commands) {
    const auto run = testing::run_program(
        {testing::lumivar_invoke_path().string(), "--keyring", "--google-endpoints",
         base + "," + base + "," + base + "," + base, "--app-data", app_data.path().string(),
         command, args},
        {no_bus});
    EXPECT_EQ(run.exit_code, 1) << command << ": " << run.err;
    EXPECT_TRUE(std::regex_match(run.out, access_error)) << command << ": " << run.out;
  }
  // Only the sign-in reached Google: every other command stopped at the keyring.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
  // No command requested any calendar API path.
  EXPECT_TRUE(fake_.requests_to("/calendar/").empty());
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
