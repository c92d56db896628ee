/*
 * Installs, inspects and reveals the editor plugin bundled with the application. Versions come
 * from a plugin folder's version file: parse_plugin_version takes the first VERSION = { ... }
 * table and reads its major, minor and revision numbers. compute_plugin_status compares the
 * bundled copy with the installed one. install_plugin records the prior state and then, under a
 * process-wide lock, recovers an interrupted install, clears leftover staging and backup folders,
 * copies the bundle to staging, verifies it, swaps it in through a backup rename and checks the
 * result. File operations go through PluginFileOps, and each failing step becomes an error that
 * names the step.
 */
#include "imaging/edit_bridge/lr_plugin.h"

#include <cerrno>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "cache/manifest/app_data_dir.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/error.h"
#include "imaging/media/file_copy.h"
#include "json/strict_json.h"
#include "lib/logging.h"
#include "lib/opener.h"
#include "text/white_space.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using lib::CommandErrorCode;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";

// Makes steps 5 to 12 of one install exclusive in the process; guards no data in memory.
std::mutex plugin_install_lock;

struct ErrnoKind {
  int code;
  std::string_view name;
};

// Maps errno values to the kind names used in log lines and error messages. Several codes share
// one name, such as EPERM and EACCES; a code not listed is reported as "Uncategorized".
constexpr ErrnoKind ERRNO_KINDS[] = {
    {ENOENT, "NotFound"},
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ENOTCONN, "NotConnected"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {EPIPE, "BrokenPipe"},
    {EEXIST, "AlreadyExists"},
    {EAGAIN, "WouldBlock"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {EROFS, "ReadOnlyFilesystem"},
    {ELOOP, "FilesystemLoop"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EINVAL, "InvalidInput"},
    {EILSEQ, "InvalidData"},
    {ETIMEDOUT, "TimedOut"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EDQUOT, "QuotaExceeded"},
    {EFBIG, "FileTooLarge"},
    {EBUSY, "ResourceBusy"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EDEADLK, "Deadlock"},
    {EXDEV, "CrossesDevices"},
    {EMLINK, "TooManyLinks"},
    {ENAMETOOLONG, "InvalidFilename"},
    {E2BIG, "ArgumentListTooLong"},
    {EINTR, "Interrupted"},
    {ENOSYS, "Unsupported"},
    {EOPNOTSUPP, "Unsupported"},
    {ENOMEM, "OutOfMemory"},
    {EINPROGRESS, "InProgress"},
    {EMFILE, "TooManyOpenFiles"},
    {ENFILE, "TooManyOpenFiles"},
    {EIO, "InputOutputError"},
};

// Turns an error_code out-parameter into an expected; an empty code means success.
std::expected<void, std::error_code> from_code(const std::error_code& ec) {
  if (ec) return std::unexpected(ec);
  return {};
}

// The first position at or after `pos` that does not start a white-space character.
size_t skip_white_space(std::string_view s, size_t pos) {
  while (const size_t length = text::white_space_at(s, pos)) pos += length;
  return pos;
}

// Compared through the generic condition, so ENOENT in either the generic or the system category
// matches.
bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// "Info.lua" of a plugin folder as UTF-8 text; text that is not UTF-8 is InvalidData (EILSEQ).
std::expected<std::string, std::error_code> read_version_file(const fs::path& plugin_dir) {
  auto text = detail::read_whole_file(plugin_dir / PLUGIN_VERSION_FILE);
  if (!text) return std::unexpected(text.error());
  // The text is accepted only when to_valid_utf8 returns it unchanged. Any difference becomes
  // EILSEQ, which io_error_kind_name reports as InvalidData.
  if (json::to_valid_utf8(*text) != *text)
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::move(*text);
}

// Every problem with the bundled copy maps to RuntimeComponentMissing, which keeps it apart from
// FileSystem errors about the install target.
lib::CommandError bundled_plugin_error(std::string_view what) {
  return lib::command_error_with_message(CommandErrorCode::RuntimeComponentMissing,
                                         fmt::format("lightroom plugin: bundled plugin {}", what));
}

// True when `path` is a folder, links followed.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `path` itself can be examined without following a link (a dangling link counts).
bool path_exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder of the program's resource files: "resources" beside the running executable.
std::optional<fs::path> application_resource_dir() {
  std::error_code ec;
  // Resolving the /proc/self/exe link gives the running executable's path. When that fails,
  // bundled_plugin_dir reports an unavailable resource folder.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path() / "resources";
}

std::string previous_state_text(const std::optional<PluginInstallState>& previous) {
  // Renders the prior state for the log as "Some(Current)" and the like, or "None" when the status
  // could not be computed before the install.
  return previous ? fmt::format("Some({})", plugin_install_state_log_name(*previous)) : "None";
}

// The caller holds plugin_install_lock. Returns the verified status, which is Current on success.
std::expected<LightroomPluginStatus, lib::CommandError> install_locked(const fs::path& source,
                                                                       const fs::path& modules,
                                                                       PluginFileOps& ops) {
  // The bundled version is read first, so a bundle with no parseable version fails before anything
  // on disk changes.
  auto expected_version = read_bundled_plugin_version(source);
  if (!expected_version) return std::unexpected(expected_version.error());
  if (auto created = ops.create_directories(modules); !created) {
    return std::unexpected(plugin_step_error("create modules folder", created.error()));
  }
  const fs::path target = modules / PLUGIN_FOLDER_NAME;
  const fs::path staging = modules / PLUGIN_STAGING_NAME;
  const fs::path backup = modules / PLUGIN_BACKUP_NAME;

  // An install that stopped between moving the old copy aside and moving the new one in.
  if (!path_exists_no_follow(target) && is_folder(backup)) {
    // The backup is restored before the clearing below, which would otherwise delete the only copy
    // of the previous install.
    if (auto recovered = ops.rename(backup, target); !recovered) {
      log::warn(LOG_TARGET, fmt::format("lightroom plugin recovery failed kind={}",
                                        io_error_kind_name(recovered.error())));
      return std::unexpected(plugin_step_error("recover previous install", recovered.error()));
    }
  }
  // Leftovers of a failed earlier install are removed, so the copy starts from an empty staging
  // folder and moving the old copy aside meets no existing backup.
  if (auto cleared = remove_path_if_present(staging, ops); !cleared) {
    return std::unexpected(plugin_step_error("clear stale staging", cleared.error()));
  }
  if (auto cleared = remove_path_if_present(backup, ops); !cleared) {
    return std::unexpected(plugin_step_error("clear stale backup", cleared.error()));
  }
  if (auto swapped = stage_and_swap_plugin(source, modules, *expected_version, ops); !swapped) {
    (void)remove_path_if_present(staging, ops);
    return std::unexpected(swapped.error());
  }
  // The status is recomputed from disk. Success requires the installed version to equal the
  // bundled one; any other state fails even though the files were moved.
  auto status = compute_plugin_status(source, modules);
  if (!status) return std::unexpected(status.error());
  if (status->state != PluginInstallState::Current) {
    return std::unexpected(lib::command_error_from_static(
        CommandErrorCode::FileSystem, "lightroom plugin: installed copy did not verify"));
  }
  return std::move(*status);
}

}  // namespace

