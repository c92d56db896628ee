/*
 * Binds the app settings commands to the command table. Each handler parses its arguments first,
 * then resolves the app data folder and, for the calendar commands that consult connected
 * accounts, the registered Google Calendar state, and then calls a settings function and turns its
 * result into the JSON answer. Setters answer null on success; getters answer the stored value or
 * null. The staging-root override is read and written here through the settings file, with the
 * path checked against the configured staging roots before the file is locked.
 */
#include "commands/app_settings/app_settings.h"

#include "commands/app_settings/calendar_settings.h"
#include "commands/app_settings/settings_file.h"
#include "commands/configured_roots/configured_roots.h"
#include "integrations/google_calendar/accounts.h"
#include "integrations/google_calendar/state.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"

namespace lumivar::commands::app_settings {
namespace {

namespace fs = std::filesystem;
using integrations::google_calendar::GoogleCalendarState;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

// Converts a failure to resolve the app data folder into a command error; every handler uses it
// for that one failure.
lib::CommandError app_data_unavailable(const cache::manifest::ManifestError& error) {
  return lib::command_error_from_manifest_error(error);
}

// Turns a setter's void success into a JSON null answer and passes any error through unchanged.
CommandOutcome answer_null(std::expected<void, lib::CommandError> done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

// Builds the ListConnectedAccounts callback, keeping only the account ids of the stored accounts
// in the order listed. The lambda holds `state` by reference, so it must not run once the state is
// gone; with_calendar_state uses it only inside `body`.
ListConnectedAccounts account_lister(GoogleCalendarState& state) {
  return [&state]() -> std::expected<std::vector<std::string>, integrations::google_calendar::GoogleCalendarError> {
    auto accounts = integrations::google_calendar::list_stored_google_accounts(state.account_store());
    if (!accounts) return std::unexpected(accounts.error());
    std::vector<std::string> ids;
    for (auto& account : *accounts) ids.push_back(std::move(account.account_id));
    return ids;
  };
}

// The frame of the calendar settings commands that may list accounts: the calendar state (a
// rejection when start-up did not register it) and the app data folder.
template <class Body>
CommandOutcome with_calendar_state(CommandContext& ctx, const CommandArgs& args, Body body) {
  // The state is checked before the app data folder, so a missing registration is the error
  // reported when both fail.
  auto state = ctx.require_managed<GoogleCalendarState>(args.command());
  if (!state) return std::unexpected(state.error());
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  return body(*app_data, account_lister(**state));
}

// Answers the stored override text, or null when none is stored or the value is not a string.
CommandOutcome get_staging_root_override_command(CommandContext& ctx, const CommandArgs&) {
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  auto stored = get_staging_root_override(*app_data);
  if (!stored) return nullptr;
  return json::OrderedJson(std::move(*stored));
}

CommandOutcome set_staging_root_override_command(CommandContext& ctx, const CommandArgs& args) {
  // An absent path clears the override instead of being rejected.
  auto path = args.optional_string("path");
  if (!path) return std::unexpected(path.error());
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  return answer_null(set_staging_root_override(*app_data, *path));
}

// Reading selections lists no accounts, so this handler does not require the calendar state.
CommandOutcome get_selections_command(CommandContext& ctx, const CommandArgs&) {
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  return get_google_calendar_selections(*app_data);
}

CommandOutcome set_selection_command(CommandContext& ctx, const CommandArgs& args) {
  // Arguments are parsed before any lookup, so a malformed argument is reported first; the lambda
  // captures them by reference and runs before this function returns.
  auto account_id = args.string("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto calendar_ids = args.string_list("calendarIds");
  if (!calendar_ids) return std::unexpected(calendar_ids.error());
  return with_calendar_state(
      ctx, args, [&](const fs::path& app_data, const ListConnectedAccounts& list) {
        return answer_null(
            set_google_calendar_selection(app_data, list, *account_id, *calendar_ids));
      });
}

CommandOutcome get_mirror_target_command(CommandContext& ctx, const CommandArgs& args) {
  return with_calendar_state(
      ctx, args,
      [&](const fs::path& app_data, const ListConnectedAccounts& list) -> CommandOutcome {
        auto target = get_google_calendar_mirror_target(app_data, list);
        if (!target) return std::unexpected(target.error());
        // Null both when no target is stored and when the read pruned it because its account is no
        // longer connected.
        if (!*target) return nullptr;
        return integrations::google_calendar::google_calendar_ref_json(**target);
      });
}

CommandOutcome set_mirror_target_command(CommandContext& ctx, const CommandArgs& args) {
  // A missing target decodes to nullopt, which the setter treats as clearing the target.
  auto target = args.decode_optional<GoogleCalendarRef>("target", integrations::google_calendar::read_google_calendar_ref);
  if (!target) return std::unexpected(target.error());
  return with_calendar_state(
      ctx, args, [&](const fs::path& app_data, const ListConnectedAccounts& list) {
        return answer_null(set_google_calendar_mirror_target(app_data, list, *target));
      });
}

CommandOutcome get_mirror_enabled_command(CommandContext& ctx, const CommandArgs& args) {
  return with_calendar_state(
      ctx, args,
      [&](const fs::path& app_data, const ListConnectedAccounts& list) -> CommandOutcome {
        // The read may prune a stale target, which also turns the stored flag off.
        auto enabled = get_google_calendar_mirror_enabled(app_data, list);
        if (!enabled) return std::unexpected(enabled.error());
        return *enabled;
      });
}

CommandOutcome set_mirror_enabled_command(CommandContext& ctx, const CommandArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return with_calendar_state(
      ctx, args, [&](const fs::path& app_data, const ListConnectedAccounts& list) {
        return answer_null(set_google_calendar_mirror_enabled(app_data, list, *enabled));
      });
}

}  // namespace

// Reads without taking the settings lock; a missing key or a value of any other JSON type reads as
// no override.
std::optional<std::string> get_staging_root_override(const fs::path& app_data) {
  const json::Json settings = read_settings(app_data);
  const auto it = settings.find(STAGING_ROOT_OVERRIDE_KEY);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, lib::CommandError> set_staging_root_override(
    const fs::path& app_data, const std::optional<std::string>& path) {
  // The check runs before the lock is taken, so a rejected path leaves the file untouched.
  if (path) {
    // The canonical form is only the check's: the text is stored as the front end sent it.
    auto checked = configured_roots::check_path_under_configured_roots(
        app_data, configured_roots::ConfiguredRootKind::Staging, *path);
    if (!checked) {
      return std::unexpected(
          lib::command_error_with_message(lib::CommandErrorCode::PathNotAllowed, checked.error()));
    }
  }
  auto settings = lock_settings(app_data);
  if (path)
    settings.object()[std::string(STAGING_ROOT_OVERRIDE_KEY)] = *path;
  else
    settings.object().erase(std::string(STAGING_ROOT_OVERRIDE_KEY));
  // Saves even when clearing an override that was never stored.
  return settings.save();
}

// Resolves the context's app data folder and hands over to the path overload, which does the
// clean-up.
std::expected<void, lib::CommandError> forget_calendar_account_settings(
    const CommandContext& context, std::string_view account_id) {
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(app_data_unavailable(app_data.error()));
  return forget_calendar_account_settings(*app_data, account_id);
}

// All eight commands are registered in CommandMode::Blocking.
void register_app_settings_commands(lib::CommandRegistry& registry) {
  using lib::CommandMode;
  registry.add("get_staging_root_override", CommandMode::Blocking,
               get_staging_root_override_command);
  registry.add("set_staging_root_override", CommandMode::Blocking,
               set_staging_root_override_command);
  registry.add("get_google_calendar_selections", CommandMode::Blocking, get_selections_command);
  registry.add("set_google_calendar_selection", CommandMode::Blocking, set_selection_command);
  registry.add("get_google_calendar_mirror_target", CommandMode::Blocking,
               get_mirror_target_command);
  registry.add("set_google_calendar_mirror_target", CommandMode::Blocking,
               set_mirror_target_command);
  registry.add("get_google_calendar_mirror_enabled", CommandMode::Blocking,
               get_mirror_enabled_command);
  registry.add("set_google_calendar_mirror_enabled", CommandMode::Blocking,
               set_mirror_enabled_command);
}

}  // namespace lumivar::commands::app_settings
