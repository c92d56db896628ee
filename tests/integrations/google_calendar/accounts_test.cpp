/*
 * Tests the Google Calendar account store on top of a SecretStore. An index entry
 * "google-calendar-accounts" holds a JSON array of account ids, and each account has an entry
 * "google-calendar:<id>" holding compact JSON. FaultyStore wraps an in-memory store and fails get,
 * set or delete for one chosen entry name, so the tests can check the order of writes. They also
 * cover what survives a failure and how unreadable index and entry text is reported: an unreadable
 * entry is listed as needing reconnect, while an unreadable index blocks every index operation.
 */
#include "integrations/google_calendar/accounts.h"

#include <gtest/gtest.h>

#include "integrations/google_calendar/memory_secret_store.h"
#include "integrations/google_calendar/state.h"
#include "support/captured_log.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

// An in-memory store whose operations can be made to fail for one entry name.
class FaultyStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, SecretStoreFailure> get(
      std::string_view name) override {
    // Only the named entry fails; every other name goes to the in-memory store.
    if (name == fail_get)
      return std::unexpected(SecretStoreFailure{"Platform secure storage failure: get"});
    return inner.get(name);
  }
  std::expected<void, SecretStoreFailure> set(std::string_view name,
                                              std::string_view text) override {
    if (name == fail_set)
      return std::unexpected(SecretStoreFailure{"Platform secure storage failure: set"});
    return inner.set(name, text);
  }
  std::expected<void, SecretStoreFailure> delete_entry(std::string_view name) override {
    if (name == fail_delete) {
      return std::unexpected(SecretStoreFailure{"Platform secure storage failure: delete"});
    }
    return inner.delete_entry(name);
  }

  InMemorySecretStore inner;
  // An empty name fails nothing, so clearing a field turns its fault off.
  std::string fail_get, fail_set, fail_delete;
};

StoredCredential credential(const std::string& id,
                            std::optional<std::string> refresh = "r-" + std::string("x")) {
  // By default the refresh token is "r-x"; the email is derived from the id, and the scopes are
  // always the same two.
  return StoredCredential{id, id + "@example.com", std::move(refresh), {"scope-a", "scope-b"}};
}

class AccountStoreTest : public ::testing::Test {
 protected:
  std::string entry(std::string_view name) {
    return store_->inner.get(name).value().value_or("<none>");
  }
  std::vector<std::string> listed_ids() {
    auto listed = list_stored_google_accounts(accounts_);
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> ids;
    // A failed listing counts as a test failure above and gives an empty list here.
    for (const auto& c : listed.value_or(std::vector<StoredCredential>{}))
      ids.push_back(c.account_id);
    return ids;
  }

  // The store is shared with accounts_, so tests can read, overwrite and break entries behind the
  // account store's back.
  std::shared_ptr<FaultyStore> store_ = std::make_shared<FaultyStore>();
  GoogleAccountStore accounts_{store_};
};

TEST_F(AccountStoreTest, EntriesAreCompactJsonUnderTheirNames) {
  ASSERT_TRUE(save_google_credential(accounts_, credential("a1", std::nullopt)));
  ASSERT_TRUE(save_google_credential(accounts_, credential("b2", "tok")));
  // The index lists ids in the order they were first saved.
  EXPECT_EQ(entry("google-calendar-accounts"), R"(["a1","b2"])");
  EXPECT_EQ(
      entry("google-calendar:a1"),
      R"({"account_id":"a1","account_email":"a1@example.com","refresh_token":null,"granted_scopes":["scope-a","scope-b"]})");
  auto loaded = load_google_credential(accounts_, "b2");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, credential("b2", "tok"));
}

