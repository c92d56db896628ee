// Fuzz target of the settings file: the bytes are the text of app-settings.json, written to a
// scratch app data folder and read by the settings loader and the calendar settings. The loader
// keeps the object of a strict parse and marks anything else unreadable; the saved form parses to
// the same object. A mirror target read from the settings has ids that keep the rules and writes
// back to the same reference; the selections list valid account ids in ascending order with texts
// only. Reading the target (connected account "a@example.com") answers only a connected account;
// forgetting that account saves a readable file without its selection or target, and a damaged
// file is first moved to app-settings.json.bad.
#include "../fuzz_support.h"
#include "commands/app_settings/settings_file.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "commands/app_settings/calendar_settings.h"
#include "integrations/google_calendar/calendar_ref.h"
#include "json/strict_json.h"

namespace settings = lumivar::commands::app_settings;
namespace json = lumivar::json;
namespace fs = std::filesystem;

namespace {

using lumivar::fuzz::require;
using lumivar::fuzz::write_bytes;

constexpr std::string_view CONNECTED = "a@example.com";

const fs::path& app_data() { return lumivar::fuzz::scratch_folder("settings_file"); }

void check_mirror_target(const json::Json& object) {
  const auto target = settings::read_mirror_target(object);
  if (!target) return;
  require(settings::is_valid_account_id(target->account_id) &&
          settings::is_valid_calendar_id(target->calendar_id));
  const json::Json written = json::Json::parse(json::dump_compact(
      lumivar::integrations::google_calendar::google_calendar_ref_json(*target)));
  require(settings::read_mirror_target(
              json::Json{{std::string(settings::MIRROR_TARGET_KEY), written}}) == target);
}

void check_selections() {
  const json::OrderedJson selections = settings::get_google_calendar_selections(app_data());
  require(selections.is_array());
  std::string previous;
  for (const auto& selection : selections) {
    const std::string account = selection.at("accountId").get<std::string>();
    require(settings::is_valid_account_id(account) && (previous.empty() || previous < account));
    for (const auto& id : selection.at("calendarIds")) require(id.is_string());
    previous = account;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path file = app_data() / settings::SETTINGS_FILE_NAME;
  const fs::path set_aside = fs::path(file.native() + std::string(settings::SET_ASIDE_SUFFIX));
  std::error_code ec;
  fs::remove(set_aside, ec);
  write_bytes(file, text);

  const settings::LoadedJsonObject loaded = settings::load_json_object_file(file);
  const auto parsed = json::parse_strict(text);
  const bool is_object = parsed && parsed->is_object();
  require(loaded.unreadable == !is_object && loaded.object.is_object());
  if (is_object) require(loaded.object == *parsed);
  const auto saved_form = json::parse_strict(settings::serialize_json_object(loaded.object));
  require(saved_form && *saved_form == loaded.object);

  check_mirror_target(loaded.object);
  check_selections();

  const settings::ListConnectedAccounts connected = [] {
    return std::vector<std::string>{std::string(CONNECTED)};
  };
  auto target = settings::get_google_calendar_mirror_target(app_data(), connected);
  require(target.has_value());
  if (*target) require((*target)->account_id == CONNECTED);
  require(settings::get_google_calendar_mirror_enabled(app_data(), connected).has_value());

  require(settings::forget_calendar_account_settings(app_data(), CONNECTED).has_value());
  require(fs::exists(set_aside) == !is_object);
  const settings::LoadedJsonObject after = settings::load_json_object_file(file);
  require(!after.unreadable);
  const auto selections = after.object.find(settings::SELECTED_CALENDARS_KEY);
  if (selections != after.object.end() && selections->is_object())
    require(!selections->contains(CONNECTED));
  const auto kept_target = settings::read_mirror_target(after.object);
  require(!kept_target || kept_target->account_id != CONNECTED);
  return 0;
}
