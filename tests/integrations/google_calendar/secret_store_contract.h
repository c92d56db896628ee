// The behaviour every SecretStore backend shares, as a value-parameterised suite: a program
// includes this header in one file and instantiates SecretStoreContract with a factory of the
// store under test.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "integrations/google_calendar/secret_store.h"

namespace lumivar::integrations::google_calendar {

// Builds a fresh store for each test.
struct SecretStoreFactory {
  // Called once per test, from the fixture's member initializer.
  std::function<std::shared_ptr<SecretStore>()> make;
  // Gives the parameter a fixed printed name, so gtest does not print the function object as raw
  // bytes.
  friend void PrintTo(const SecretStoreFactory&, std::ostream* os) { *os << "store"; }
};

class SecretStoreContract : public ::testing::TestWithParam<SecretStoreFactory> {
 protected:
  // GetParam is usable in a member initializer, so each test has a new store before its body runs.
  std::shared_ptr<SecretStore> store_ = GetParam().make();
};

// Concatenates the piece the given number of times; zero gives an empty string.
inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST_P(SecretStoreContract, MissingEntryIsNothingAndDeletingItSucceeds) {
  auto got = store_->get("google-calendar-accounts");
  // A missing entry is a success that holds an empty optional, not an error.
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_FALSE(got->has_value());
  // Deleting an entry that does not exist also succeeds.
  EXPECT_TRUE(store_->delete_entry("google-calendar-accounts").has_value());
}

TEST_P(SecretStoreContract, TextsComeBackAsStoredAndAreReplacedAndDeleted) {
  const std::string first =
      R"({"account_id":"1234","account_email":"hé@example.com","refresh_token":"1//x😀"})";
  ASSERT_TRUE(store_->set("google-calendar:1234", first).has_value());
  // A second name is written so the test can show that replacing and deleting one entry leave the
  // other intact.
  ASSERT_TRUE(store_->set("google-calendar:5678", "other").has_value());
  EXPECT_EQ(store_->get("google-calendar:1234").value(), first);

  ASSERT_TRUE(store_->set("google-calendar:1234", "[\"1234\"]").has_value());
  EXPECT_EQ(store_->get("google-calendar:1234").value(), "[\"1234\"]");

  ASSERT_TRUE(store_->delete_entry("google-calendar:1234").has_value());
  EXPECT_EQ(store_->get("google-calendar:1234").value(), std::nullopt);
  EXPECT_EQ(store_->get("google-calendar:5678").value(), "other");
  ASSERT_TRUE(store_->delete_entry("google-calendar:5678").has_value());
}

TEST_P(SecretStoreContract, TextOverTheLimitIsRefusedAndThePreviousTextStays) {
  const std::string name = "google-calendar-accounts";
  // 640 characters above U+FFFF are 1,280 UTF-16 code units: exactly the limit.
  const std::string at_limit = repeated("😀", 640);
  ASSERT_TRUE(store_->set(name, at_limit).has_value());

  // Each text is one code unit over the limit: 1,281 ASCII letters, and 640 four-byte characters
  // plus one letter, which is 1,280 + 1.
  for (const std::string& too_long : {repeated("a", 1281), repeated("😀", 640) + "a"}) {
    auto refused = store_->set(name, too_long);
    ASSERT_FALSE(refused.has_value());
    // 2560 is the byte size of 1,280 UTF-16 code units at two bytes each. The message is compared
    // exactly, so its wording is part of the contract.
    EXPECT_EQ(refused.error().text,
              "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 "
              "chars");
  }
  // A refused set leaves the stored text unchanged.
  EXPECT_EQ(store_->get(name).value(), at_limit);
  ASSERT_TRUE(store_->delete_entry(name).has_value());
}

TEST_P(SecretStoreContract, TextThatIsNotUtf8IsRefused) {
  // A 0xff byte is never valid in UTF-8, so the whole text must be refused.
  auto refused = store_->set("google-calendar:1234",
                             "[\"12\xff"
                             "34\"]");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Data is not UTF-8 encoded");
  // Nothing is written when the text is refused, so the entry is still missing.
  EXPECT_EQ(store_->get("google-calendar:1234").value(), std::nullopt);
}

}  // namespace lumivar::integrations::google_calendar
