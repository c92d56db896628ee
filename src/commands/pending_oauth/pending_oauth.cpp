/*
 * Keeps pending sign-in entries in pending-oauth.json under the app data folder, stored as a JSON
 * object keyed by state and reached through a LockedJsonFile over its own mutex.
 * write_pending_oauth checks the entry, drops expired or unreadable members, inserts the entry,
 * then evicts the earliest expiries until at most MAX_PENDING_ENTRIES remain. take_pending_oauth
 * removes one member by state and saves before decoding it. count_pending_oauth only reads the
 * size. Each command resolves the app data folder first and converts that failure through the
 * manifest error mapping.
 */
#include "commands/pending_oauth/pending_oauth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "commands/app_settings/settings_file.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"

namespace lumivar::commands::pending_oauth {
namespace {

namespace fs = std::filesystem;
using lib::CommandError;

constexpr std::string_view ENTRY_TYPE = "struct PendingOAuthEntry";
constexpr size_t MIN_ARRAY_FIELDS = 3;
constexpr size_t MAX_ARRAY_FIELDS = 4;

// Guards pending-oauth.json alone; independent of the settings lock.
std::mutex pending_oauth_lock;

// Each store operation below calls this once and works only on the returned object, so every
// access to the file passes through pending_oauth_lock.
app_settings::LockedJsonFile lock_store(const fs::path& app_data) {
  return app_settings::LockedJsonFile(pending_oauth_lock, app_data,
                                      std::string(PENDING_OAUTH_FILE_NAME));
}

// Absent or null gives no count. Otherwise the value must be an unsigned integer no larger than
// 4294967295; for example, 4294967296 is refused with the u32 message.
std::expected<std::optional<uint32_t>, json::JsonError> decode_retry_count(
    const json::Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto count = json::as_u64(*value);
  if (!count) return std::unexpected(count.error());
  if (*count > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        json::JsonError{fmt::format("invalid value: integer `{}`, expected u32", *count)});
  }
  return static_cast<uint32_t>(*count);
}

// Only shape is checked here, in the order state, verifier, expiresAt, retry count. The content
// rules live in is_well_formed.
std::expected<PendingOAuthEntry, json::JsonError> decode_fields(const json::Json& state,
                                                                const json::Json& verifier,
                                                                const json::Json& expires_at,
                                                                const json::Json* retry_count) {
  PendingOAuthEntry entry;
  auto s = json::as_string(state);
  if (!s) return std::unexpected(s.error());
  auto v = json::as_string(verifier);
  if (!v) return std::unexpected(v.error());
  auto e = json::as_double(expires_at);
  if (!e) return std::unexpected(e.error());
  auto r = decode_retry_count(retry_count);
  if (!r) return std::unexpected(r.error());
  return PendingOAuthEntry{std::move(*s), std::move(*v), *e, *r};
}

// Accepts 1 to MAX_ENTRY_TEXT_BYTES bytes, each printable ASCII from 33 to 126, so spaces, control
// bytes and any non-ASCII byte fail.
bool is_entry_text(std::string_view text) {
  return !text.empty() && text.size() <= MAX_ENTRY_TEXT_BYTES &&
         std::ranges::all_of(text, [](char c) { return c >= 33 && c <= 126; });
}

// Gives nothing for a member that does not decode, and write_pending_oauth then erases that member
// as if it had expired.
std::optional<double> decoded_expiry(const json::Json& value) {
  auto entry = decode_pending_oauth_entry(value);
  if (!entry) return std::nullopt;
  return entry->expires_at;
}

lib::CommandError app_data_unavailable(const cache::manifest::ManifestError& error) {
  return lib::command_error_from_manifest_error(error);
}

lib::CommandOutcome count_command(lib::CommandContext& ctx, const lib::CommandArgs&) {
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  return count_pending_oauth(*app_data);
}

lib::CommandOutcome take_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto state = args.string("state");
  if (!state) return std::unexpected(state.error());
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  auto taken = take_pending_oauth(*app_data, *state);
  if (!taken) return std::unexpected(taken.error());
  // An unknown state answers null. So does a member that was removed but could not be decoded.
  if (!*taken) return nullptr;
  return answer_entry_json(**taken);
}

lib::CommandOutcome write_command(lib::CommandContext& ctx, const lib::CommandArgs& args) {
  auto entry = args.decode<PendingOAuthEntry>("entry", decode_pending_oauth_entry);
  if (!entry) return std::unexpected(entry.error());
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  // The current wall-clock time in milliseconds is taken here and is the only time used for
  // pruning.
  auto written = write_pending_oauth(*app_data, *entry, now_unix_ms());
  if (!written) return std::unexpected(written.error());
  return nullptr;
}

}  // namespace

std::expected<PendingOAuthEntry, json::JsonError> decode_pending_oauth_entry(
    const json::Json& value) {
  if (value.is_array()) {
    // Too few and too many elements are refused with different texts.
    if (value.size() < MIN_ARRAY_FIELDS) {
      return std::unexpected(json::JsonError{fmt::format(
          "invalid length {}, expected {} with 3 or 4 elements", value.size(), ENTRY_TYPE)});
    }
    if (value.size() > MAX_ARRAY_FIELDS) {
      return std::unexpected(json::JsonError{
          fmt::format("invalid length {}, expected fewer elements in array", value.size())});
    }
    return decode_fields(value[0], value[1], value[2],
                         value.size() == MAX_ARRAY_FIELDS ? &value[3] : nullptr);
  }
  // The object form uses camelCase keys, so linkedRetryCount is optional and may be null.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, ENTRY_TYPE));
  auto state = json::required_field(value, "state");
  if (!state) return std::unexpected(state.error());
  auto verifier = json::required_field(value, "verifier");
  if (!verifier) return std::unexpected(verifier.error());
  auto expires_at = json::required_field(value, "expiresAt");
  if (!expires_at) return std::unexpected(expires_at.error());
  auto retry_count = json::optional_field(value, "linkedRetryCount");
  if (!retry_count) return std::unexpected(retry_count.error());
  return decode_fields(**state, **verifier, **expires_at, *retry_count);
}

