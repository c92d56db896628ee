// GoogleAccountStore: where the calendar integration remembers its connected Google accounts
// between runs — the secure store (SecretStore) that holds the account index and one credential
// per account, and the one lock that serialises every account operation on it, so that each
// read-modify-write of an entry is atomic within the program. The program builds one, inside
// GoogleCalendarState, and keeps it for its whole run. Access tokens are never kept here.
#pragma once

#include <memory>
#include <mutex>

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

}  // namespace lumivar::integrations::google_calendar
