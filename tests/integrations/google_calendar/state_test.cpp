/*
 * Checks what GoogleCalendarState holds after each of its two constructors. The one given a
 * service name builds a Secret Service store with Google's fixed origins and default timeouts. The
 * one given a store and settings keeps exactly what it received. A final test pins TokenCache down
 * as one entry per account id, holding an access token and an expiry.
 */
#include "integrations/google_calendar/state.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/secret_service_store.h"

namespace lumivar::integrations::google_calendar {
namespace {

using namespace std::chrono_literals;

TEST(GoogleCalendarState, ProgramStateUsesTheIdentifierAndGooglesOrigins) {
  GoogleCalendarState state("com.lumivar.photographer.qa");

  // dynamic_cast yields null when the account store wraps any other backend, so this checks which
  // backend the constructor chose.
  auto* store = dynamic_cast<SecretServiceStore*>(&state.account_store().secret_store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->service_name(), "com.lumivar.photographer.qa");

  EXPECT_EQ(state.authorization_endpoint_base(), "https://accounts.google.com");
  EXPECT_EQ(state.token_endpoint_base(), "https://oauth2.googleapis.com");
  EXPECT_EQ(state.api_base(), "https://www.googleapis.com");
  // By default, revocation goes to the same origin as the token exchange.
  EXPECT_EQ(state.revoke_endpoint_base(), state.token_endpoint_base());
  EXPECT_EQ(state.oauth_redirect_timeout(), 60s);
  EXPECT_TRUE(state.token_cache().empty());

  // The process's default client: 30 s in total, redirects followed.
  EXPECT_EQ(state.http_client().settings().total_timeout, std::chrono::milliseconds(30s));
  EXPECT_TRUE(state.http_client().settings().follow_redirects);
}

TEST(GoogleCalendarState, KeepsTheGivenStoreAndEndpoints) {
  auto memory = std::make_shared<InMemorySecretStore>();
  GoogleCalendarSettings settings;
  settings.authorization_endpoint_base = "http://127.0.0.1:4001";
  settings.token_endpoint_base = "http://127.0.0.1:4002";
  settings.api_base = "http://127.0.0.1:4003";
  settings.revoke_endpoint_base = "http://127.0.0.1:4002";
  settings.oauth_redirect_timeout = 2s;
  GoogleCalendarState state(memory, settings);

  // Pointer identity shows that the given store object itself is used.
  EXPECT_EQ(&state.account_store().secret_store(), memory.get());
  EXPECT_EQ(state.authorization_endpoint_base(), "http://127.0.0.1:4001");
  EXPECT_EQ(state.token_endpoint_base(), "http://127.0.0.1:4002");
  EXPECT_EQ(state.api_base(), "http://127.0.0.1:4003");
  EXPECT_EQ(state.revoke_endpoint_base(), "http://127.0.0.1:4002");
  EXPECT_EQ(state.oauth_redirect_timeout(), 2s);
  EXPECT_TRUE(state.token_cache().empty());
}

TEST(TokenCache, HoldsOneEntryPerAccountComparedByteForByte) {
  TokenCache cache;
  const auto now = std::chrono::steady_clock::now();
  cache.insert("1234", {"first", now + 1h});
  // Inserting for an id that is already present replaces its entry instead of keeping both.
  cache.insert("1234", {"second", now + 2h});
  cache.insert("12345", {"other", now});

  const auto entry = cache.find("1234");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->access_token, "second");
  EXPECT_EQ(entry->expires_at, now + 2h);
  // Lookup matches exact bytes only: neither a prefix of a stored id nor a longer id matches.
  EXPECT_FALSE(cache.find("123").has_value());

  cache.erase("1234");
  // Erasing an id that was never cached does nothing and does not fail.
  cache.erase("never-cached");
  EXPECT_FALSE(cache.find("1234").has_value());
  EXPECT_EQ(cache.find("12345")->access_token, "other");
  cache.erase("12345");
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
