#include "imaging/edit_bridge/commands.h"

#include <memory>

#include <fmt/format.h>

#include "commands/configured_roots/configured_roots.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/edit_bridge/outbox.h"
#include "imaging/edit_bridge/watcher.h"
#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/dispatch.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

using cache::manifest::Manifest;
using cache::manifest::PhotoStatus;
using commands::configured_roots::ConfiguredRootKind;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";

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
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto root_text = args.string("editorOutboxRoot");
  if (!root_text) return std::unexpected(root_text.error());
  auto names = args.decode<ExportNames>("exportNames", decode_export_names);
  if (!names) return std::unexpected(names.error());

  auto outbox_root = commands::configured_roots::ensure_path_under_configured_root(
      ctx, ConfiguredRootKind::EditorOutbox, *root_text);
  if (!outbox_root) return std::unexpected(outbox_root.error());
  const lib::ProgressSink progress(ctx.shared_events(), lib::UiEventKind::BridgeSendProgress);
  auto sent = commands::manifest::with_session_manifest(
      ctx, *engagement_id, cache::manifest::SessionManifestMode<uint64_t>::must_exist(),
      [&](Manifest& manifest) {
        return export_session_to_outbox(progress, manifest, *engagement_id, *outbox_root, *names,
                                        select_status);
      });
  if (!sent) return std::unexpected(sent.error());
  return json::OrderedJson(*sent);
}

}  // namespace

void stop_inbox_watcher(lib::AppState& state, lib::BlockingPool& pool) {
  std::unique_ptr<lib::InboxWatcherHandle> watcher = state.inbox_watcher().take();
  if (!watcher) return;
  // std::function needs a copyable closure; the job is the watcher's only owner.
  std::shared_ptr<lib::InboxWatcherHandle> owned(std::move(watcher));
  lib::run_detached(
      pool, [owned] { owned->stop(); },
      [](std::expected<void, std::string> stopped) {
        if (stopped) {
          log::info(LOG_TARGET, "inbox watcher stopped");
          timing::log_timing_summary();
        } else {
          log::warn(LOG_TARGET, "inbox watcher stop failed: " + stopped.error());
        }
      });
}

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
  // Synchronous: it only takes the watcher out of the slot; the stop itself runs on the pool.
  registry.add("edit_bridge_stop_inbox_watcher", lib::CommandMode::Synchronous,
               [](CommandContext& ctx, const CommandArgs&) -> CommandOutcome {
                 stop_inbox_watcher(ctx.app_state(), ctx.pool());
                 return nullptr;
               });
}

}  // namespace lumivar::imaging::edit_bridge
