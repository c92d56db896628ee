/*
 * Rewrites the editor plugin's configuration file. write_edit_bridge_config checks both roots
 * against the configured roots, then, holding config_lock, reads the previous file, builds a new
 * JSON document and puts it in place through a temporary sibling. read_previous and previous_text
 * let an absent photographer id or telemetry endpoint fall back to the previous file's text value;
 * a previous file that can't be read or parsed simply counts as none. telemetry_endpoint_from_base
 * builds the endpoint from an API base, and build_telemetry_endpoint applies it to the build's
 * setting.
 */
#include "imaging/edit_bridge/config.h"

#include <mutex>

#include <fmt/format.h>

#include "build_settings.h"
#include "commands/configured_roots/configured_roots.h"
#include "commands/ipc_path/ipc_path.h"
#include "commands/state_file/state_file.h"
#include "imaging/edit_bridge/unicode_text_internal.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/error.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/logging.h"
#include "text/white_space.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using commands::configured_roots::ConfiguredRootKind;
using commands::ipc_path::path_text;
using json::Json;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";
constexpr int CONFIG_VERSION = 1;

// Serialises every rewrite of the configuration file in this process; guards no data in memory.
std::mutex config_lock;

// Wraps a std::error_code as the command's file I/O error; used for folder creation, the temporary
// write and the rename.
lib::CommandError file_io_error(const std::error_code& ec) {
  return lib::command_error_from_imaging_error(ImagingError::file_io(ec));
}

// The text member `key` of the previous file's object `parent` (the top level when empty).
std::optional<std::string> previous_text(const std::optional<Json>& previous,
                                         std::string_view parent, std::string_view key) {
  // No previous file, or a top level that isn't an object, gives none; so does a parent member
  // that isn't an object, which drops the carried endpoint when "telemetry" is malformed.
  if (!previous || !previous->is_object()) return std::nullopt;
  const Json* object = &*previous;
  if (!parent.empty()) {
    const auto it = object->find(parent);
    if (it == object->end() || !it->is_object()) return std::nullopt;
    object = &*it;
  }
  const auto it = object->find(key);
  // A member of any other type, such as a number or null, is not carried over.
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Json> read_previous(const fs::path& file) {
  auto text = detail::read_whole_file(file);
  // A file that can't be read, or that starts with a byte order mark, counts as no previous file
  // rather than as an error.
  if (!text || detail::starts_with_byte_order_mark(*text)) return std::nullopt;
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Example: "  B/ " trims to "B/", loses the one "/" and gives "B/api/telemetry/ingest"; "B//"
// keeps one slash and gives "B//api/telemetry/ingest".
std::optional<std::string> telemetry_endpoint_from_base(std::string_view api_base) {
  std::string_view base = text::trim_unicode_white_space(api_base);
  if (base.empty()) return std::nullopt;
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(TELEMETRY_INGEST_PATH);
}

std::optional<std::string> build_telemetry_endpoint() {
  return telemetry_endpoint_from_base(LUMIVAR_PLATFORM_API_BASE);
}

std::expected<void, lib::CommandError> write_edit_bridge_config(
    const lib::CommandContext& context, std::string_view outbox_root, std::string_view inbox_root,
    const std::vector<EngagementName>& engagements,
    const std::optional<std::string>& photographer_id,
    const std::optional<std::string>& telemetry_endpoint) {
  auto app_data = context.app_data_dir();
  if (!app_data) {
    return std::unexpected(lib::command_error_from_imaging_error(
        ImagingError::make(ImagingErrorKind::PathResolve, "app data dir")));
  }
  // Both roots are checked before the lock is taken and before anything is written, so a refused
  // root leaves the file untouched; the outbox is checked first, so its error is the one reported
  // when both are refused.
  auto outbox = commands::configured_roots::check_path_under_configured_roots(
      *app_data, ConfiguredRootKind::EditorOutbox, outbox_root);
  if (!outbox)
    return std::unexpected(
        lib::command_error_with_message(lib::CommandErrorCode::PathNotAllowed, outbox.error()));
  auto inbox = commands::configured_roots::check_path_under_configured_roots(
      *app_data, ConfiguredRootKind::EditorInbox, inbox_root);
  if (!inbox)
    return std::unexpected(
        lib::command_error_with_message(lib::CommandErrorCode::PathNotAllowed, inbox.error()));

  // Held from reading the previous file through the rename; without it, two writers would share
  // the one temporary sibling and could each carry values over from the same stale file.
  std::scoped_lock lock(config_lock);
  std::error_code ec;
  fs::create_directories(*app_data, ec);
  if (ec) return std::unexpected(file_io_error(ec));
  const fs::path file = *app_data / BRIDGE_CONFIG_FILE;
  const std::optional<Json> previous = read_previous(file);

  // nlohmann::json keeps object members in byte order of their keys, which is the file's order.
  Json engagement_members = Json::object();
  // Keys are engagement ids, so a duplicate id keeps one entry, with the name of the last
  // engagement that has that id.
  for (const EngagementName& engagement : engagements)
    engagement_members[engagement.id] = {{"name", engagement.name}};
  Json document = {{"version", CONFIG_VERSION},
                   {"outboxPath", path_text(*outbox)},
                   {"inboxPath", path_text(*inbox)},
                   {"engagements", std::move(engagement_members)}};
  // Any given value wins, an empty string included; the previous file is consulted only when the
  // argument is absent, and with neither the member is left out.
  if (auto id = photographer_id ? photographer_id : previous_text(previous, "", "photographerId")) {
    document["photographerId"] = *id;
  }
  // Same rule as the photographer id; with no endpoint at all the "telemetry" member is omitted.
  if (auto endpoint = telemetry_endpoint ? telemetry_endpoint
                                         : previous_text(previous, "telemetry", "endpoint")) {
    document["telemetry"] = {{"endpoint", *endpoint}};
  }
  std::string bytes;
  try {
    // Indent of two spaces, no ASCII escaping; invalid UTF-8 is replaced instead of throwing, and
    // any other exception becomes a serialisation error.
    bytes = document.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(lib::command_error_from_imaging_error(
        ImagingError::make(ImagingErrorKind::Serialization, e.what())));
  }
  // The full text goes to the temporary sibling first, so a failed write leaves the previous file
  // as it was.
  const fs::path temp = commands::state_file::temporary_sibling(file);
  if (auto written = commands::state_file::write_private_file(temp, bytes); !written) {
    return std::unexpected(file_io_error(written.error()));
  }
  if (auto replaced = commands::state_file::replace_file(temp, file); !replaced) {
    return std::unexpected(file_io_error(replaced.error()));
  }
  log::info(LOG_TARGET, fmt::format("{} written ({} engagements) to {}", BRIDGE_CONFIG_FILE,
                                    engagements.size(), path_text(file)));
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
