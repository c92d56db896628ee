// Test interface of the calendar integration: what tests and the test driver need to run the
// calendar commands against fakes of Google on this machine. Never used by the product, which
// always talks to Google's https endpoints and opens the consent page in the user's browser.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integrations/google_calendar/secret_store.h"
#include "lib/opener.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::integrations::google_calendar {

// A stand-in for the user's browser: "opens" an address by fetching it, on a thread of its own,
// with the process's default HTTP client, which follows redirects as a browser does, so that a
// fake consent page's redirect reaches the loopback listener. Only addresses that
// http_client::admit_loopback_test_url admits are fetched. The destructor waits for every fetch.
// Thread-safe.
class FetchingBrowserForTesting final : public lib::Opener {
 public:
  FetchingBrowserForTesting() = default;
  ~FetchingBrowserForTesting() override;
  FetchingBrowserForTesting(const FetchingBrowserForTesting&) = delete;
  FetchingBrowserForTesting& operator=(const FetchingBrowserForTesting&) = delete;

  // Errors: "not a loopback test URL: {url}" for any other address.
  std::expected<void, std::string> open_url(std::string_view url) override;
  // Always refused: the test browser shows no folders or files.
  std::expected<void, std::string> open_directory(const std::filesystem::path& dir) override;
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;

  // The addresses opened so far, in order.
  std::vector<std::string> opened_urls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;   // guarded by mutex_
  std::vector<std::thread> fetches_;  // guarded by mutex_
};

// Lets `context` run the calendar commands against fakes: manages a GoogleCalendarState whose
// accounts live in `store` (an empty in-memory store when null) and whose four endpoint bases are `endpoints` ("AUTH,TOKEN,API,REVOKE",
// each an origin that admit_loopback_test_url admits), and a FetchingBrowserForTesting as the
// opener. Errors: a text naming the base that is not an admissible loopback origin.
std::expected<void, std::string> install_google_calendar_fakes_for_testing(
    lib::CommandContext& context, std::string_view endpoints,
    std::shared_ptr<SecretStore> store = nullptr);

}  // namespace lumivar::integrations::google_calendar
