/*
 * Implements SecretStore over libsecret's synchronous password calls: each operation looks up,
 * stores or clears the item matched by a fixed schema and the attribute pair (service name, entry
 * name). GErrors and SecretValues are held by unique_ptr wrappers so they are released on every
 * return path. Errors are turned into one of two failure texts, split by whether the bus or
 * keyring could be reached at all. Text is checked with check_secret_text before it is written,
 * and bytes read back are checked for UTF-8 before they become a string.
 */
#include "integrations/google_calendar/secret_service_store.h"

#include <libsecret/secret.h>
#include <memory>

#include <fmt/format.h>

namespace lumivar::integrations::google_calendar {
namespace {

// The item schema. Its name goes into the item's "xdg:schema" attribute, so lookups only match
// items this store wrote.
const SecretSchema* credential_schema() {
  // A function-local static built by a lambda is initialised once even when several threads call
  // at the same time, and every call returns the same pointer.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.lumivar.photographer.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry with a null name ends libsecret's attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Deleter so an owned GError is freed with g_error_free when its pointer leaves scope.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Deleter that drops the reference to a SecretValue that this code owns.
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The session bus, the Secret Service or its collection could not be reached at all; every
// other error is a failure of the store itself.
bool is_access_failure(const GError* error) {
  // D-Bus and GIO errors mean the bus or the service could not be reached; a locked collection
  // also counts as an access failure.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return true;
  return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

SecretStoreFailure failure_of(const GError* error) {
  // A GError may carry no message, so a fixed text stands in.
  const std::string_view detail = error->message != nullptr ? error->message : "unknown error";
  if (is_access_failure(error)) {
    return {fmt::format("Couldn't access platform secure storage: {}", detail)};
  }
  return {fmt::format("Platform secure storage failure: {}", detail)};
}

}  // namespace

std::expected<std::optional<std::string>, SecretStoreFailure> SecretServiceStore::get(
    std::string_view name) {
  const std::string account(name);
  GError* raw_error = nullptr;
  // No cancellable; the variadic attribute list must end with nullptr. A lookup that matches
  // nothing returns null without setting an error.
  ValuePtr value(secret_password_lookup_binary_sync(credential_schema(), nullptr, &raw_error,
                                                    "service", service_name_.c_str(), "account",
                                                    account.c_str(), nullptr));
  // Takes ownership of any error at once, so it is freed on each of the returns below.
  const ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure_of(error.get()));
  // Null value and no error: the entry does not exist, which is not a failure.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // An empty secret comes back as an empty string, not as a missing entry.
  if (length == 0 || bytes == nullptr) return std::string();
  // A secret written by another program may hold bytes that are not UTF-8; it is refused rather
  // than returned.
  if (!g_utf8_validate_len(bytes, length, nullptr)) {
    return std::unexpected(SecretStoreFailure{"Data is not UTF-8 encoded"});
  }
  return std::string(bytes, length);
}

std::expected<void, SecretStoreFailure> SecretServiceStore::set(std::string_view name,
                                                                std::string_view text) {
  // Checked before the keyring is touched, so a refused text leaves any stored item as it was.
  if (auto checked = check_secret_text(text); !checked) return checked;
  const std::string account(name);
  // For example, entry "acct" under service "svc" gets the label "acct.svc".
  const std::string label = fmt::format("{}.{}", account, service_name_);
  // An empty view may have a null data pointer, so "" is passed instead; the explicit size stores
  // exactly the view's bytes.
  const ValuePtr value(secret_value_new(text.empty() ? "" : text.data(),
                                        static_cast<gssize>(text.size()), "text/plain"));
  GError* raw_error = nullptr;
  // Storing with the same attributes replaces the matching item in the default collection instead
  // of adding a second one.
  secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    value.get(), nullptr, &raw_error, "service",
                                    service_name_.c_str(), "account", account.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure_of(error.get()));
  return {};
}

std::expected<void, SecretStoreFailure> SecretServiceStore::delete_entry(std::string_view name) {
  const std::string account(name);
  GError* raw_error = nullptr;
  // FALSE without an error means that nothing matched: the entry is already gone.
  secret_password_clear_sync(credential_schema(), nullptr, &raw_error, "service",
                             service_name_.c_str(), "account", account.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure_of(error.get()));
  return {};
}

}  // namespace lumivar::integrations::google_calendar
