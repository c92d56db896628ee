/*
 * Implements the test helpers declared alongside. FakeGoogle wraps each registered handler so that
 * the request is recorded under a mutex before the handler answers. It also builds
 * GoogleCalendarStates whose endpoint bases all point at its one server. CalendarCommands wires
 * one such state and a fetching browser into a command context, then dispatches commands
 * synchronously by waiting on a promise. The free functions build unsigned ID tokens, token
 * endpoint JSON, scope text and seeded credentials.
 */
#include <future>

#include <gtest/gtest.h>

#include "google_fakes.h"
#include "integrations/google_calendar/base64url.h"
#include "integrations/google_calendar/oauth.h"
#include "json/strict_json.h"
#include "lib/command_table.h"
#include "support/recording_event_emitter.h"

namespace lumivar::integrations::google_calendar {

void FakeGoogle::on(std::string_view method, const std::string& pattern, Handler handler) {
  // The request is recorded before the handler runs, so it is listed even if the handler throws or
  // answers with an error. The lock covers only the push, not the handler.
  auto recorded = [this, handler = std::move(handler)](const httplib::Request& req,
                                                       httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest{req.method, req.target, req.body,
                                  req.get_header_value("Authorization"),
                                  req.get_header_value("Content-Type")});
    }
    handler(req, res);
  };
  auto& server = http_.server();
  // A method string other than these four registers nothing for the pattern.
  if (method == "GET") server.Get(pattern, recorded);
  if (method == "POST") server.Post(pattern, recorded);
  if (method == "PUT") server.Put(pattern, recorded);
  if (method == "DELETE") server.Delete(pattern, recorded);
}

std::vector<SeenRequest> FakeGoogle::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenRequest> FakeGoogle::requests_to(std::string_view prefix) const {
  std::vector<SeenRequest> out;
  // Filters a copy taken under the lock, so the lock is not held during the scan.
  for (auto& seen : requests()) {
    if (seen.target.starts_with(prefix)) out.push_back(seen);
  }
  return out;
}

std::unique_ptr<GoogleCalendarState> FakeGoogle::make_state(std::chrono::seconds timeout) {
  // Each call swaps in a fresh store, so store() follows the newest state, while earlier states
  // were given the previous one.
  store_ = std::make_shared<InMemorySecretStore>();
  GoogleCalendarSettings settings;
  settings.authorization_endpoint_base = base();
  settings.token_endpoint_base = base();
  // Only the Calendar API base can be redirected; without point_api_at it falls back to this
  // server like the other three.
  settings.api_base = api_base_.value_or(base());
  settings.revoke_endpoint_base = base();
  settings.oauth_redirect_timeout = timeout;
  settings.loopback_http_for_testing = true;
  return std::make_unique<GoogleCalendarState>(store_, settings);
}

// context_ is built from app_, pool_ and app_data_, which are declared before it and so are
// already constructed.
CalendarCommands::CalendarCommands(FakeGoogle& fake, std::chrono::seconds redirect_timeout)
    : context_(std::make_unique<lib::CommandContext>(
          app_, *pool_, std::make_shared<testing::RecordingEventEmitter>(), app_data_.path())),
      registry_(lib::build_command_table()) {
  auto state = fake.make_state(redirect_timeout);
  state_ = state.get();
  // The context takes ownership; state_ and browser_ stay as raw views until drain() releases the
  // context.
  context_->manage(std::move(state));
  auto browser = std::make_unique<FetchingBrowserForTesting>();
  browser_ = browser.get();
  context_->manage<lib::Opener>(std::move(browser));
}

CalendarCommands::~CalendarCommands() { drain(); }

lib::CommandAnswer CalendarCommands::invoke(const std::string& command,
                                            const std::string& json_args) {
  // dispatch_command may answer on another thread. get() blocks until the callback sets the value,
  // which also keeps the by-reference capture of answered valid; if no answer is ever given,
  // invoke blocks forever.
  std::promise<lib::CommandAnswer> answered;
  auto answer = answered.get_future();
  lib::dispatch_command(registry_, *context_, command, lib::InvokePayload::json_text(json_args),
                        [&answered](lib::CommandAnswer a) { answered.set_value(std::move(a)); });
  return answer.get();
}

void CalendarCommands::drain() {
  // The pool is released before the context that holds the state and browser, and the raw pointers
  // are cleared. A second call, as from the destructor after an explicit drain, resets empty
  // pointers and does nothing.
  pool_.reset();
  context_.reset();
  state_ = nullptr;
  browser_ = nullptr;
}

std::string id_token_with_payload(std::string_view payload_json) {
  // Header and payload are base64url encoded, and the third segment is a fixed text rather than a
  // signature over the first two.
  return base64url_encode(R"({"alg":"RS256"})") + "." + base64url_encode(payload_json) + ".c2ln";
}

std::string id_token_for(std::string_view sub, std::string_view email) {
  // OrderedJson keeps insertion order, so the payload is always sub then email, e.g.
  // {"sub":"s","email":"e@x"}.
  json::OrderedJson claims = {{"sub", sub}, {"email", email}};
  return id_token_with_payload(json::dump_compact(claims));
}

std::string token_answer(std::string_view access_token, uint64_t expires_in,
                         std::string_view refresh_token, std::string_view scope,
                         std::string_view id_token) {
  // Members appear in the order written, and token_type is always Bearer.
  json::OrderedJson answer = {{"access_token", access_token},   {"expires_in", expires_in},
                              {"refresh_token", refresh_token}, {"scope", scope},
                              {"token_type", "Bearer"},         {"id_token", id_token}};
  return json::dump_compact(answer);
}

std::string mirror_scope_text() {
  // Space-separated, as an OAuth scope string; it adds openid and the email scope to the three
  // calendar scopes that seed_account stores.
  return "openid " + read_scope() + " " + events_scope() + " " + app_created_scope() +
         " https://www.googleapis.com/auth/userinfo.email";
}

void seed_account(GoogleCalendarState& state, const std::string& account_id,
                  std::optional<std::string> refresh_token) {
  StoredCredential credential{account_id,
                              account_id + "@example.com",
                              std::move(refresh_token),
                              {read_scope(), events_scope(), app_created_scope()}};
  // ASSERT_TRUE in a void helper returns only from this function, so the calling test keeps
  // running after a failed save.
  ASSERT_TRUE(save_google_credential(state.account_store(), credential).has_value());
}

void expect_no_secret_logged(const testing::CapturedLog& log,
                             const std::vector<std::string>& secrets) {
  for (const auto& record : log.records()) {
    // Every record is checked against every secret with EXPECT, so all leaking lines are reported,
    // not just the first.
    for (const auto& secret : secrets) {
      EXPECT_EQ(record.line.find(secret), std::string::npos)
          << "secret in log line: " << record.line;
    }
  }
}

}  // namespace lumivar::integrations::google_calendar