// Example: major 1, minor 2, revision 0 gives "1.2.0".
std::string PluginVersion::text() const { return fmt::format("{}.{}.{}", major, minor, revision); }

// Lowercase state names for callers; a value outside the enumeration falls back to "missing".
std::string_view plugin_install_state_text(PluginInstallState state) {
  switch (state) {
    case PluginInstallState::Missing:
      return "missing";
    case PluginInstallState::Outdated:
      return "outdated";
    case PluginInstallState::Current:
      return "current";
    case PluginInstallState::Newer:
      return "newer";
  }
  return "missing";
}

// Capitalised names, used in log lines through previous_state_text.
std::string_view plugin_install_state_log_name(PluginInstallState state) {
  switch (state) {
    case PluginInstallState::Missing:
      return "Missing";
    case PluginInstallState::Outdated:
      return "Outdated";
    case PluginInstallState::Current:
      return "Current";
    case PluginInstallState::Newer:
      return "Newer";
  }
  return "Missing";
}

// Tries each occurrence of key. It accepts one only when optional white space, '=', optional white
// space and at least one decimal digit follow; otherwise it moves to the next occurrence. Example:
// for the key "minor" in "major = 2, minor=10" the result is 10.
std::optional<uint32_t> find_version_field(std::string_view body, std::string_view key) {
  for (size_t at = body.find(key); at != std::string_view::npos;
       at = body.find(key, at + key.size())) {
    size_t pos = skip_white_space(body, at + key.size());
    if (pos >= body.size() || body[pos] != '=') continue;
    pos = skip_white_space(body, pos + 1);
    // find_first_not_of returns npos when the digits run to the end, and min clamps that to the
    // body's size.
    const size_t digits_end = std::min(body.find_first_not_of("0123456789", pos), body.size());
    if (digits_end == pos) continue;
    uint64_t value = 0;
    bool too_large = false;
    for (size_t i = pos; i < digits_end && !too_large; ++i) {
      value = value * 10 + static_cast<uint64_t>(body[i] - '0');
      // Checked after each digit, so the value stays well inside uint64. "4294967296" exceeds the
      // uint32 range, and that occurrence is skipped.
      too_large = value > std::numeric_limits<uint32_t>::max();
    }
    if (too_large) continue;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<PluginVersion> parse_plugin_version(std::string_view info_lua) {
  constexpr std::string_view MARKER = "VERSION";
  for (size_t at = info_lua.find(MARKER); at != std::string_view::npos;
       at = info_lua.find(MARKER, at + MARKER.size())) {
    size_t pos = skip_white_space(info_lua, at + MARKER.size());
    // An occurrence not followed by '=' and then '{' is skipped, and the search goes on.
    if (pos >= info_lua.size() || info_lua[pos] != '=') continue;
    pos = skip_white_space(info_lua, pos + 1);
    if (pos >= info_lua.size() || info_lua[pos] != '{') continue;
    const std::string_view rest = info_lua.substr(pos + 1);
    // The body runs from '{' to the first '}', or to the end when there is none. Example: "VERSION
    // = { major = 1, minor = 4, revision = 2 }" yields 1.4.2.
    const std::string_view body = rest.substr(0, rest.find('}'));
    const auto major = find_version_field(body, "major");
    const auto minor = find_version_field(body, "minor");
    const auto revision = find_version_field(body, "revision");
    // The first table decides, complete or not.
    if (!major || !minor || !revision) return std::nullopt;
    return PluginVersion{*major, *minor, *revision};
  }
  return std::nullopt;
}

// Only generic and system codes go through the table, compared by raw value; codes from any other
// category are "Uncategorized".
std::string_view io_error_kind_name(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    for (const ErrnoKind& kind : ERRNO_KINDS) {
      if (kind.code == error.value()) return kind.name;
    }
  }
  return "Uncategorized";
}

// The message carries the step and the errno kind name, not the operating system's text. Example:
// ENOSPC while copying ends in ": copy to staging: StorageFull".
lib::CommandError plugin_step_error(std::string_view step, const std::error_code& error) {
  return lib::command_error_with_message(
      CommandErrorCode::FileSystem,
      fmt::format("lightroom plugin: {}: {}", step, io_error_kind_name(error)));
}

std::expected<fs::path, lib::CommandError> bundled_plugin_dir() {
  const auto resources = application_resource_dir();
  if (!resources) return std::unexpected(bundled_plugin_error("resource folder is unavailable"));
  // Only builds the path. A missing folder shows up later, when its version file cannot be read.
  return *resources / "lr-plugin" / "lumivar-edit-bridge";
}

std::expected<fs::path, lib::CommandError> lightroom_modules_dir() {
  // The app data folder is the data home joined with the application identifier.
  auto app_data = cache::manifest::app_data_dir();
  if (!app_data) {
    return std::unexpected(lib::command_error_from_static(
        CommandErrorCode::FileSystem, "lightroom plugin: data folder is unavailable"));
  }
  // The parent of the app data folder is the data home. The modules folder is not checked here;
  // install creates it and reveal falls back to it.
  return app_data->parent_path() / "Adobe" / "Lightroom" / "Modules";
}

std::expected<PluginVersion, lib::CommandError> read_bundled_plugin_version(
    const fs::path& source) {
  // Example: a missing version file gives "is unreadable (NotFound)".
  auto text = read_version_file(source);
  if (!text)
    return std::unexpected(
        bundled_plugin_error(fmt::format("is unreadable ({})", io_error_kind_name(text.error()))));
  auto version = parse_plugin_version(*text);
  if (!version) return std::unexpected(bundled_plugin_error("has no parseable version"));
  return *version;
}

std::expected<LightroomPluginStatus, lib::CommandError> compute_plugin_status(
    const fs::path& source, const fs::path& modules) {
  auto bundled = read_bundled_plugin_version(source);
  if (!bundled) return std::unexpected(bundled.error());
  // The status starts as Missing with the bundled version. A target folder whose version file
  // cannot be read or parsed counts as Outdated, so an install replaces it. Only a failure to read
  // the bundled version is returned as an error.
  LightroomPluginStatus status{PluginInstallState::Missing, bundled->text(), std::nullopt};
  const fs::path target = modules / PLUGIN_FOLDER_NAME;
  if (!is_folder(target)) return status;
  status.state = PluginInstallState::Outdated;
  auto text = read_version_file(target);
  if (!text) return status;
  auto installed = parse_plugin_version(*text);
  if (!installed) return status;
  status.installed_version = installed->text();
  status.state = *installed < *bundled    ? PluginInstallState::Outdated
                 : *installed == *bundled ? PluginInstallState::Current
                                          : PluginInstallState::Newer;
  return status;
}

std::expected<void, std::error_code> PluginFileOps::rename(const fs::path& from,
                                                           const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return from_code(ec);
}

std::expected<void, std::error_code> PluginFileOps::copy_file(const fs::path& from,
                                                              const fs::path& to) {
  // The destination is unlinked first (a missing one is fine), so the copy starts with no entry at
  // that name, and a link there is removed instead of written through.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return media::copy_to_new_file(from, to);
}

std::expected<void, std::error_code> PluginFileOps::create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return from_code(ec);
}

