/*
 * Test fakes: a browser that, instead of showing a page, fetches each opened loopback URL on a
 * thread of its own, and an installer that manages a GoogleCalendarState aimed at four loopback
 * bases together with that browser. The state uses the given secret store, or a new in-memory one
 * when none is given. Fetch threads are joined only when the browser is destroyed.
 */
#include "integrations/google_calendar/loopback_fakes_for_testing.h"

#include "http_client/http_client.h"
#include "http_client/loopback.h"
#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/state.h"
#include "lib/command_context.h"

namespace lumivar::integrations::google_calendar {

// Threads are swapped out under the lock and joined outside it. Every fetch must be joined,
// because destroying a joinable std::thread terminates the program.
FetchingBrowserForTesting::~FetchingBrowserForTesting() {
  std::vector<std::thread> fetches;
  {
    std::lock_guard lock(mutex_);
    fetches.swap(fetches_);
  }
  for (auto& fetch : fetches) fetch.join();
}

std::expected<void, std::string> FetchingBrowserForTesting::open_url(std::string_view url) {
  // A URL that is not admitted is neither recorded nor fetched.
  auto admitted = http_client::admit_loopback_test_url(url);
  if (!admitted) return std::unexpected("not a loopback test URL: " + std::string(url));
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  // The fetch result is discarded; the request only has to reach the fake server.
  fetches_.emplace_back([address = std::move(*admitted)] {
    http_client::HttpRequest request;
    request.url = address;
    (void)http_client::default_client().send(request);
  });
  return {};
}

std::expected<void, std::string> FetchingBrowserForTesting::open_directory(
    const std::filesystem::path&) {
  return std::unexpected(std::string("the test browser shows no files"));
}

std::expected<void, std::string> FetchingBrowserForTesting::reveal_item(
    const std::filesystem::path&) {
  return std::unexpected(std::string("the test browser shows no files"));
}

std::vector<std::string> FetchingBrowserForTesting::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::expected<void, std::string> install_google_calendar_fakes_for_testing(
    lib::CommandContext& context, std::string_view endpoints, std::shared_ptr<SecretStore> store) {
  std::vector<std::string> bases;
  // Splits the comma-separated list; for example "a,b" yields "a" and then "b", and a text without
  // a comma yields one base.
  for (size_t start = 0;;) {
    const size_t comma = endpoints.find(',', start);
    // With no comma left, the substring runs to the end of the text. The base must come back from
    // admission as itself plus "/", or the whole install fails.
    const std::string base(
        endpoints.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // Bases are origins without a trailing slash; libcurl writes an origin back with the "/" of
    // its empty path.
    if (http_client::admit_loopback_test_url(base) != base + "/") {
      return std::unexpected("not a loopback test origin: " + base);
    }
    bases.push_back(base);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Positions matter: the first base is for authorization, then token, API and revoke.
  if (bases.size() != 4) {
    return std::unexpected(std::string("expected four endpoint bases: AUTH,TOKEN,API,REVOKE"));
  }
  GoogleCalendarSettings settings;
  settings.authorization_endpoint_base = bases[0];
  settings.token_endpoint_base = bases[1];
  settings.api_base = bases[2];
  settings.revoke_endpoint_base = bases[3];
  settings.loopback_http_for_testing = true;
  // A null store is replaced by an in-memory one, so tests need not supply a secret store.
  if (!store) store = std::make_shared<InMemorySecretStore>();
  context.manage(std::make_unique<GoogleCalendarState>(std::move(store), std::move(settings)));
  context.manage<lib::Opener>(std::make_unique<FetchingBrowserForTesting>());
  return {};
}

}  // namespace lumivar::integrations::google_calendar
