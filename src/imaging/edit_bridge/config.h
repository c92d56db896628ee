// The bridge configuration file "edit-bridge-config.json" in the app data folder: what the
// editor's plugin reads to find the outbox and inbox folders, the engagements the front end names,
// the photographer and the telemetry endpoint. This module is its only writer; the program reads
// the previous file only to carry the photographer id and the endpoint over. The file is a JSON
// object with its keys in byte order at every level, two-space indentation, and no line break at
// the end; it is replaced through "edit-bridge-config.json.tmp" under a process-wide lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::edit_bridge {

inline constexpr std::string_view BRIDGE_CONFIG_FILE = "edit-bridge-config.json";
// Appended to the platform's API base to form the plugin's telemetry endpoint.
inline constexpr std::string_view TELEMETRY_INGEST_PATH = "/api/telemetry/ingest";

// One engagement the plugin should know. Value type.
struct EngagementName {
  std::string id;
  std::string name;
};

// The endpoint made from an API base: the base without Unicode white space at either end and
// without one trailing "/", followed by "/api/telemetry/ingest"; none for a blank base.
std::optional<std::string> telemetry_endpoint_from_base(std::string_view api_base);

// The endpoint of this build (from the platform's API base build setting).
std::optional<std::string> build_telemetry_endpoint();

// Rewrites the configuration file in the context's app data folder. The roots are checked against
// the configured roots of kind editorOutbox and editorInbox and written in their canonical form;
// an absent photographer id or endpoint keeps the previous file's text value, if any. Logs
// "edit-bridge-config.json written ({} engagements) to {}".
// Errors: file_system "Failed to resolve path: app data dir"; path_not_allowed with the check's
// message (the file untouched); file_system "File I/O error: {}" (folder, temporary file, rename).
std::expected<void, lib::CommandError> write_edit_bridge_config(
    const lib::CommandContext& context, std::string_view outbox_root, std::string_view inbox_root,
    const std::vector<EngagementName>& engagements,
    const std::optional<std::string>& photographer_id,
    const std::optional<std::string>& telemetry_endpoint);

}  // namespace lumivar::imaging::edit_bridge
