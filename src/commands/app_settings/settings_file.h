// The small JSON-object state files of the app data folder: `app-settings.json` (the user's few
// persistent settings) and `pending-oauth.json` (sign-ins in progress). Each holds one JSON
// object that is loaded whole, changed in memory and saved whole, so members that this program
// does not use survive every write. Saved form: pretty JSON, two-space indent, members in
// ascending byte order of their names at every level, no line break after the final brace;
// written through "NAME.tmp" (mode 0600, flushed, renamed over the file).
//
// Every change of a file runs under that file's own process-wide lock from the load to the end of
// the save (LockedJsonFile); readers take no lock and rely on the whole-file rename.
//
//   auto settings = lock_settings(app_data);           // holds the settings lock
//   settings.object()["staging.root.override"] = path;
//   return settings.save();                            // "Cannot save settings" on failure
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::commands::app_settings {

inline constexpr std::string_view SETTINGS_FILE_NAME = "app-settings.json";
inline constexpr std::string_view CANNOT_SAVE_SETTINGS = "Cannot save settings";
// Where an unreadable file is moved before a save replaces it: "NAME.bad", beside it.
inline constexpr std::string_view SET_ASIDE_SUFFIX = ".bad";

// A file as loaded. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct LoadedJsonObject {
  json::Json object = json::Json::object();
  // The file exists but could not be read or holds no JSON object; `object` is then empty.
  bool unreadable = false;
};

// Loads the JSON object of `file`. A missing file or a folder at its place gives an empty object
// silently; a file that cannot be read, or whose text is not one JSON object (strict parse:
// duplicate keys and trailing text count as damage), gives an empty object, marked unreadable,
// with the Warn line "ignoring unreadable settings file". Never fails.
LoadedJsonObject load_json_object_file(const std::filesystem::path& file);

// load_json_object_file(file).object.
json::Json load_settings(const std::filesystem::path& file);

// The saved form of `object` (see above).
std::string serialize_json_object(const json::Json& object);

// Writes `object` to `name` in `dir` (created with its parents) through "NAME.tmp", replacing the
// file. Takes no lock: the caller holds the file's lock. On a failed rename the temporary file is
// removed. Errors: file_system "Cannot save settings" for any failure; the file is then unchanged.
std::expected<void, lib::CommandError> save_json_file(const std::filesystem::path& dir,
                                                      std::string_view name,
                                                      const json::Json& object);

// One read-modify-write of a JSON-object file: holds the file's lock for its whole life, from the
// load in the constructor to the save. Not copyable or movable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class LockedJsonFile {
 public:
  // Takes `lock` (blocking), then loads NAME in `dir`. `lock` must outlive this object.
  LockedJsonFile(std::mutex& lock, std::filesystem::path dir, std::string name);
  LockedJsonFile(const LockedJsonFile&) = delete;
  LockedJsonFile& operator=(const LockedJsonFile&) = delete;

  json::Json& object() { return loaded_.object; }
  const json::Json& object() const { return loaded_.object; }

  // Saves object() with save_json_file. When the load found the file unreadable, that file is
  // first moved to "NAME.bad" (replacing an older one), so that what the user had there is kept
  // for repair instead of being overwritten. Errors: file_system "Cannot save settings" (also
  // when the damaged file cannot be moved aside); the file on disk is then unchanged.
  std::expected<void, lib::CommandError> save();

 private:
  std::scoped_lock<std::mutex> guard_;
  const std::filesystem::path dir_;
  const std::string name_;
  LoadedJsonObject loaded_;
};

// `app-settings.json` of `app_data` under the process-wide settings lock. The settings lock and
// the pending sign-in lock are independent, and no operation holds both.
LockedJsonFile lock_settings(const std::filesystem::path& app_data);

// The settings of `app_data` read without the lock (load_settings of its app-settings.json).
json::Json read_settings(const std::filesystem::path& app_data);

}  // namespace lumivar::commands::app_settings
