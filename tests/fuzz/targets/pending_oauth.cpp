// Fuzz target of the pending sign-in store: the bytes are the text of pending-oauth.json, written
// to a scratch app data folder. The count is the number of members of a readable object (else 0);
// a member that decodes decodes again, equal, from its stored and its answered form; taking the
// first member answers what it decoded to and counts one less. A write of a well-formed entry
// succeeds and leaves a readable file of at most 16 members, each decoding with an expiry after
// the write's clock.
#include "../fuzz_support.h"
#include "commands/pending_oauth/pending_oauth.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "commands/app_settings/settings_file.h"
#include "json/strict_json.h"

namespace oauth = lumivar::commands::pending_oauth;
namespace json = lumivar::json;
namespace fs = std::filesystem;

namespace {

using lumivar::fuzz::require;
using lumivar::fuzz::write_bytes;

constexpr double NOW_MS = 1'700'000'000'000.0;

const fs::path& app_data() { return lumivar::fuzz::scratch_folder("pending_oauth"); }

// The member decoded, checked against its stored and answered forms.
std::optional<oauth::PendingOAuthEntry> decode_member(const json::Json& member) {
  auto entry = oauth::decode_pending_oauth_entry(member);
  if (!entry) {
    require(!entry.error().message.empty());
    return std::nullopt;
  }
  if (std::isfinite(entry->expires_at)) {
    const json::Json answered =
        json::Json::parse(json::dump_compact(oauth::answer_entry_json(*entry)));
    for (const json::Json& form : {oauth::stored_entry_json(*entry), answered}) {
      auto again = oauth::decode_pending_oauth_entry(form);
      require(again && *again == *entry);
    }
  }
  return *entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path file = app_data() / oauth::PENDING_OAUTH_FILE_NAME;
  write_bytes(file, text);

  const auto parsed = json::parse_strict(text);
  const bool is_object = parsed && parsed->is_object();
  const uint32_t count = oauth::count_pending_oauth(app_data());
  require(count == (is_object ? parsed->size() : 0));
  if (is_object && !parsed->empty()) {
    for (const auto& member : *parsed) decode_member(member);
    const auto first = parsed->begin();
    const auto decoded = oauth::decode_pending_oauth_entry(*first);
    auto taken = oauth::take_pending_oauth(app_data(), first.key());
    require(taken.has_value());
    require(taken->has_value() == decoded.has_value());
    if (*taken) require(**taken == *decoded);
    require(oauth::count_pending_oauth(app_data()) == count - 1);
  }

  const oauth::PendingOAuthEntry entry{"fuzz-state", "fuzz-verifier", NOW_MS + 60'000, 1};
  require(oauth::write_pending_oauth(app_data(), entry, NOW_MS).has_value());
  const auto stored = lumivar::commands::app_settings::load_json_object_file(file);
  require(!stored.unreadable && stored.object.size() <= oauth::MAX_PENDING_ENTRIES);
  for (const auto& member : stored.object) {
    const auto kept = decode_member(member);
    require(kept && kept->expires_at > NOW_MS);
  }
  return 0;
}
