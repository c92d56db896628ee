// Fuzz target of the pending sign-in store: the bytes are the text of pending-oauth.json, written
// to a scratch app data folder. The count is the number of members of a readable object (else 0);
// a member that decodes decodes again, equal, from its stored and its answered form; taking the
// first member answers what it decoded to and counts one less. A write of a well-formed entry
// succeeds and leaves a readable file of at most 16 members, each decoding with an expiry after
// the write's clock.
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

constexpr double NOW_MS = 1'700'000'000'000.0;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The scratch app data folder of this process, "fuzz_pending_oauth.PID" in memory where possible
// (every save is flushed to disk). libFuzzer ends the process without running exit handlers, so the
// folders of processes that have ended are removed here instead.
const fs::path& app_data() {
  static const fs::path dir = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "fuzz_pending_oauth.";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        fs::remove_all(entry.path(), ec);
    }
    const fs::path own = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(own, ec);
    if (!fs::create_directory(own, ec)) __builtin_trap();
    return own;
  }();
  return dir;
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good());
}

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
