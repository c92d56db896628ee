// The user's persistent settings in `app-settings.json` (see settings_file.h for the file): the
// staging-root override, the folder the front end uses instead of the default staging folder for
// copied photos ("staging.root.override", the path text exactly as the front end sent it), and
// the Google Calendar choices (calendar_settings.h). This header is the module's surface towards
// the command table and the calendar integration.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::commands::app_settings {

inline constexpr std::string_view STAGING_ROOT_OVERRIDE_KEY = "staging.root.override";

// The stored override when it is a JSON string; nothing otherwise. No lock, never fails.
std::optional<std::string> get_staging_root_override(const std::filesystem::path& app_data);

// With a path: checks it as a staging folder (the default staging folder or a trusted staging
// root) and stores the text as sent; with none: removes the override. Saves in every case.
// Errors: path_not_allowed with the check's message (nothing written); file_system
// "Cannot save settings".
std::expected<void, lib::CommandError> set_staging_root_override(
    const std::filesystem::path& app_data, const std::optional<std::string>& path);

// The disconnect's clean-up of one Google account (calendar_settings.h) in the context's app data
// folder, on the calling thread. Errors: file_system "app data directory unavailable: {}";
// internal "Invalid calendar selection"; file_system "Cannot save settings".
std::expected<void, lib::CommandError> forget_calendar_account_settings(
    const lib::CommandContext& context, std::string_view account_id);

// Registers get/set_staging_root_override and the six Google Calendar settings commands.
void register_app_settings_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::commands::app_settings