std::expected<void, std::error_code> PluginFileOps::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return from_code(ec);
}

std::expected<void, std::error_code> PluginFileOps::remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return from_code(ec);
}

// Copies folders depth first and everything else through copy_file; links are skipped. It stops at
// the first error and leaves a partial copy, which install_locked removes from staging.
std::expected<void, std::error_code> copy_dir_recursive(const fs::path& source,
                                                        const fs::path& destination,
                                                        PluginFileOps& ops) {
  if (auto created = ops.create_directories(destination); !created) return created;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  // An error from increment is tested at the top of the next pass, and after the loop when that
  // increment ended it.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // symlink_status shows a link as a link, so it is never followed into its target.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    const fs::path to = destination / it->path().filename();
    if (fs::is_symlink(status)) continue;  // neither copied nor followed
    auto copied = fs::is_directory(status) ? copy_dir_recursive(it->path(), to, ops)
                                           : ops.copy_file(it->path(), to);
    if (!copied) return copied;
  }
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> remove_path_if_present(const fs::path& path,
                                                            PluginFileOps& ops) {
  struct stat st {};
  // lstat means a link is removed itself and its target is left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    const std::error_code ec(errno, std::generic_category());
    if (is_not_found(ec)) return {};
    return std::unexpected(ec);
  }
  std::expected<void, std::error_code> removed;
  if (S_ISDIR(st.st_mode)) {
    removed = ops.remove_all(path);
  } else {
    removed = ops.remove(path);
    // A non-folder that remove cannot delete is retried with remove_all. A NotFound from either
    // call, such as when the entry vanished meanwhile, counts as success.
    if (!removed) removed = ops.remove_all(path);
  }
  if (!removed && is_not_found(removed.error())) return {};
  return removed;
}

