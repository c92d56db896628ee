// Fakes of Google's OAuth and Calendar endpoints for the calendar integration's tests: one
// cpp-httplib server on 127.0.0.1 serves all four bases (the paths differ), records every request
// it routes, and builds GoogleCalendarStates pointed at it with an in-memory secure store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/loopback_fakes_for_testing.h"
#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/state.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"
#include "support/test_environment.h"

namespace lumivar::integrations::google_calendar {

// One request the fake served. Value type.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string authorization;  // the Authorization header, empty when absent
  std::string content_type;
};

// Not thread-safe: register handlers before start(); requests() may be read at any time.
class FakeGoogle {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Registers `handler` for `method` ("GET", "POST", "PUT", "DELETE") and the path pattern.
  void on(std::string_view method, const std::string& pattern, Handler handler);
  void start() { http_.start(); }

  std::string base() const { return http_.base_url(); }
  testing::FakeHttpServer& http() { return http_; }
  std::vector<SeenRequest> requests() const;
  // The requests whose target starts with `prefix`.
  std::vector<SeenRequest> requests_to(std::string_view prefix) const;

  // A state whose four bases are this server, loopback http allowed, redirect timeout `timeout`.
  std::unique_ptr<GoogleCalendarState> make_state(
      std::chrono::seconds timeout = std::chrono::seconds(10));
  // Makes later states send their Calendar API requests to `base` instead.
  void point_api_at(std::string base) { api_base_ = std::move(base); }
  // The in-memory store of the last state made.
  InMemorySecretStore& store() { return *store_; }

 private:
  testing::FakeHttpServer http_;
  std::optional<std::string> api_base_;
  std::shared_ptr<InMemorySecretStore> store_ = std::make_shared<InMemorySecretStore>();
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
};

// Runs calendar commands through the program's command table and dispatcher, with a state made
// by `fake` and a FetchingBrowserForTesting as the opener, as the program's context would, over
// an app data folder of its own.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class CalendarCommands {
 public:
  explicit CalendarCommands(FakeGoogle& fake,
                            std::chrono::seconds redirect_timeout = std::chrono::seconds(10));
  ~CalendarCommands();

  // The answer of one invoke, once it is given.
  lib::CommandAnswer invoke(const std::string& command, const std::string& json_args);
  GoogleCalendarState& state() { return *state_; }
  const std::filesystem::path& app_data() const { return app_data_.path(); }
  FetchingBrowserForTesting& browser() { return *browser_; }
  // Waits for every background job (revokes) and the browser; the state is gone afterwards.
  void drain();

 private:
  testing::TempDir app_data_;
  lib::AppState app_;
  std::unique_ptr<lib::BlockingPool> pool_ = std::make_unique<lib::BlockingPool>();
  std::unique_ptr<lib::CommandContext> context_;
  lib::CommandRegistry registry_;
  GoogleCalendarState* state_ = nullptr;          // owned by context_
  FetchingBrowserForTesting* browser_ = nullptr;  // owned by context_
};

// An unsigned ID token ("header.payload.signature") whose payload is `payload_json`.
std::string id_token_with_payload(std::string_view payload_json);
// An ID token with the claims {"sub": sub, "email": email}.
std::string id_token_for(std::string_view sub, std::string_view email);

// A token endpoint answer with every member.
std::string token_answer(std::string_view access_token, uint64_t expires_in,
                         std::string_view refresh_token, std::string_view scope,
                         std::string_view id_token);

// The full mirror grant: read, events and app-created scopes with openid and email.
std::string mirror_scope_text();

// Connects `account_id` in `state`'s store with `refresh_token` and the mirror scopes.
void seed_account(GoogleCalendarState& state, const std::string& account_id,
                  std::optional<std::string> refresh_token = "refresh-1");

// Fails the test when any captured log line holds one of `secrets`.
void expect_no_secret_logged(const testing::CapturedLog& log,
                             const std::vector<std::string>& secrets);

}  // namespace lumivar::integrations::google_calendar
