/*
 * Reads calendar references from stored JSON, writes them back with a fixed member order, and
 * lists the connected Google account ids from the secret store. The listing holds the account
 * store's lock while it reads the index entry, a JSON array of ids, and then each account's
 * credential entry. A missing index gives an empty list, while an index that does not parse or
 * holds a non-text element fails the whole listing as CredentialUnreadable.
 */
#include <mutex>

#include <fmt/format.h>

#include "commands/app_settings/google_accounts_internal.h"
#include "integrations/google_calendar/accounts.h"

namespace lumivar::commands::app_settings::detail {
namespace {

using integrations::google_calendar::GoogleCalendarError;
using integrations::google_calendar::GoogleCalendarErrorKind;

// Secret-store entry holding the account index, a JSON array of account id texts.
constexpr std::string_view ACCOUNT_INDEX_ENTRY = "google-calendar-accounts";
// Each account's credential entry is this prefix followed by its id, e.g. "google-calendar:abc"
// for the id "abc".
constexpr std::string_view CREDENTIAL_ENTRY_PREFIX = "google-calendar:";

// E.g. length 3 with "fewer elements in array" gives "invalid length 3, expected fewer elements in
// array".
json::JsonError invalid_length(size_t length, std::string_view expected) {
  return json::JsonError{fmt::format("invalid length {}, expected {}", length, expected)};
}

}  // namespace

std::expected<MirrorTarget, json::JsonError> read_calendar_ref(const json::Json& value) {
  // Array form: the size is checked first, so value[0] and value[1] exist when they are read,
  // account id first.
  if (value.is_array()) {
    if (value.size() < 2)
      return std::unexpected(
          invalid_length(value.size(), "struct GoogleCalendarRef with 2 elements"));
    if (value.size() > 2)
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    auto account = json::as_string(value[0]);
    if (!account) return std::unexpected(account.error());
    auto calendar = json::as_string(value[1]);
    if (!calendar) return std::unexpected(calendar.error());
    return MirrorTarget{std::move(*account), std::move(*calendar)};
  }
  if (!value.is_object())
    return std::unexpected(json::invalid_type(value, "struct GoogleCalendarRef"));
  // Object form: accountId is checked before calendarId, so a value lacking both reports
  // accountId.
  auto account = json::required_string(value, "accountId");
  if (!account) return std::unexpected(account.error());
  auto calendar = json::required_string(value, "calendarId");
  if (!calendar) return std::unexpected(calendar.error());
  return MirrorTarget{std::move(*account), std::move(*calendar)};
}

// OrderedJson keeps insertion order, so accountId is always written before calendarId.
json::OrderedJson calendar_ref_json(const MirrorTarget& ref) {
  json::OrderedJson out = json::OrderedJson::object();
  out["accountId"] = ref.account_id;
  out["calendarId"] = ref.calendar_id;
  return out;
}

std::expected<std::vector<std::string>, GoogleCalendarError> connected_google_account_ids(
    integrations::google_calendar::GoogleAccountStore& store) {
  // One hold of the store's lock covers the index read and every credential read.
  std::scoped_lock lock(store.lock());
  auto index = store.secret_store().get(ACCOUNT_INDEX_ENTRY);
  // A failed index read becomes kind Other, carrying the store's error text.
  if (!index)
    return std::unexpected(
        GoogleCalendarError::make(GoogleCalendarErrorKind::Other, index.error().text));
  // No index entry at all means no account has been stored, so the result is an empty list, not an
  // error.
  if (!*index) return std::vector<std::string>{};
  const auto unreadable = [] {
    return std::unexpected(
        GoogleCalendarError::make(GoogleCalendarErrorKind::CredentialUnreadable));
  };
  auto parsed = json::parse_strict(**index);
  // A damaged index fails the whole listing rather than yielding a partial list.
  if (!parsed || !parsed->is_array()) return unreadable();
  std::vector<std::string> ids;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return unreadable();
    std::string id = element.get<std::string>();
    // An entry that cannot be read still counts: the account is listed as needing a reconnect.
    auto entry = store.secret_store().get(std::string(CREDENTIAL_ENTRY_PREFIX) + id);
    // Only a read that succeeds and finds no entry drops the id; kept ids stay in index order,
    // duplicates included.
    if (entry && !*entry) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace lumivar::commands::app_settings::detail
