// Fuzz target of what the calendar integration reads back from storage: the bytes are read as a
// stored credential entry, as a calendar reference (and a list of them) from the settings, and as
// the account index and one account's entry in an in-memory secure store. Every error carries a
// message; a credential and a reference write and read back the same; listing the accounts
// answers only ids of the index, and a credential saved over unreadable entries loads back as
// saved.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/calendar_ref.h"
#include "integrations/google_calendar/memory_secret_store.h"
#include "json/strict_json.h"

namespace {

namespace gc = lumivar::integrations::google_calendar;
namespace json = lumivar::json;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_credential(std::string_view text) {
  auto credential = gc::decode_stored_credential(text);
  if (!credential) {
    require(!credential.error().empty());
    return;
  }
  const std::string written = gc::encode_stored_credential(*credential);
  auto again = gc::decode_stored_credential(written);
  require(again.has_value() && *again == *credential);
  require(gc::encode_stored_credential(*again) == written);
}

void check_ref(const json::Json& value) {
  auto ref = gc::read_google_calendar_ref(value);
  if (!ref) {
    require(!ref.error().message.empty());
    return;
  }
  auto reread = json::parse_strict(json::dump_compact(gc::google_calendar_ref_json(*ref)));
  require(reread.has_value());
  auto again = gc::read_google_calendar_ref(*reread);
  require(again.has_value() && *again == *ref);
}

// The bytes as the account index and as the entry of account "a" (and of the account the entry
// names), then a save of a fresh credential for "a" over them.
void check_store(std::string_view text) {
  auto secrets = std::make_shared<gc::InMemorySecretStore>();
  if (!secrets->set(gc::ACCOUNT_INDEX_ENTRY, text)) return;
  std::string entry_name(gc::CREDENTIAL_ENTRY_PREFIX);
  require(secrets->set(entry_name + "a", text).has_value());
  if (auto named = gc::decode_stored_credential(text)) {
    require(secrets->set(entry_name + named->account_id, text).has_value());
  }
  gc::GoogleAccountStore store(secrets);

  auto index = json::parse_strict(text);
  const bool readable_index = index && index->is_array() &&
                              std::all_of(index->begin(), index->end(),
                                          [](const json::Json& id) { return id.is_string(); });
  auto accounts = gc::list_stored_google_accounts(store);
  require(accounts.has_value() == readable_index);
  if (!accounts) {
    require(!accounts.error().message().empty());
    return;
  }
  for (const auto& account : *accounts) {
    require(std::find(index->begin(), index->end(), json::Json(account.account_id)) !=
            index->end());
  }
  (void)gc::load_google_credential(store, "a");

  const gc::StoredCredential fresh{"a", "a@example.com", "1//token", {"openid", "email"}};
  if (!gc::save_google_credential(store, fresh)) return;  // the index may already be full
  auto loaded = gc::load_google_credential(store, "a");
  require(loaded.has_value() && loaded->has_value() && **loaded == fresh);
  require(gc::clear_rejected_refresh_token(store, "a", "1//token").has_value());
  loaded = gc::load_google_credential(store, "a");
  require(loaded.has_value() && loaded->has_value() && !(*loaded)->refresh_token);
  require(gc::remove_google_credential(store, "a").has_value());
  loaded = gc::load_google_credential(store, "a");
  require(loaded.has_value() && !loaded->has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_credential(text);
  if (auto value = json::parse_strict(text)) {
    check_ref(*value);
    if (value->is_array() || value->is_object()) {
      for (const auto& item : *value) check_ref(item);
    }
  }
  check_store(text);
  return 0;
}
