/*
 * Keeps one access token per account id in a map, with each method holding the one mutex for its
 * single map operation. find returns a copy, so later inserts or erases never change a token a
 * caller already holds.
 */
#include "integrations/google_calendar/token_cache.h"

namespace lumivar::integrations::google_calendar {

std::optional<CachedAccessToken> TokenCache::find(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(account_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TokenCache::insert(const std::string& account_id, CachedAccessToken token) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(account_id, std::move(token));
}

void TokenCache::erase(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(account_id);
}

bool TokenCache::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

}  // namespace lumivar::integrations::google_calendar
