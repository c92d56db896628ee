// The pending sign-in store: between the start of a desktop sign-in (an OAuth request with PKCE
// opened in the browser) and its return through the deep link, the front end keeps the sign-in's
// state and code verifier here. The store is `pending-oauth.json` in the app data folder, one JSON
// object whose members are keyed by state, each an entry {"expiresAt", "linkedRetryCount"?,
// "state", "verifier"}, saved like the settings file (settings_file.h) under a lock of its own.
// Writes check the entry's form, drop expired and undecodable members and keep at most 16;
// counts and takes never drop other members.
//
// Operations run on the calling thread (a blocking-pool thread) and serialise on the store's
// process-wide lock. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::commands::pending_oauth {

inline constexpr std::string_view PENDING_OAUTH_FILE_NAME = "pending-oauth.json";
inline constexpr std::string_view INVALID_PENDING_SIGN_IN = "Invalid pending sign-in";
// Most entries the file keeps after a write; the earliest expiry goes first.
inline constexpr size_t MAX_PENDING_ENTRIES = 16;
// Longest state or verifier, in bytes.
inline constexpr size_t MAX_ENTRY_TEXT_BYTES = 512;

// One pending sign-in. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct PendingOAuthEntry {
  std::string state;                           // the OAuth state; the member's key
  std::string verifier;                        // the PKCE code verifier
  double expires_at = 0;                       // milliseconds since the Unix epoch
  std::optional<uint32_t> linked_retry_count;  // kept and returned unchanged
  friend bool operator==(const PendingOAuthEntry&, const PendingOAuthEntry&) = default;
};

// Decodes an entry from an object (state, verifier, expiresAt required; linkedRetryCount optional,
// null = none; other keys ignored) or an array of 3 or 4 elements in that order. Errors: "invalid
// type: ..., expected struct PendingOAuthEntry" for any other value, "missing field `state`",
// invalid types of the fields, a linkedRetryCount that is not an integer from 0 to 4294967295,
// and an array of the wrong length. The form rules are not applied.
std::expected<PendingOAuthEntry, json::JsonError> decode_pending_oauth_entry(
    const json::Json& value);

// The entry as stored in the file (keys in byte order; linkedRetryCount only when present).
json::Json stored_entry_json(const PendingOAuthEntry& entry);
// The entry as a command answers it: state, verifier, expiresAt, then linkedRetryCount when
// present.
json::OrderedJson answer_entry_json(const PendingOAuthEntry& entry);

// The form rules of a write: state and verifier 1 to 512 bytes, each printable ASCII other than
// space; expiresAt finite and above zero.
bool is_well_formed(const PendingOAuthEntry& entry);

// Milliseconds since the Unix epoch on the system clock; 0 for a clock set before it.
double now_unix_ms();

// Stores `entry` under its state (replacing one of the same state) after dropping undecodable
// members and those whose expiry is not after `now_ms`; beyond 16 members the earliest expiry
// goes (ties: the first key in byte order), possibly the new entry itself. Errors: internal
// "Invalid pending sign-in" (form rules; nothing read or written); file_system "Cannot save
// settings" (the file keeps its content).
std::expected<void, lib::CommandError> write_pending_oauth(const std::filesystem::path& app_data,
                                                           const PendingOAuthEntry& entry,
                                                           double now_ms);

// Removes the member whose key equals `state` byte for byte and answers it decoded (none when it
// was not stored, without writing, or did not decode, though it is removed all the same). The
// expiry is not looked at. Errors: file_system "Cannot save settings" (the entry stays stored).
std::expected<std::optional<PendingOAuthEntry>, lib::CommandError> take_pending_oauth(
    const std::filesystem::path& app_data, std::string_view state);

// The number of members, expired and undecodable ones included, capped at 4294967295. Never
// fails.
uint32_t count_pending_oauth(const std::filesystem::path& app_data);

// Registers pending_oauth_count, pending_oauth_take and pending_oauth_write.
void register_pending_oauth_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::pending_oauth
