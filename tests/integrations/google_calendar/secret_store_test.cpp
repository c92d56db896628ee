#include "integrations/google_calendar/secret_store.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/secret_service_store.h"
#include "secret_store_contract.h"

namespace lumivar::integrations::google_calendar {
namespace {

INSTANTIATE_TEST_SUITE_P(InMemory, SecretStoreContract, ::testing::Values(SecretStoreFactory{[] {
                           return std::make_shared<InMemorySecretStore>();
                         }}),
                         [](const auto&) { return std::string("Store"); });

TEST(CheckSecretText, LimitCountsUtf16CodeUnitsNotBytes) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {repeated("a", 1280), true},
      {repeated("a", 1281), false},
      {repeated("é", 1280), true},  // 2,560 bytes of UTF-8, 1,280 code units
      {repeated("é", 1281), false},
      {repeated("€", 1280), true},  // three bytes, one code unit each
      {repeated("😀", 640), true},   // four bytes, two code units each
      {repeated("😀", 641), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_secret_text(c.text).has_value(), c.accepted) << c.text.size() << " bytes";
  }
}

// With no session bus to reach, every operation fails with the access text; nothing is kept in
// memory or on disk in its place.
TEST(SecretServiceStore, UnreachableSecretServiceFailsEveryOperation) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumivar-test-bus", 1), 0);
  SecretServiceStore store("com.lumivar.photographer.qa");
  const std::string prefix = "Couldn't access platform secure storage: ";

  auto set = store.set("google-calendar-accounts", "[]");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().text.starts_with(prefix)) << set.error().text;

  auto got = store.get("google-calendar-accounts");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with(prefix)) << got.error().text;

  auto deleted = store.delete_entry("google-calendar-accounts");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().text.starts_with(prefix)) << deleted.error().text;
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
