// InMemorySecretStore: a SecretStore that keeps its entries in process memory only, with the same
// semantics and size limit as the Secret Service store. It serves tests and tools that must not
// reach the user's keyring; nothing in it outlives the object.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "integrations/google_calendar/secret_store.h"

namespace lumivar::integrations::google_calendar {

// Thread-safe: the operations may run on any thread at once.
class InMemorySecretStore final : public SecretStore {
 public:
  InMemorySecretStore() = default;
  InMemorySecretStore(const InMemorySecretStore&) = delete;
  InMemorySecretStore& operator=(const InMemorySecretStore&) = delete;

  // Never fails.
  std::expected<std::optional<std::string>, SecretStoreFailure> get(std::string_view name) override;
  // Fails only with the failures of check_secret_text.
  std::expected<void, SecretStoreFailure> set(std::string_view name,
                                              std::string_view text) override;
  // Never fails.
  std::expected<void, SecretStoreFailure> delete_entry(std::string_view name) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace lumivar::integrations::google_calendar
