/*
 * Keeps secrets in a mutex-guarded ordered map for the life of the object. Each operation holds
 * the lock for its whole lookup or change, and get returns a copy made under that lock.
 */
#include "integrations/google_calendar/memory_secret_store.h"

namespace lumivar::integrations::google_calendar {

std::expected<std::optional<std::string>, SecretStoreFailure> InMemorySecretStore::get(
    std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, SecretStoreFailure> InMemorySecretStore::set(std::string_view name,
                                                                 std::string_view text) {
  // The text is checked before the lock is taken, and a refused text leaves any earlier entry
  // unchanged.
  if (auto checked = check_secret_text(text); !checked) return checked;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), std::string(text));
  return {};
}

std::expected<void, SecretStoreFailure> InMemorySecretStore::delete_entry(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

}  // namespace lumivar::integrations::google_calendar