// The stored form uses Json, whose keys come out sorted. A missing retry count is left out rather
// than written as null.
json::Json stored_entry_json(const PendingOAuthEntry& entry) {
  json::Json out = {
      {"state", entry.state}, {"verifier", entry.verifier}, {"expiresAt", entry.expires_at}};
  if (entry.linked_retry_count) out["linkedRetryCount"] = *entry.linked_retry_count;
  return out;
}

// OrderedJson keeps insertion order, so the answer always lists state, verifier, expiresAt and
// then linkedRetryCount.
json::OrderedJson answer_entry_json(const PendingOAuthEntry& entry) {
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = entry.state;
  out["verifier"] = entry.verifier;
  out["expiresAt"] = entry.expires_at;
  if (entry.linked_retry_count) out["linkedRetryCount"] = *entry.linked_retry_count;
  return out;
}

bool is_well_formed(const PendingOAuthEntry& entry) {
  // isfinite rejects NaN and infinities. Zero and negative expiries also fail.
  return is_entry_text(entry.state) && is_entry_text(entry.verifier) &&
         std::isfinite(entry.expires_at) && entry.expires_at > 0;
}

double now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock reading before the epoch gives 0.
  if (since_epoch.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const auto secs = ns / 1'000'000'000;
  // Whole seconds and the leftover nanoseconds are converted apart to keep sub-second precision.
  // Example: 1,500,000,000 ns gives 1 + 0.5 s, which is 1500.0 ms.
  return (static_cast<double>(secs) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

std::expected<void, CommandError> write_pending_oauth(const fs::path& app_data,
                                                      const PendingOAuthEntry& entry,
                                                      double now_ms) {
  // A malformed entry is refused before the store is locked or read.
  if (!is_well_formed(entry)) {
    return std::unexpected(
        lib::command_error_from_static(lib::CommandErrorCode::Internal, INVALID_PENDING_SIGN_IN));
  }
  auto store = lock_store(app_data);
  json::Json& members = store.object();
  for (auto it = members.begin(); it != members.end();) {
    const auto expiry = decoded_expiry(*it);
    // An expiry equal to now_ms counts as expired, since it must be strictly later to stay.
    if (!expiry || !(*expiry > now_ms))
      it = members.erase(it);
    else
      ++it;
  }
  // Writing a state that is already present replaces its earlier entry.
  members[entry.state] = stored_entry_json(entry);
  // At this point every member decodes: the old ones passed the prune and the new one came from a
  // well-formed entry. That is why the expiries below are dereferenced without a check. Example:
  // with MAX_PENDING_ENTRIES members and a new state, one pass removes the smallest expiresAt,
  // which may be the new entry.
  while (members.size() > MAX_PENDING_ENTRIES) {
    // Members iterate in byte order of their keys, so the first minimum is the tie's winner.
    auto earliest = members.begin();
    double earliest_expiry = *decoded_expiry(*earliest);
    for (auto it = std::next(members.begin()); it != members.end(); ++it) {
      const double expiry = *decoded_expiry(*it);
      if (expiry < earliest_expiry) {
        earliest = it;
        earliest_expiry = expiry;
      }
    }
    members.erase(earliest);
  }
  // The save result, success or error, is the command's result.
  return store.save();
}

std::expected<std::optional<PendingOAuthEntry>, CommandError> take_pending_oauth(
    const fs::path& app_data, std::string_view state) {
  auto store = lock_store(app_data);
  json::Json& members = store.object();
  const auto it = members.find(state);
  if (it == members.end()) return std::nullopt;
  // Copied out before the erase so it can still be decoded after the save. When the save fails,
  // the error is returned and no entry is given.
  const json::Json removed = std::move(*it);
  members.erase(it);
  if (auto saved = store.save(); !saved) return std::unexpected(saved.error());
  auto entry = decode_pending_oauth_entry(removed);
  // A member that does not decode is still removed from the file, and the call reports it as not
  // found.
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

uint32_t count_pending_oauth(const fs::path& app_data) {
  auto store = lock_store(app_data);
  // Counts stored members as they are, expired ones included, because nothing prunes here; the
  // count is capped at the u32 maximum.
  return static_cast<uint32_t>(
      std::min<size_t>(store.object().size(), std::numeric_limits<uint32_t>::max()));
}

void register_pending_oauth_commands(lib::CommandRegistry& registry) {
  // All three commands are Blocking, since each one locks and touches the file.
  registry.add("pending_oauth_count", lib::CommandMode::Blocking, count_command);
  registry.add("pending_oauth_take", lib::CommandMode::Blocking, take_command);
  registry.add("pending_oauth_write", lib::CommandMode::Blocking, write_command);
}

}  // namespace lumivar::commands::pending_oauth
