// The Google Calendar choices kept in `app-settings.json`: which calendars the user chose per
// connected Google account ("googleCalendar.selectedCalendars", an object of account id ->
// array of calendar ids), the one calendar shoot days are mirrored into
// ("googleCalendar.mirrorTarget", {"accountId", "calendarId"}) and whether mirroring is on
// ("googleCalendar.mirrorEnabled", boolean, absent = false).
//
// The choices are kept in line with the connected accounts: selections of accounts that are no
// longer connected are dropped whenever a selection is written; a mirror target whose account is
// no longer connected is dropped (which also switches mirroring off) whenever the target is read,
// the flag is read while on, a selection is written or mirroring is switched on. Accounts are
// listed before the settings lock is taken, never while it is held.
//
// The operations take the app data folder and, where they need it, the lister of connected
// account ids; they run on the calling thread (a blocking-pool thread). Log target
// "commands::app_settings". Thread-safe: writers serialise on the settings lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/google_calendar/calendar_ref.h"
#include "integrations/google_calendar/error.h"
#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::commands::app_settings {

inline constexpr std::string_view SELECTED_CALENDARS_KEY = "googleCalendar.selectedCalendars";
inline constexpr std::string_view MIRROR_TARGET_KEY = "googleCalendar.mirrorTarget";
inline constexpr std::string_view MIRROR_ENABLED_KEY = "googleCalendar.mirrorEnabled";

inline constexpr std::string_view INVALID_CALENDAR_SELECTION = "Invalid calendar selection";
inline constexpr std::string_view CALENDAR_ACCOUNT_NOT_CONNECTED =
    "Google Calendar account not connected";

// Account ids: 1 to 255 bytes, each printable ASCII other than space (33..126).
inline constexpr size_t MAX_ACCOUNT_ID_BYTES = 255;
// Calendar ids: 1 to 1024 bytes of UTF-8 without C0 or C1 control characters or DEL.
inline constexpr size_t MAX_CALENDAR_ID_BYTES = 1024;
// Calendar ids in one account's selection.
inline constexpr size_t MAX_SELECTED_CALENDARS = 250;
// Accounts that may have a selection.
inline constexpr size_t MAX_SELECTION_ACCOUNTS = 10;

// The ids of the connected Google accounts (those needing a reconnect included).
using ListConnectedAccounts = std::function<
    std::expected<std::vector<std::string>, integrations::google_calendar::GoogleCalendarError>()>;

bool is_valid_account_id(std::string_view id);
bool is_valid_calendar_id(std::string_view id);

using integrations::google_calendar::GoogleCalendarRef;

// The stored target of `settings` when it reads as a calendar reference whose ids keep the rules;
// nothing otherwise (an unusable stored value stays where it is).
std::optional<GoogleCalendarRef> read_mirror_target(const json::Json& settings);

// Removes the target of `settings` (and stores the flag as false) when its account is not in
// `keep`; logs "Pruned a stale Google Calendar mirror target". True iff it removed it. In memory
// only: the caller saves.
bool prune_stale_mirror_target(json::Json& settings, const std::vector<std::string>& keep);

// The stored selections as [{"accountId", "calendarIds"}], ascending by account id; members whose
// key breaks the account-id rule or whose value is not an array of texts are left out. No lock,
// no write, no account listing. Never fails.
json::OrderedJson get_google_calendar_selections(const std::filesystem::path& app_data);

// Stores `calendar_ids` (order and duplicates kept) as the selection of `account_id`, dropping the
// selections of accounts that are not connected and a stale mirror target in the same save.
// Errors: internal "Invalid calendar selection" (an id rule, more than 250 ids, or an eleventh
// account after pruning; nothing written); the listing's error through
// command_error_from_calendar_error; file_system "Cannot save settings".
std::expected<void, lib::CommandError> set_google_calendar_selection(
    const std::filesystem::path& app_data, const ListConnectedAccounts& list_accounts,
    const std::string& account_id, const std::vector<std::string>& calendar_ids);

// The usable stored target, after dropping it when its account is no longer connected (a failed
// save of that drop is only a Warn line). Accounts are listed only when a usable target is stored.
// Errors: the listing's error.
std::expected<std::optional<GoogleCalendarRef>, lib::CommandError> get_google_calendar_mirror_target(
    const std::filesystem::path& app_data, const ListConnectedAccounts& list_accounts);

// Stores `target` (its account must be connected), or removes the stored target when none (the
// flag is left unchanged). Errors: internal "Invalid calendar selection"; calendar_not_connected
// "Google Calendar account not connected"; the listing's error; file_system "Cannot save
// settings".
std::expected<void, lib::CommandError> set_google_calendar_mirror_target(
    const std::filesystem::path& app_data, const ListConnectedAccounts& list_accounts,
    const std::optional<GoogleCalendarRef>& target);

// The stored flag (false unless the boolean true), after a stale target has been dropped.
// Accounts are listed only when the flag is on and a usable target is stored. Errors: the
// listing's error.
std::expected<bool, lib::CommandError> get_google_calendar_mirror_enabled(
    const std::filesystem::path& app_data, const ListConnectedAccounts& list_accounts);

// Stores the flag; switching on first drops a stale target. Errors: the listing's error (only
// when switching on with a usable target stored); file_system "Cannot save settings".
std::expected<void, lib::CommandError> set_google_calendar_mirror_enabled(
    const std::filesystem::path& app_data, const ListConnectedAccounts& list_accounts,
    bool enabled);

// Drops what the settings hold about a disconnected account: its selection and a mirror target
// naming it (the flag then becomes false). Saves in every case. Errors: internal "Invalid
// calendar selection" for an id that breaks the rule; file_system "Cannot save settings".
std::expected<void, lib::CommandError> forget_calendar_account_settings(
    const std::filesystem::path& app_data, std::string_view account_id);

}  // namespace lumivar::commands::app_settings
