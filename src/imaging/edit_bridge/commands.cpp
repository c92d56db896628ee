/*
 * Registers the edit bridge's IPC commands, each a handler that reads its named arguments, returns
 * the first argument or call error unchanged, hands the work to the edit bridge functions and
 * turns the result into JSON, or null when there is nothing to return. Two small decoders turn
 * JSON arguments into export names and engagement names. Most commands run in Blocking mode; the
 * heartbeat read and the editor probe are Task commands that run their work on the pool through
 * run_to_completion, and the watcher stop is Synchronous, taking the watcher out of the app state
 * and stopping it in a detached pool job.
 */
#include "imaging/edit_bridge/commands.h"

#include <memory>

#include <fmt/format.h>

#include "commands/blocking/blocking.h"
#include "commands/configured_roots/configured_roots.h"
#include "commands/ipc_path/ipc_path.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/edit_bridge/config.h"
#include "imaging/edit_bridge/editor_liveness.h"
#include "imaging/edit_bridge/lr_plugin.h"
#include "imaging/edit_bridge/outbox.h"
#include "imaging/edit_bridge/watcher.h"
#include "imaging/error.h"
#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/dispatch.h"
#include "lib/event_emit.h"
#include "lib/logging.h"
#include "lib/opener.h"

namespace lumivar::imaging::edit_bridge {
namespace {

using cache::manifest::Manifest;
using cache::manifest::PhotoStatus;
using commands::configured_roots::ConfiguredRootKind;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

// Heartbeat and editor-probe failures log under the liveness target; the watcher stop logs under
// this one.
constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";
constexpr std::string_view LIVENESS_LOG_TARGET = "imaging::editor_liveness";

// Expects a JSON object that maps photo id to export stem. Any value that is not a string fails
// the whole decode.
std::expected<ExportNames, json::JsonError> decode_export_names(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  ExportNames names;
  for (const auto& [photo_id, stem] : value.items()) {
    auto text = json::as_string(stem);
    if (!text) return std::unexpected(text.error());
    names.emplace(photo_id, std::move(*text));
  }
  return names;
}

// edit_bridge_send_session and edit_bridge_resend_session: they differ only in the status selected.
CommandOutcome send_session(CommandContext& ctx, const CommandArgs& args,
                            PhotoStatus select_status) {
  // The arguments are read in this order, and the first missing or ill-typed one is returned as
  // the error.
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto root_text = args.string("editorOutboxRoot");
  if (!root_text) return std::unexpected(root_text.error());
  auto names = args.decode<ExportNames>("exportNames", decode_export_names);
  if (!names) return std::unexpected(names.error());

  // Only the path that comes back from the configured EditorOutbox root check is used from here
  // on, never the raw text.
  auto outbox_root = commands::configured_roots::ensure_path_under_configured_root(
      ctx, ConfiguredRootKind::EditorOutbox, *root_text);
  if (!outbox_root) return std::unexpected(outbox_root.error());
  // Progress of the export goes to the shared event stream as BridgeSendProgress events.
  const lib::ProgressSink progress(ctx.shared_events(), lib::UiEventKind::BridgeSendProgress);
  // The engagement's manifest must already exist; the value the export returns becomes the
  // command's JSON result.
  auto sent = commands::manifest::with_session_manifest(
      ctx, *engagement_id, cache::manifest::SessionManifestMode<uint64_t>::must_exist(),
      [&](Manifest& manifest) {
        return export_session_to_outbox(progress, manifest, *engagement_id, *outbox_root, *names,
                                        select_status);
      });
  if (!sent) return std::unexpected(sent.error());
  return json::OrderedJson(*sent);
}

// Accepts two shapes: an object with string fields "id" and "name", or an array of exactly two
// strings read as [id, name], e.g. ["e1", "Spring"]. An array of three strings, or one holding a
// number, fails.
std::expected<EngagementName, json::JsonError> decode_engagement_name(const json::Json& value) {
  if (value.is_object()) {
    auto id = json::required_string(value, "id");
    if (!id) return std::unexpected(id.error());
    auto name = json::required_string(value, "name");
    if (!name) return std::unexpected(name.error());
    return EngagementName{std::move(*id), std::move(*name)};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
    return EngagementName{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  return std::unexpected(json::invalid_type(value, "struct EngagementName"));
}

// The first element that fails to decode fails the whole list.
std::expected<std::vector<EngagementName>, json::JsonError> decode_engagement_names(
    const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<EngagementName> names;
  for (const json::Json& element : value) {
    auto name = decode_engagement_name(element);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// photographerId may be absent, and the telemetry endpoint is built anew on each call. Success
// returns null.
CommandOutcome sync_edit_bridge_config(CommandContext& ctx, const CommandArgs& args) {
  auto outbox = args.string("outboxRoot");
  if (!outbox) return std::unexpected(outbox.error());
  auto inbox = args.string("inboxRoot");
  if (!inbox) return std::unexpected(inbox.error());
  auto engagements =
      args.decode<std::vector<EngagementName>>("engagements", decode_engagement_names);
  if (!engagements) return std::unexpected(engagements.error());
  auto photographer = args.optional_string("photographerId");
  if (!photographer) return std::unexpected(photographer.error());
  if (auto written = write_edit_bridge_config(ctx, *outbox, *inbox, *engagements, *photographer,
                                              build_telemetry_endpoint());
      !written) {
    return std::unexpected(written.error());
  }
  return nullptr;
}

// Creates both default directories; ones that already exist raise no error, and the first failure
// returns a FileSystem error carrying the OS text. On success it returns both paths as IPC text.
CommandOutcome get_default_edit_bridge_roots(CommandContext& ctx, const CommandArgs&) {
  auto app_data = ctx.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  const auto outbox = commands::configured_roots::default_root_for_kind(
      *app_data, ConfiguredRootKind::EditorOutbox);
  const auto inbox =
      commands::configured_roots::default_root_for_kind(*app_data, ConfiguredRootKind::EditorInbox);
  for (const auto& dir : {outbox, inbox}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          lib::command_error_with_message(lib::CommandErrorCode::FileSystem, os_error_text(ec)));
  }
  json::OrderedJson roots;
  roots["outboxRoot"] = commands::ipc_path::path_text(outbox);
  roots["inboxRoot"] = commands::ipc_path::path_text(inbox);
  return roots;
}

// A failed pool task is logged and answered with null, the same answer as when no heartbeat is
// found.
CommandOutcome read_heartbeat(CommandContext& ctx, const CommandArgs& args) {
  auto outbox = args.string("outboxRoot");
  if (!outbox) return std::unexpected(outbox.error());
  std::optional<EditorHeartbeat> heartbeat;
  if (auto ran = lib::run_to_completion(ctx.pool(),
                                        [&] { heartbeat = read_editor_heartbeat(ctx, *outbox); });
      !ran) {
    log::warn(LIVENESS_LOG_TARGET, fmt::format("heartbeat read task failed: {}", ran.error()));
    return nullptr;
  }
  if (!heartbeat) return nullptr;
  json::OrderedJson out;
  out["ts"] = heartbeat->ts;
  out["generation"] = heartbeat->generation;
  out["ticks"] = heartbeat->ticks;
  out["imports"] = heartbeat->imports;
  // A heartbeat without a plugin version sends null.
  out["pluginVersion"] =
      heartbeat->plugin_version ? json::OrderedJson(*heartbeat->plugin_version) : nullptr;
  return out;
}

// A failed probe task is logged and reported as not running.
CommandOutcome is_lightroom_running(CommandContext& ctx, const CommandArgs&) {
  bool running = false;
  if (auto ran = lib::run_to_completion(ctx.pool(), [&] { running = is_editor_running(); }); !ran) {
    log::warn(LIVENESS_LOG_TARGET, fmt::format("lightroom probe task failed: {}", ran.error()));
    return false;
  }
  return running;
}

// Install and status report this same shape; installedVersion is null when the status carries no
// installed version.
json::OrderedJson plugin_status_json(const LightroomPluginStatus& status) {
  json::OrderedJson out;
  out["state"] = plugin_install_state_text(status.state);
  out["bundledVersion"] = status.bundled_version;
  out["installedVersion"] =
      status.installed_version ? json::OrderedJson(*status.installed_version) : nullptr;
  return out;
}

// Installs from the bundled plugin directory into the editor's modules directory using the default
// file operations, and answers with the resulting status.
CommandOutcome install_lightroom_plugin(CommandContext&, const CommandArgs&) {
  auto source = bundled_plugin_dir();
  if (!source) return std::unexpected(source.error());
  auto modules = lightroom_modules_dir();
  if (!modules) return std::unexpected(modules.error());
  PluginFileOps ops;
  auto status = install_plugin(*source, *modules, ops);
  if (!status) return std::unexpected(status.error());
  return plugin_status_json(*status);
}

CommandOutcome get_lightroom_plugin_status(CommandContext&, const CommandArgs&) {
  auto source = bundled_plugin_dir();
  if (!source) return std::unexpected(source.error());
  auto modules = lightroom_modules_dir();
  if (!modules) return std::unexpected(modules.error());
  auto status = compute_plugin_status(*source, *modules);
  if (!status) return std::unexpected(status.error());
  return plugin_status_json(*status);
}

// Fails when no Opener is managed for this command.
CommandOutcome reveal_lightroom_plugin(CommandContext& ctx, const CommandArgs& args) {
  auto opener = ctx.require_managed<lib::Opener>(args.command());
  if (!opener) return std::unexpected(opener.error());
  auto modules = lightroom_modules_dir();
  if (!modules) return std::unexpected(modules.error());
  if (auto revealed = reveal_plugin(**opener, *modules); !revealed)
    return std::unexpected(revealed.error());
  return nullptr;
}

}  // namespace

// Taking empties the slot, so a second call, or a call before any start, finds nothing and returns
// at once.
void stop_inbox_watcher(lib::AppState& state, lib::BlockingPool& pool) {
  std::unique_ptr<lib::InboxWatcherHandle> watcher = state.inbox_watcher().take();
  if (!watcher) return;
  // std::function needs a copyable closure; the job is the watcher's only owner.
  std::shared_ptr<lib::InboxWatcherHandle> owned(std::move(watcher));
  lib::run_detached(
      pool, [owned] { owned->stop(); },
      [](std::expected<void, std::string> stopped) {
        // A successful stop also logs the timing summary.
        if (stopped) {
          log::info(LOG_TARGET, "inbox watcher stopped");
          timing::log_timing_summary();
        } else {
          log::warn(LOG_TARGET, "inbox watcher stop failed: " + stopped.error());
        }
      });
}

// Send selects photos still Ingested; resend selects those already ExportedForEditor, and both
// otherwise share send_session.
void register_edit_bridge_commands(lib::CommandRegistry& registry) {
  registry.add("edit_bridge_send_session", lib::CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return send_session(ctx, args, PhotoStatus::Ingested);
               });
  registry.add("edit_bridge_resend_session", lib::CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return send_session(ctx, args, PhotoStatus::ExportedForEditor);
               });
  registry.add("edit_bridge_start_inbox_watcher", lib::CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) -> CommandOutcome {
                 auto root = args.string("editorInboxRoot");
                 if (!root) return std::unexpected(root.error());
                 if (auto started = start_inbox_watcher(ctx, *root); !started) {
                   return std::unexpected(started.error());
                 }
                 return nullptr;
               });
  registry.add("sync_edit_bridge_config", lib::CommandMode::Blocking, sync_edit_bridge_config);
  registry.add("get_default_edit_bridge_roots", lib::CommandMode::Blocking,
               get_default_edit_bridge_roots);
  registry.add("read_editor_heartbeat", lib::CommandMode::Task, read_heartbeat);
  registry.add("launch_lightroom", lib::CommandMode::Blocking,
               [](CommandContext&, const CommandArgs&) -> CommandOutcome {
                 if (auto launched = launch_editor(); !launched)
                   return std::unexpected(launched.error());
                 return nullptr;
               });
  registry.add("is_lightroom_running", lib::CommandMode::Task, is_lightroom_running);
  registry.add("install_lightroom_plugin", lib::CommandMode::Blocking, install_lightroom_plugin);
  registry.add("get_lightroom_plugin_status", lib::CommandMode::Blocking,
               get_lightroom_plugin_status);
  registry.add("reveal_lightroom_plugin", lib::CommandMode::Blocking, reveal_lightroom_plugin);
  // Synchronous: it only takes the watcher out of the slot; the stop itself runs on the pool.
  registry.add("edit_bridge_stop_inbox_watcher", lib::CommandMode::Synchronous,
               [](CommandContext& ctx, const CommandArgs&) -> CommandOutcome {
                 stop_inbox_watcher(ctx.app_state(), ctx.pool());
                 return nullptr;
               });
}

}  // namespace lumivar::imaging::edit_bridge
