// The Secret Service store against a real keyring daemon. Run only through
// secret_service_keyring.sh, which gives it a private session bus and an unlocked keyring.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integrations/google_calendar/secret_service_store.h"
#include "secret_store_contract.h"

namespace lumivar::integrations::google_calendar {
namespace {

// Runs the shared contract against the daemon-backed store, with each test building a new store
// under the QA service name.
INSTANTIATE_TEST_SUITE_P(SecretService, SecretStoreContract,
                         ::testing::Values(SecretStoreFactory{[] {
                           return std::make_shared<SecretServiceStore>(
                               "com.lumivar.photographer.qa");
                         }}),
                         [](const auto&) { return std::string("Store"); });

TEST(SecretServiceStore, EntriesOutliveTheStoreAndBelongToTheirServiceName) {
  const std::string name = "google-calendar-accounts";
  {
    // The writer is destroyed before the read, so the entry must persist in the keyring and not in
    // the object.
    SecretServiceStore writer("com.lumivar.photographer.qa");
    ASSERT_TRUE(writer.set(name, "[\"1234\"]").has_value());
  }
  SecretServiceStore reader("com.lumivar.photographer.qa");
  // The same entry name under another service name is a separate entry, and it starts out absent.
  SecretServiceStore other_service("com.lumivar.photographer");
  EXPECT_EQ(reader.get(name).value(), "[\"1234\"]");
  EXPECT_EQ(other_service.get(name).value(), std::nullopt);

  // Writing and deleting under the other service must leave the reader's entry untouched.
  ASSERT_TRUE(other_service.set(name, "[]").has_value());
  ASSERT_TRUE(other_service.delete_entry(name).has_value());
  EXPECT_EQ(reader.get(name).value(), "[\"1234\"]");
  ASSERT_TRUE(reader.delete_entry(name).has_value());
  EXPECT_EQ(reader.get(name).value(), std::nullopt);
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