// Copies the bundle to staging and checks that the staged version equals `expected`. It then moves
// the target aside to the backup name and renames staging into place; if that rename fails, the
// backup is moved back.
std::expected<void, lib::CommandError> stage_and_swap_plugin(const fs::path& source,
                                                             const fs::path& modules,
                                                             const PluginVersion& expected,
                                                             PluginFileOps& ops) {
  const fs::path target = modules / PLUGIN_FOLDER_NAME;
  const fs::path staging = modules / PLUGIN_STAGING_NAME;
  const fs::path backup = modules / PLUGIN_BACKUP_NAME;
  if (auto copied = copy_dir_recursive(source, staging, ops); !copied) {
    return std::unexpected(plugin_step_error("copy to staging", copied.error()));
  }
  const auto staged_text = read_version_file(staging);
  // An unreadable or unparseable staged version counts as a mismatch.
  const auto staged = staged_text ? parse_plugin_version(*staged_text) : std::nullopt;
  if (!staged || *staged != expected) {
    return std::unexpected(lib::command_error_from_static(
        CommandErrorCode::FileSystem, "lightroom plugin: staged copy failed verification"));
  }
  // Tested without following links, so a dangling link at the target name is moved aside too.
  const bool had_previous = path_exists_no_follow(target);
  if (had_previous) {
    if (auto moved = ops.rename(target, backup); !moved) {
      return std::unexpected(plugin_step_error("move previous install aside", moved.error()));
    }
  }
  if (auto moved = ops.rename(staging, target); !moved) {
    if (had_previous) {
      if (auto restored = ops.rename(backup, target); !restored) {
        // The backup stays; the next install restores it.
        log::warn(LOG_TARGET, fmt::format("lightroom plugin rollback failed kind={}",
                                          io_error_kind_name(restored.error())));
      }
    }
    return std::unexpected(plugin_step_error("move staged plugin into place", moved.error()));
  }
  (void)remove_path_if_present(backup, ops);
  return {};
}