TEST_F(AccountStoreTest, NothingStoredMeansNoAccounts) {
  EXPECT_TRUE(listed_ids().empty());
  // With nothing stored, loading succeeds and gives no credential, not an error.
  auto loaded = load_google_credential(accounts_, "a1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(AccountStoreTest, TheIndexAloneDecidesWhoIsConnectedAndKeepsFirstSaveOrder) {
  ASSERT_TRUE(save_google_credential(accounts_, credential("A")));
  ASSERT_TRUE(save_google_credential(accounts_, credential("B")));
  // Saving A again replaces its token but keeps its place in the index.
  ASSERT_TRUE(save_google_credential(accounts_, credential("A", "newer")));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(load_google_credential(accounts_, "A").value()->refresh_token, "newer");

  // An entry the index does not name is not connected; an index id without an entry is skipped.
  ASSERT_TRUE(store_->inner.set("google-calendar:C", entry("google-calendar:B")));
  EXPECT_FALSE(load_google_credential(accounts_, "C").value().has_value());
  ASSERT_TRUE(store_->inner.set("google-calendar-accounts", R"(["A","gone","B","A"])"));
  testing::CapturedLog log;
  // "gone" has no entry and is skipped without a log record; the duplicate A is listed twice.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_TRUE(log.records().empty());

  // Removing A takes every occurrence out of the index.
  ASSERT_TRUE(remove_google_credential(accounts_, "A"));
  // Removal takes out both A's and keeps the rest of the index as it is, "gone" included.
  EXPECT_EQ(entry("google-calendar-accounts"), R"(["gone","B"])");
  EXPECT_EQ(entry("google-calendar:A"), "<none>");
}

TEST_F(AccountStoreTest, UnreadableEntriesAreListedAsNeedingReconnect) {
  ASSERT_TRUE(save_google_credential(accounts_, credential("A")));
  ASSERT_TRUE(save_google_credential(accounts_, credential("B")));
  // Unreadable texts: not JSON, missing granted_scopes, a non-string scope, a duplicate key, and
  // trailing text after the object.
  const std::string unreadable[] = {
      "not json",
      R"({"account_id":"B","account_email":"e","refresh_token":"r"})",  // no granted_scopes
      R"({"account_id":"B","account_email":"e","granted_scopes":[1]})",
      R"({"account_id":"B","account_id":"B","account_email":"e","granted_scopes":[]})",
      R"({"account_id":"B","account_email":"e","granted_scopes":[]} x)",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(store_->inner.set("google-calendar:B", text));
    testing::CapturedLog log;
    auto listed = list_stored_google_accounts(accounts_);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // An unreadable entry keeps its place in the list, with only its id filled in, and logs one
    // message per listing.
    EXPECT_EQ((*listed)[1], (StoredCredential{"B", "", std::nullopt, {}}));
    EXPECT_EQ(
        log.messages(LOG_TARGET),
        std::vector<std::string>{
            "A Google Calendar account entry could not be read; listing it as needing reconnect"});
    auto loaded = load_google_credential(accounts_, "B");
    // Loading the same entry directly is an error, not an empty credential.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, Kind::CredentialUnreadable);
  }
  // Missing or null refresh tokens, unknown keys and any key order are fine.
  for (const std::string& text : std::vector<std::string>{
           R"({"granted_scopes":[],"account_email":"e","account_id":"B","x":{}})",
           R"({"account_id":"B","account_email":"e","refresh_token":null,"granted_scopes":[]})"}) {
    ASSERT_TRUE(store_->inner.set("google-calendar:B", text));
    auto loaded = load_google_credential(accounts_, "B");
    ASSERT_TRUE(loaded && *loaded) << text;
    EXPECT_FALSE((*loaded)->refresh_token.has_value());
  }
}

TEST_F(AccountStoreTest, AnUnreadableIndexBlocksEveryIndexOperationAndChangesNothing) {
  // Any index that is not a complete JSON array of strings is unreadable: an object, a non-string
  // element, truncated text or null.
  for (const std::string& index : std::vector<std::string>{"{}", R"(["a",1])", "[", "null"}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(store_->inner.set("google-calendar-accounts", index));
    ASSERT_TRUE(store_->inner.set("google-calendar:a", "kept"));
    EXPECT_EQ(list_stored_google_accounts(accounts_).error().kind, Kind::CredentialUnreadable);
    EXPECT_EQ(load_google_credential(accounts_, "a").error().kind, Kind::CredentialUnreadable);
    EXPECT_EQ(save_google_credential(accounts_, credential("a")).error().kind,
              Kind::CredentialUnreadable);
    EXPECT_EQ(remove_google_credential(accounts_, "a").error().kind, Kind::CredentialUnreadable);
    // No operation rewrites the unreadable index or touches the account's entry.
    EXPECT_EQ(entry("google-calendar-accounts"), index);
    EXPECT_EQ(entry("google-calendar:a"), "kept");
  }
}

TEST_F(AccountStoreTest, AtMostTenAccountsButReconnectingOneOfThemSucceeds) {
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(save_google_credential(accounts_, credential(std::to_string(i))));
  const std::string index = entry("google-calendar-accounts");
  // The eleventh distinct id is refused before anything is written: neither its entry nor the
  // index changes.
  auto eleventh = save_google_credential(accounts_, credential("10"));
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_EQ(eleventh.error().kind, Kind::Message);
  EXPECT_EQ(eleventh.error().message(), "at most 10 Google accounts can be connected");
  EXPECT_EQ(entry("google-calendar:10"), "<none>");
  EXPECT_EQ(entry("google-calendar-accounts"), index);
  // Re-saving an id already in the index does not count against the limit and leaves the index
  // unchanged.
  EXPECT_TRUE(save_google_credential(accounts_, credential("3", "again")));
  EXPECT_EQ(entry("google-calendar-accounts"), index);
}

TEST_F(AccountStoreTest, RemovingIsTolerantOfWhatIsMissing) {
  ASSERT_TRUE(store_->inner.set("google-calendar:stray", "anything"));
  // An entry the index does not name is still deleted on removal.
  EXPECT_TRUE(remove_google_credential(accounts_, "stray"));
  EXPECT_EQ(entry("google-calendar:stray"), "<none>");
  // The index is not written when the id was not in it, so removal does not create an empty index.
  EXPECT_EQ(entry("google-calendar-accounts"), "<none>");  // not named: not rewritten
  EXPECT_TRUE(remove_google_credential(accounts_, "never"));
}

TEST_F(AccountStoreTest, StoreFailuresAreOtherWithTheStoresTextAndLeaveAConsistentIndex) {
  ASSERT_TRUE(save_google_credential(accounts_, credential("A")));

  store_->fail_get = "google-calendar-accounts";
  auto listed = list_stored_google_accounts(accounts_);
  ASSERT_FALSE(listed.has_value());
  // Store failures become Kind::Other carrying the store's own text.
  EXPECT_EQ(listed.error().kind, Kind::Other);
  EXPECT_EQ(listed.error().message(), "Platform secure storage failure: get");
  store_->fail_get.clear();

  // The entry is written before the index: a failed index write leaves B unconnected.
  store_->fail_set = "google-calendar-accounts";
  EXPECT_EQ(save_google_credential(accounts_, credential("B")).error().kind, Kind::Other);
  // The entry was written before the failed index write, so B's entry exists but B is not
  // connected.
  EXPECT_NE(entry("google-calendar:B"), "<none>");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"A"});
  // ... and a failed index write on removal keeps the entry.
  EXPECT_EQ(remove_google_credential(accounts_, "A").error().kind, Kind::Other);
  // On removal the index is written before the entry is deleted, so a failed index write leaves
  // both in place.
  EXPECT_NE(entry("google-calendar:A"), "<none>");
  store_->fail_set.clear();

  // A failed delete after the index write: A no longer counts as connected.
  store_->fail_delete = "google-calendar:A";
  EXPECT_EQ(remove_google_credential(accounts_, "A").error().kind, Kind::Other);
  // With the index write done and only the delete failing, A is gone from the list even though its
  // entry remains.
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(AccountStoreTest, ATooLongCredentialIsRefusedByTheStoreAndTheOldEntryStays) {
  ASSERT_TRUE(save_google_credential(accounts_, credential("A")));
  const std::string before = entry("google-calendar:A");
  // The store refuses the 1300-character token with its own limit message.
  auto saved = save_google_credential(accounts_, credential("A", std::string(1300, 't')));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, Kind::Other);
  EXPECT_EQ(saved.error().message(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // A refused write leaves the previous entry byte for byte.
  EXPECT_EQ(entry("google-calendar:A"), before);
}

TEST_F(AccountStoreTest, ClearRejectedRefreshTokenOnlyClearsTheSameToken) {
  ASSERT_TRUE(save_google_credential(accounts_, credential("A", "current")));
  const std::string before = entry("google-calendar:A");
  // A token that differs from the stored one leaves the entry untouched, so clearing an older
  // rejected token cannot drop a newer one.
  ASSERT_TRUE(clear_rejected_refresh_token(accounts_, "A", "older"));
  EXPECT_EQ(entry("google-calendar:A"), before);
  ASSERT_TRUE(clear_rejected_refresh_token(accounts_, "A", "current"));
  EXPECT_EQ(load_google_credential(accounts_, "A").value(), credential("A", std::nullopt));
  // An account with no entry is treated as already cleared.
  EXPECT_TRUE(clear_rejected_refresh_token(accounts_, "missing", "x"));

  // It reads the entry directly, so an unreadable index does not stop it.
  ASSERT_TRUE(save_google_credential(accounts_, credential("B", "b-token")));
  ASSERT_TRUE(store_->inner.set("google-calendar-accounts", "broken"));
  ASSERT_TRUE(clear_rejected_refresh_token(accounts_, "B", "b-token"));
  EXPECT_NE(entry("google-calendar:B").find(R"("refresh_token":null)"), std::string::npos);
  ASSERT_TRUE(store_->inner.set("google-calendar:B", "broken"));
  // A broken entry, unlike a broken index, does stop the clear.
  EXPECT_EQ(clear_rejected_refresh_token(accounts_, "B", "b-token").error().kind,
            Kind::CredentialUnreadable);
}

TEST(ValidateGoogleAccountId, PrintableAsciiWithoutBlanksUpTo255Bytes) {
  for (const std::string& good :
       std::vector<std::string>{"!", std::string(255, '~'), std::string("1234567890")}) {
    EXPECT_TRUE(validate_google_account_id(good).has_value()) << good;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", std::string(256, 'a'), std::string("a b"), std::string("caf\xC3\xA9"),
           std::string("a\tb"), std::string("a\x7F")}) {
    auto checked = validate_google_account_id(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().kind, Kind::Message);
    EXPECT_EQ(checked.error().message(), "invalid Google account id");
  }
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
