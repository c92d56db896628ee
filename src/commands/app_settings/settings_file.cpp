#include "commands/app_settings/settings_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "commands/state_file/state_file.h"
#include "lib/logging.h"

namespace lumivar::commands::app_settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::commands::app_settings";
constexpr int JSON_INDENT = 2;

// Guards app-settings.json alone; pending-oauth.json has its own lock.
std::mutex settings_lock;

enum class ReadOutcome { Read, Absent, Failed };

// The whole file; Absent when there is no file (or a folder) at the path.
ReadOutcome read_whole_file(const fs::path& file, std::string& bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Absent : ReadOutcome::Failed;
  ReadOutcome outcome = ReadOutcome::Read;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = errno == EISDIR ? ReadOutcome::Absent : ReadOutcome::Failed;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return outcome;
}

lib::CommandError cannot_save() {
  return lib::command_error_from_static(lib::CommandErrorCode::FileSystem, CANNOT_SAVE_SETTINGS);
}

// The save; with `set_aside_old`, the file found at the name is moved to "NAME.bad" once the new
// content is safely in the temporary file, just before the rename.
std::expected<void, lib::CommandError> save_replacing(const fs::path& dir, std::string_view name,
                                                      const json::Json& object,
                                                      bool set_aside_old) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(cannot_save());
  const fs::path target = dir / name;
  const fs::path tmp = state_file::temporary_sibling(target);
  if (!state_file::write_private_file(tmp, serialize_json_object(object))) {
    return std::unexpected(cannot_save());
  }
  if (set_aside_old) {
    fs::rename(target, fs::path(target.native() + std::string(SET_ASIDE_SUFFIX)), ec);
    // Gone in the meantime is fine; any other failure would lose the user's file.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      fs::remove(tmp, ec);
      return std::unexpected(cannot_save());
    }
  }
  if (!state_file::replace_file(tmp, target)) {
    fs::remove(tmp, ec);
    return std::unexpected(cannot_save());
  }
  return {};
}

}  // namespace

LoadedJsonObject load_json_object_file(const fs::path& file) {
  std::string bytes;
  switch (read_whole_file(file, bytes)) {
    case ReadOutcome::Absent:
      return {};
    case ReadOutcome::Failed:
      return LoadedJsonObject{json::Json::object(), true};
    case ReadOutcome::Read:
      break;
  }
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) {
    log::warn(LOG_TARGET, "ignoring unreadable settings file");
    return LoadedJsonObject{json::Json::object(), true};
  }
  return LoadedJsonObject{std::move(*parsed), false};
}

json::Json load_settings(const fs::path& file) { return load_json_object_file(file).object; }

std::string serialize_json_object(const json::Json& object) {
  // nlohmann's object is a std::map, so members come out in ascending byte order at every level.
  return object.dump(JSON_INDENT, ' ', false, json::Json::error_handler_t::replace);
}

std::expected<void, lib::CommandError> save_json_file(const fs::path& dir, std::string_view name,
                                                      const json::Json& object) {
  return save_replacing(dir, name, object, false);
}

LockedJsonFile::LockedJsonFile(std::mutex& lock, fs::path dir, std::string name)
    : guard_(lock),
      dir_(std::move(dir)),
      name_(std::move(name)),
      loaded_(load_json_object_file(dir_ / name_)) {}

std::expected<void, lib::CommandError> LockedJsonFile::save() {
  auto saved = save_replacing(dir_, name_, loaded_.object, loaded_.unreadable);
  if (saved) loaded_.unreadable = false;
  return saved;
}

LockedJsonFile lock_settings(const fs::path& app_data) {
  return LockedJsonFile(settings_lock, app_data, std::string(SETTINGS_FILE_NAME));
}

json::Json read_settings(const fs::path& app_data) {
  return load_settings(app_data / SETTINGS_FILE_NAME);
}

}  // namespace lumivar::commands::app_settings
