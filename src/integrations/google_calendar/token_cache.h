// TokenCache: the in-memory cache of OAuth access tokens, one per connected Google account, keyed
// by the account id compared byte for byte. Access tokens are never written anywhere else; the
// cache starts empty and ends with the program. Expiry instants are on the monotonic clock, so a
// change of the system time does not affect token reuse.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumivar::integrations::google_calendar {

// One cached token. Holds a secret: never log it or write it out.
// Value type; intentionally copyable.
struct CachedAccessToken {
  std::string access_token;                          // the bearer token as Google returned it
  std::chrono::steady_clock::time_point expires_at;  // when the token stops being valid
};

// Each operation holds the cache's own lock for one lookup, insertion or removal only.
// Thread-safe.
class TokenCache {
 public:
  TokenCache() = default;
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // A copy of the account's entry, or nothing.
  std::optional<CachedAccessToken> find(const std::string& account_id) const;
  // Stores the account's entry, replacing any earlier one.
  void insert(const std::string& account_id, CachedAccessToken token);
  // Removes the account's entry if there is one.
  void erase(const std::string& account_id);
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CachedAccessToken> entries_;  // guarded by mutex_
};

}  // namespace lumivar::integrations::google_calendar
