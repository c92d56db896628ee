/*
 * Keeps the connected Google Calendar accounts in a secret store as one JSON index of account ids
 * plus one JSON credential entry per account. Each public operation holds the GoogleAccountStore's
 * lock for its whole run and reads the index first. Credential entries are read and written
 * through the helpers, which turn store failures into Other carrying the failure text and
 * malformed JSON into CredentialUnreadable. The write order is deliberate: saving writes the
 * credential before the index, while removing rewrites the index before deleting the credential.
 */
#include "integrations/google_calendar/accounts.h"

#include <algorithm>

#include <fmt/format.h>

#include "integrations/google_calendar/state.h"
#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::integrations::google_calendar {
namespace {

using Kind = GoogleCalendarErrorKind;

constexpr size_t MAX_ACCOUNT_ID_BYTES = 255;

// Only the failure's text is carried into the error.
GoogleCalendarError store_failure(const SecretStoreFailure& failure) {
  return GoogleCalendarError::make(Kind::Other, failure.text);
}

GoogleCalendarError unreadable() { return GoogleCalendarError::make(Kind::CredentialUnreadable); }

// For example, the id "12345" names the entry "google-calendar:12345".
std::string credential_entry_name(std::string_view account_id) {
  return fmt::format("{}{}", CREDENTIAL_ENTRY_PREFIX, account_id);
}

std::expected<std::vector<std::string>, GoogleCalendarError> read_account_index(
    SecretStore& secrets) {
  // The outer failure is a store error, while an empty optional means the entry does not exist,
  // which reads as no accounts.
  auto text = secrets.get(ACCOUNT_INDEX_ENTRY);
  if (!text) return std::unexpected(store_failure(text.error()));
  if (!*text) return std::vector<std::string>{};
  auto parsed = json::parse_strict(**text);
  // A failed parse or any JSON value other than an array is unreadable, and a single non-string
  // element rejects the whole index.
  if (!parsed || !parsed->is_array()) return std::unexpected(unreadable());
  std::vector<std::string> ids;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::unexpected(unreadable());
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

std::expected<void, GoogleCalendarError> write_account_index(SecretStore& secrets,
                                                             const std::vector<std::string>& ids) {
  // The whole index is rewritten from ids on every change.
  auto written = secrets.set(ACCOUNT_INDEX_ENTRY, json::dump_compact(json::OrderedJson(ids)));
  if (!written) return std::unexpected(store_failure(written.error()));
  return {};
}

std::expected<std::optional<StoredCredential>, GoogleCalendarError> read_credential_entry(
    SecretStore& secrets, std::string_view account_id) {
  auto text = secrets.get(credential_entry_name(account_id));
  if (!text) return std::unexpected(store_failure(text.error()));
  // An absent entry is returned as nothing, which callers keep apart from an unreadable one.
  if (!*text) return std::optional<StoredCredential>();
  auto credential = decode_stored_credential(**text);
  if (!credential) return std::unexpected(unreadable());
  return std::optional<StoredCredential>(std::move(*credential));
}

std::expected<void, GoogleCalendarError> write_credential_entry(
    SecretStore& secrets, const StoredCredential& credential) {
  auto written = secrets.set(credential_entry_name(credential.account_id),
                             encode_stored_credential(credential));
  if (!written) return std::unexpected(store_failure(written.error()));
  return {};
}

// This is an exact byte comparison, so ids that differ only in case are distinct.
bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string encode_stored_credential(const StoredCredential& credential) {
  json::OrderedJson object = json::OrderedJson::object();
  object["account_id"] = credential.account_id;
  object["account_email"] = credential.account_email;
  // A missing token is written as JSON null, which decode_stored_credential reads back as none.
  object["refresh_token"] =
      credential.refresh_token ? json::OrderedJson(*credential.refresh_token) : json::OrderedJson();
  object["granted_scopes"] = credential.granted_scopes;
  return json::dump_compact(object);
}

std::expected<StoredCredential, std::string> decode_stored_credential(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) {
    return std::unexpected(json::invalid_type(*parsed, "struct StoredCredential").message);
  }
  // Every field is checked before the result is returned, and on any error the partly filled
  // credential is discarded.
  StoredCredential credential;
  auto account_id = json::required_string(*parsed, "account_id");
  if (!account_id) return std::unexpected(account_id.error().message);
  auto account_email = json::required_string(*parsed, "account_email");
  if (!account_email) return std::unexpected(account_email.error().message);
  auto refresh_token = json::optional_string(*parsed, "refresh_token");
  if (!refresh_token) return std::unexpected(refresh_token.error().message);
  auto scopes = json::required_field(*parsed, "granted_scopes");
  if (!scopes) return std::unexpected(scopes.error().message);
  if (!(*scopes)->is_array())
    return std::unexpected(json::invalid_type(**scopes, "a sequence").message);
  // One non-string scope rejects the whole entry.
  for (const auto& scope : **scopes) {
    auto text_scope = json::as_string(scope);
    if (!text_scope) return std::unexpected(text_scope.error().message);
    credential.granted_scopes.push_back(std::move(*text_scope));
  }
  credential.account_id = std::move(*account_id);
  credential.account_email = std::move(*account_email);
  credential.refresh_token = std::move(*refresh_token);
  return credential;
}

std::expected<void, GoogleCalendarError> validate_google_account_id(std::string_view account_id) {
  // Bytes 33 to 126 exclude space, control bytes and every byte from 127 up, so "a b" fails on its
  // space and any multi-byte UTF-8 id fails.
  const bool valid = !account_id.empty() && account_id.size() <= MAX_ACCOUNT_ID_BYTES &&
                     std::all_of(account_id.begin(), account_id.end(), [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return byte >= 33 && byte <= 126;
                     });
  if (valid) return {};
  return std::unexpected(GoogleCalendarError::make(Kind::Message, "invalid Google account id"));
}

std::expected<std::vector<StoredCredential>, GoogleCalendarError> list_stored_google_accounts(
    GoogleAccountStore& store) {
  std::lock_guard lock(store.lock());
  auto ids = read_account_index(store.secret_store());
  if (!ids) return std::unexpected(ids.error());
  std::vector<StoredCredential> accounts;
  for (const auto& id : *ids) {
    auto credential = read_credential_entry(store.secret_store(), id);
    // Any failed read of this entry, a store failure included, becomes a placeholder rather than
    // failing the listing.
    if (!credential) {
      log::warn(
          LOG_TARGET,
          "A Google Calendar account entry could not be read; listing it as needing reconnect");
      accounts.push_back(StoredCredential{id, "", std::nullopt, {}});
    } else if (*credential) {
      accounts.push_back(std::move(**credential));
    }
  }
  return accounts;
}

std::expected<std::optional<StoredCredential>, GoogleCalendarError> load_google_credential(
    GoogleAccountStore& store, std::string_view account_id) {
  std::lock_guard lock(store.lock());
  auto ids = read_account_index(store.secret_store());
  if (!ids) return std::unexpected(ids.error());
  // The index decides: an entry that exists but is not in the index is reported as nothing.
  if (!contains(*ids, account_id)) return std::optional<StoredCredential>();
  return read_credential_entry(store.secret_store(), account_id);
}

std::expected<void, GoogleCalendarError> save_google_credential(
    GoogleAccountStore& store, const StoredCredential& credential) {
  std::lock_guard lock(store.lock());
  auto ids = read_account_index(store.secret_store());
  if (!ids) return std::unexpected(ids.error());
  const bool known = contains(*ids, credential.account_id);
  // The cap applies only to new ids. With 10 connected, an eleventh fails before any write, but
  // re-saving one of the 10 passes.
  if (!known && ids->size() >= MAX_CONNECTED_ACCOUNTS) {
    return std::unexpected(GoogleCalendarError::make(
        Kind::Message,
        fmt::format("at most {} Google accounts can be connected", MAX_CONNECTED_ACCOUNTS)));
  }
  // The entry is written before the index, so the index never names an id that this call failed to
  // write. If the index write then fails, the entry stays but is not listed.
  if (auto written = write_credential_entry(store.secret_store(), credential); !written) {
    return written;
  }
  // A known id is already in the index, so the index is left unwritten.
  if (known) return {};
  ids->push_back(credential.account_id);
  return write_account_index(store.secret_store(), *ids);
}

std::expected<void, GoogleCalendarError> remove_google_credential(GoogleAccountStore& store,
                                                                  std::string_view account_id) {
  std::lock_guard lock(store.lock());
  auto ids = read_account_index(store.secret_store());
  if (!ids) return std::unexpected(ids.error());
  if (contains(*ids, account_id)) {
    // std::erase removes every occurrence, so duplicate ids also go.
    std::erase(*ids, account_id);
    if (auto written = write_account_index(store.secret_store(), *ids); !written) return written;
  }
  // The entry is deleted even when the index did not name it, which also removes an entry left by
  // a save whose index write failed.
  auto deleted = store.secret_store().delete_entry(credential_entry_name(account_id));
  if (!deleted) return std::unexpected(store_failure(deleted.error()));
  return {};
}

std::expected<void, GoogleCalendarError> clear_rejected_refresh_token(
    GoogleAccountStore& store, std::string_view account_id,
    std::string_view rejected_refresh_token) {
  std::lock_guard lock(store.lock());
  auto credential = read_credential_entry(store.secret_store(), account_id);
  if (!credential) return std::unexpected(credential.error());
  // An optional compared with a string equals it only when it holds those exact bytes. A missing
  // token or a token replaced since the rejection is therefore kept.
  if (!*credential || (*credential)->refresh_token != rejected_refresh_token) return {};
  (*credential)->refresh_token.reset();
  // The whole entry is rewritten, with refresh_token now encoded as null.
  return write_credential_entry(store.secret_store(), **credential);
}

}  // namespace lumivar::integrations::google_calendar
