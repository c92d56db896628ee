/*
 * Keeps the Google Calendar choices in the settings file: per-account calendar selections, one
 * mirror target and the mirror-enabled flag. Reads use read_settings without the lock; each write
 * takes lock_settings, edits the JSON object and saves. Entries whose account is no longer
 * connected are pruned along the way: connected accounts are listed before the lock is taken, and
 * a prune judged from an unlocked read is applied only if the stored target is still the one seen.
 * A stored target is re-checked on every read, so a malformed one reads as absent.
 */
#include "commands/app_settings/calendar_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/app_settings/settings_file.h"
#include "lib/logging.h"

namespace lumivar::commands::app_settings {
namespace {

namespace fs = std::filesystem;
using lib::CommandError;
using lib::CommandErrorCode;

constexpr std::string_view LOG_TARGET = "commands::app_settings";

// The error for every broken id, count or cap rule in this file.
CommandError invalid_selection() {
  return lib::command_error_from_static(CommandErrorCode::Internal, INVALID_CALENDAR_SELECTION);
}

// Callers run this before taking the settings lock, so listing accounts never happens under it.
std::expected<std::vector<std::string>, CommandError> connected_ids(
    const ListConnectedAccounts& list_accounts) {
  auto ids = list_accounts();
  if (!ids) return std::unexpected(lib::command_error_from_calendar_error(ids.error()));
  return std::move(*ids);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The flag as stored: its boolean value, false for anything else.
bool stored_flag(const json::Json& settings) {
  const auto it = settings.find(MIRROR_ENABLED_KEY);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The end of a read that judged target `seen` without the lock: under the lock held by
// `settings`, drops the target only if it is still `seen` (another writer may have changed it)
// and its account is not connected. A drop is saved at once; a failed save is only logged.
void prune_if_unchanged(LockedJsonFile& settings, const std::vector<std::string>& connected,
                        const GoogleCalendarRef& seen) {
  // A target now missing or unreadable also differs from `seen`, so nothing is pruned.
  if (read_mirror_target(settings.object()) != seen) return;
  // Saves only when the prune changed the object; the caller still answers from the pruned object
  // when the save fails.
  if (prune_stale_mirror_target(settings.object(), connected) && !settings.save()) {
    log::warn(LOG_TARGET, "Could not save the pruned Google Calendar mirror target");
  }
}

}  // namespace

// Printable ASCII without space, 33 '!' to 126 '~': "a b" fails on the space (32). Bytes 0x80 and
// above fail as well, whether char is signed or not.
bool is_valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ACCOUNT_ID_BYTES) return false;
  return std::ranges::all_of(id, [](char c) { return c >= 33 && c <= 126; });
}

// The text must already be valid UTF-8, since converting it must leave it unchanged; spaces and
// printable non-ASCII characters pass.
bool is_valid_calendar_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_CALENDAR_ID_BYTES || json::to_valid_utf8(id) != id)
    return false;
  // Rejects C0 controls, DEL and C1 controls: "\xC2\x85" (U+0085) fails, while "\xC2\xA0" (U+00A0)
  // passes because A0 is above 9F.
  for (size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

// A missing or unreadable reference, or one whose ids fail the checks above, reads as no target.
std::optional<GoogleCalendarRef> read_mirror_target(const json::Json& settings) {
  const auto it = settings.find(MIRROR_TARGET_KEY);
  if (it == settings.end()) return std::nullopt;
  auto target = integrations::google_calendar::read_google_calendar_ref(*it);
  if (!target || !is_valid_account_id(target->account_id) ||
      !is_valid_calendar_id(target->calendar_id)) {
    return std::nullopt;
  }
  return std::move(*target);
}

// Drops the target and turns the flag off when its account is not in `keep`; returns whether
// `settings` changed. An unreadable target reads as none and stays in place.
bool prune_stale_mirror_target(json::Json& settings, const std::vector<std::string>& keep) {
  const auto target = read_mirror_target(settings);
  if (!target || contains(keep, target->account_id)) return false;
  settings.erase(std::string(MIRROR_TARGET_KEY));
  settings[std::string(MIRROR_ENABLED_KEY)] = false;
  log::info(LOG_TARGET, "Pruned a stale Google Calendar mirror target");
  return true;
}

// Entries with an invalid account id, a non-array value or any non-string member are skipped
// whole; a missing or non-object map answers an empty array.
json::OrderedJson get_google_calendar_selections(const fs::path& app_data) {
  const json::Json settings = read_settings(app_data);
  json::OrderedJson answer = json::OrderedJson::array();
  const auto it = settings.find(SELECTED_CALENDARS_KEY);
  if (it == settings.end() || !it->is_object()) return answer;
  for (const auto& [account_id, ids] : it->items()) {
    if (!is_valid_account_id(account_id) || !ids.is_array()) continue;
    if (!std::ranges::all_of(ids, [](const json::Json& id) { return id.is_string(); })) continue;
    json::OrderedJson selection = json::OrderedJson::object();
    selection["accountId"] = account_id;
    selection["calendarIds"] = json::OrderedJson::array();
    for (const auto& id : ids) selection["calendarIds"].push_back(id.get<std::string>());
    answer.push_back(std::move(selection));
  }
  return answer;
}

std::expected<void, CommandError> set_google_calendar_selection(
    const fs::path& app_data, const ListConnectedAccounts& list_accounts,
    const std::string& account_id, const std::vector<std::string>& calendar_ids) {
  // All input is validated before accounts are listed or the file is locked; an empty calendarIds
  // list passes and is stored empty.
  if (!is_valid_account_id(account_id) || calendar_ids.size() > MAX_SELECTED_CALENDARS ||
      !std::ranges::all_of(calendar_ids,
                           [](const std::string& id) { return is_valid_calendar_id(id); })) {
    return std::unexpected(invalid_selection());
  }
  auto connected = connected_ids(list_accounts);
  if (!connected) return std::unexpected(connected.error());

  auto settings = lock_settings(app_data);
  json::Json& object = settings.object();
  // A target naming the account being written stays, connected or not.
  std::vector<std::string> keep = *connected;
  keep.push_back(account_id);
  prune_stale_mirror_target(object, keep);

  // A missing or non-object stored map is replaced by a fresh one on save.
  json::Json selections = json::Json::object();
  if (auto it = object.find(SELECTED_CALENDARS_KEY); it != object.end() && it->is_object()) {
    selections = std::move(*it);
  }
  const size_t before = selections.size();
  // Drops selections of accounts neither connected nor being written; erase yields the next
  // iterator, so the loop advances only when nothing was erased.
  for (auto it = selections.begin(); it != selections.end();) {
    if (it.key() != account_id && !contains(*connected, it.key()))
      it = selections.erase(it);
    else
      ++it;
  }
  if (const size_t removed = before - selections.size(); removed > 0) {
    log::info(LOG_TARGET, fmt::format("Pruned {} stale Google Calendar selection(s)", removed));
  }
  // Checked after pruning, so stale accounts do not count, and an account already present is never
  // refused: at the cap, a new account fails while rewriting an existing one succeeds.
  if (!selections.contains(account_id) && selections.size() >= MAX_SELECTION_ACCOUNTS) {
    return std::unexpected(invalid_selection());
  }
  selections[account_id] = calendar_ids;
  object[std::string(SELECTED_CALENDARS_KEY)] = std::move(selections);
  return settings.save();
}

std::expected<std::optional<GoogleCalendarRef>, CommandError> get_google_calendar_mirror_target(
    const fs::path& app_data, const ListConnectedAccounts& list_accounts) {
  // The unlocked read lets the no-target case answer without listing accounts or locking.
  const auto seen = read_mirror_target(read_settings(app_data));
  if (!seen) return std::nullopt;
  auto connected = connected_ids(list_accounts);
  if (!connected) return std::unexpected(connected.error());
  auto settings = lock_settings(app_data);
  prune_if_unchanged(settings, *connected, *seen);
  // Answers what is stored under the lock, possibly a target another writer set after the first
  // read.
  return read_mirror_target(settings.object());
}

std::expected<void, CommandError> set_google_calendar_mirror_target(
    const fs::path& app_data, const ListConnectedAccounts& list_accounts,
    const std::optional<GoogleCalendarRef>& target) {
  // Clearing needs no account check and leaves the flag as it is.
  if (!target) {
    auto settings = lock_settings(app_data);
    settings.object().erase(std::string(MIRROR_TARGET_KEY));
    return settings.save();
  }
  if (!is_valid_account_id(target->account_id) || !is_valid_calendar_id(target->calendar_id)) {
    return std::unexpected(invalid_selection());
  }
  auto connected = connected_ids(list_accounts);
  if (!connected) return std::unexpected(connected.error());
  if (!contains(*connected, target->account_id)) {
    return std::unexpected(lib::command_error_from_static(CommandErrorCode::CalendarNotConnected,
                                                          CALENDAR_ACCOUNT_NOT_CONNECTED));
  }
  auto settings = lock_settings(app_data);
  settings.object()[std::string(MIRROR_TARGET_KEY)] =
      json::Json{{"accountId", target->account_id}, {"calendarId", target->calendar_id}};
  return settings.save();
}

std::expected<bool, CommandError> get_google_calendar_mirror_enabled(
    const fs::path& app_data, const ListConnectedAccounts& list_accounts) {
  // A flag that is off answers false without listing accounts.
  if (!stored_flag(read_settings(app_data))) return false;
  const json::Json again = read_settings(app_data);
  const auto seen = read_mirror_target(again);
  if (!seen) return stored_flag(again);
  auto connected = connected_ids(list_accounts);
  if (!connected) return std::unexpected(connected.error());
  auto settings = lock_settings(app_data);
  // Flag true with a target of a disconnected account: the target is removed, the flag saved
  // false, and false answered.
  prune_if_unchanged(settings, *connected, *seen);
  return stored_flag(settings.object());
}

std::expected<void, CommandError> set_google_calendar_mirror_enabled(
    const fs::path& app_data, const ListConnectedAccounts& list_accounts, bool enabled) {
  // Only enabling with a stored target lists accounts; any other case just writes the flag.
  const auto seen = read_mirror_target(read_settings(app_data));
  if (enabled && seen) {
    auto connected = connected_ids(list_accounts);
    if (!connected) return std::unexpected(connected.error());
    auto settings = lock_settings(app_data);
    // Dropped together with the flag change below, in one save.
    if (read_mirror_target(settings.object()) == seen)
      prune_stale_mirror_target(settings.object(), *connected);
    // Written after any prune, this replaces the false a prune sets, so the saved flag is true.
    settings.object()[std::string(MIRROR_ENABLED_KEY)] = true;
    return settings.save();
  }
  auto settings = lock_settings(app_data);
  settings.object()[std::string(MIRROR_ENABLED_KEY)] = enabled;
  return settings.save();
}

std::expected<void, CommandError> forget_calendar_account_settings(const fs::path& app_data,
                                                                   std::string_view account_id) {
  // Removes the account's selection and, when the target names it, the target with the flag turned
  // off; saves even when nothing matched.
  if (!is_valid_account_id(account_id)) return std::unexpected(invalid_selection());
  auto settings = lock_settings(app_data);
  json::Json& object = settings.object();
  if (auto it = object.find(SELECTED_CALENDARS_KEY); it != object.end() && it->is_object()) {
    it->erase(std::string(account_id));
  }
  if (const auto target = read_mirror_target(object); target && target->account_id == account_id) {
    object.erase(std::string(MIRROR_TARGET_KEY));
    object[std::string(MIRROR_ENABLED_KEY)] = false;
  }
  return settings.save();
}

}  // namespace lumivar::commands::app_settings
