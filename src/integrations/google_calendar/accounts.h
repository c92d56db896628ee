// GoogleAccountStore: where the calendar integration remembers its connected Google accounts
// between runs — the secure store (SecretStore) that holds the account index and one credential
// per account, and the one lock that serialises every account operation on it, so that each
// read-modify-write of an entry is atomic within the program. The program builds one, inside
// GoogleCalendarState, and keeps it for its whole run. Access tokens are never kept here.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/google_calendar/error.h"
#include "integrations/google_calendar/secret_store.h"

namespace lumivar::integrations::google_calendar {

// Thread-safe: the store is thread-safe, and account operations take lock() for their whole run.
class GoogleAccountStore {
 public:
  // REQUIRES: `secret_store` is not null.
  explicit GoogleAccountStore(std::shared_ptr<SecretStore> secret_store)
      : secret_store_(std::move(secret_store)) {}
  GoogleAccountStore(const GoogleAccountStore&) = delete;
  GoogleAccountStore& operator=(const GoogleAccountStore&) = delete;

  // The secure store the accounts live in; valid as long as this object.
  SecretStore& secret_store() const { return *secret_store_; }

  // The lock that every account operation holds while it reads or writes entries. It is never
  // held across a network request, and never together with the token cache's lock.
  std::mutex& lock() const { return mutex_; }

 private:
  // Shared with whoever built the store (tests keep a handle on their in-memory store to look
  // at it); const after construction.
  const std::shared_ptr<SecretStore> secret_store_;
  mutable std::mutex mutex_;
};

// Entry names in the secure store: the index of connected account ids (a compact JSON array,
// oldest connection first), and one entry per account, the prefix followed by the account id,
// holding its StoredCredential as a compact JSON object.
inline constexpr std::string_view ACCOUNT_INDEX_ENTRY = "google-calendar-accounts";
inline constexpr std::string_view CREDENTIAL_ENTRY_PREFIX = "google-calendar:";
// Most accounts connected at once.
inline constexpr size_t MAX_CONNECTED_ACCOUNTS = 10;

// What the program remembers of one connected account. Holds a secret (the refresh token): never
// log it. Value type; intentionally copyable.
struct StoredCredential {
  std::string account_id;                    // the Google account id ("sub")
  std::string account_email;                 // as Google reported it at connection
  std::optional<std::string> refresh_token;  // none: the account needs reconnecting
  std::vector<std::string> granted_scopes;   // in the order Google reported them

  friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};

// The entry text of a credential: {"account_id":..,"account_email":..,"refresh_token":..|null,
// "granted_scopes":[..]} written compactly in this key order.
std::string encode_stored_credential(const StoredCredential& credential);

// Reads an entry text: a JSON object with keys in any order, unknown keys ignored; "account_id",
// "account_email" (strings) and "granted_scopes" (array of strings) required, "refresh_token" a
// string, null or absent. Errors (the JSON reader's text): anything else, a duplicate key and
// trailing text included.
std::expected<StoredCredential, std::string> decode_stored_credential(std::string_view text);

// Checks an account id: 1 to 255 bytes, every character from "!" to "~" (code points 33 to 126).
// Errors: Message "invalid Google account id". Store operations do not check ids; every command
// checks them first.
std::expected<void, GoogleCalendarError> validate_google_account_id(std::string_view account_id);

// The account operations. Each holds the store's lock for its whole run (never the token cache's
// lock). Errors shared by all: Other with the store's failure text when the secure store fails;
// CredentialUnreadable when the index is not a JSON array of strings or a credential entry is not
// a valid StoredCredential (the listing excepted, see there).

// The connected accounts in index order. A missing credential entry is left out silently; an
// unreadable one is listed as a placeholder (the id, an empty e-mail address, no refresh token,
// no scopes) with one warning log line. Writes nothing; an id twice in the index is listed twice.
std::expected<std::vector<StoredCredential>, GoogleCalendarError> list_stored_google_accounts(
    GoogleAccountStore& store);

// The account's credential; nothing when the index does not name the account (whatever entry
// exists) or its entry is missing.
std::expected<std::optional<StoredCredential>, GoogleCalendarError> load_google_credential(
    GoogleAccountStore& store, std::string_view account_id);

// Writes the credential's entry, then appends its account id to the index when it is new. An
// eleventh account is refused with Message "at most 10 Google accounts can be connected" and
// nothing written; an account already connected is replaced in place, never refused. A failed
// index write leaves the entry behind but the account not connected.
std::expected<void, GoogleCalendarError> save_google_credential(GoogleAccountStore& store,
                                                                const StoredCredential& credential);

// Removes every occurrence of the id from the index (writing it only when it named the id), then
// deletes the account's entry, also when the index did not name it. A failed index write keeps
// the entry.
std::expected<void, GoogleCalendarError> remove_google_credential(GoogleAccountStore& store,
                                                                  std::string_view account_id);

// Sets the entry's refresh token to none, if it is still `rejected_refresh_token` byte for byte;
// any other entry, or none, stays as it is. Reads the entry directly, not through the index.
std::expected<void, GoogleCalendarError> clear_rejected_refresh_token(
    GoogleAccountStore& store, std::string_view account_id,
    std::string_view rejected_refresh_token);

}  // namespace lumivar::integrations::google_calendar