std::expected<LightroomPluginStatus, lib::CommandError> install_plugin(const fs::path& source,
                                                                       const fs::path& modules,
                                                                       PluginFileOps& ops) {
  // The prior state serves only the log line. A failure here does not stop the install, because
  // install_locked reports the same problem itself.
  std::optional<PluginInstallState> previous;
  if (auto before = compute_plugin_status(source, modules)) previous = before->state;
  std::expected<LightroomPluginStatus, lib::CommandError> result;
  {
    // The lock covers only the install steps; logging happens outside it.
    std::scoped_lock lock(plugin_install_lock);
    result = install_locked(source, modules, ops);
  }
  if (result) {
    log::info(LOG_TARGET, fmt::format("lightroom plugin install ok previous={} version={}",
                                      previous_state_text(previous), result->bundled_version));
  } else {
    log::warn(LOG_TARGET, fmt::format("lightroom plugin install failed previous={} code={}",
                                      previous_state_text(previous),
                                      lib::command_error_code_name(result.error().code)));
  }
  return result;
}

// Reveals the installed plugin folder, or else the modules folder, which is created first.
// canonical resolves links and fails for a path that does not exist; either failure becomes a
// FileSystem error that carries the text.
std::expected<void, lib::CommandError> reveal_plugin(lib::Opener& opener, const fs::path& modules) {
  fs::path item = modules / PLUGIN_FOLDER_NAME;
  if (!is_folder(item)) {
    std::error_code ec;
    fs::create_directories(modules, ec);
    if (ec) return std::unexpected(plugin_step_error("create modules folder", ec));
    item = modules;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(item, ec);
  // A canonical failure is turned into the operating system's text, so both failure paths share
  // one string error.
  auto revealed = ec ? std::expected<void, std::string>(std::unexpected(os_error_text(ec)))
                     : opener.reveal_item(canonical);
  if (!revealed) {
    log::warn(LOG_TARGET, "lightroom plugin reveal failed");
    return std::unexpected(
        lib::command_error_with_message(CommandErrorCode::FileSystem, revealed.error()));
  }
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
