// SecretServiceStore: the SecretStore of the desktop session, kept in the Secret Service (the
// user's keyring) through libsecret. Each entry is one item of the default collection, found by
// two attributes: "service", the store's service name (the application identifier), and
// "account", the entry name. Its label is the entry name, a full stop and the service name; its
// secret is the text, stored byte for byte. Nothing is ever written anywhere else: when the
// Secret Service cannot be reached the operations fail, they never fall back to a file.
#pragma once

#include <string>
#include <string_view>

#include "integrations/google_calendar/secret_store.h"

namespace lumivar::integrations::google_calendar {

// Failure texts: "Couldn't access platform secure storage: {}" when the session bus, the Secret
// Service or an unlocked collection cannot be reached; "Platform secure storage failure: {}" for
// any other error of the Secret Service; "Data is not UTF-8 encoded" for a stored secret that is
// not UTF-8; the failures of check_secret_text for a text to store. The placeholder holds the
// system's error text. Connecting happens on the first operation, so construction never fails.
// Thread-safe: the operations may run on any thread at once.
class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service_name) : service_name_(std::move(service_name)) {}
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  const std::string& service_name() const { return service_name_; }

  std::expected<std::optional<std::string>, SecretStoreFailure> get(std::string_view name) override;
  std::expected<void, SecretStoreFailure> set(std::string_view name,
                                              std::string_view text) override;
  std::expected<void, SecretStoreFailure> delete_entry(std::string_view name) override;

 private:
  const std::string service_name_;  // const after construction
};

}  // namespace lumivar::integrations::google_calendar
