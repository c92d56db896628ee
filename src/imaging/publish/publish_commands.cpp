/*
 * Registers the gallery publish commands and adapts their arguments and results to JSON. Each
 * handler first reads its named arguments, returning an argument error before any manifest is
 * opened. It then runs its body through on_manifest against the engagement's session manifest in
 * must-exist mode. Bodies return a JSON value or a ManifestError, and the helpers turn the list,
 * void and record results into JSON. engagement_command and entries_command cover the common
 * argument shapes. publish_gallery_uploads is the only Task-mode command and also needs the upload
 * client and a progress sink. list_interrupted_publishes opens no engagement manifest.
 */
#include "imaging/publish/publish_commands.h"

#include <utility>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/blocking/blocking.h"
#include "commands/manifest/with_session_manifest.h"
#include "http_client/http_client.h"
#include "imaging/publish/gallery_ids.h"
#include "imaging/publish/gallery_publish.h"
#include "imaging/publish/photo_sets.h"
#include "imaging/publish/publish_json.h"
#include "imaging/publish/publish_state.h"
#include "lib/dispatch.h"
#include "lib/event_emit.h"

namespace lumivar::imaging::publish {
namespace {

using cache::manifest::Manifest;
using cache::manifest::ManifestError;
using json::OrderedJson;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandMode;
using lib::CommandOutcome;
using ManifestResult = std::expected<OrderedJson, ManifestError>;

// Runs `operation` (Manifest& -> ManifestResult) on the engagement's manifest, which must exist.
template <class Operation>
CommandOutcome on_manifest(CommandContext& ctx, std::string engagement_id, Operation&& operation) {
  // The manifest is opened in must_exist mode, so none of these commands creates a manifest. The
  // operation's ManifestResult comes back already mapped to a command error.
  auto result = commands::manifest::with_session_manifest(
      ctx, std::move(engagement_id), cache::manifest::SessionManifestMode<OrderedJson>::must_exist(),
      std::forward<Operation>(operation));
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

// The records of a list operation as a JSON array, or its error.
template <class Record>
ManifestResult as_array(std::expected<std::vector<Record>, ManifestError> records) {
  // A manifest error passes through unchanged; a successful list of any length, zero included,
  // becomes a JSON array.
  if (!records) return std::unexpected(std::move(records.error()));
  return to_json_array(*records);
}

ManifestResult as_null(std::expected<void, ManifestError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  // Void successes are reported as JSON null.
  return OrderedJson(nullptr);
}

// A command whose only argument is the engagement id and whose body is `operation`
// (Manifest&, engagement id -> ManifestResult).
template <class Operation>
lib::CommandHandler engagement_command(Operation operation) {
  // The operation is captured by value, so the handler owns its copy once it is registered.
  return [operation](CommandContext& ctx, const CommandArgs& args) -> CommandOutcome {
    auto engagement_id = args.string("engagementId");
    if (!engagement_id) return std::unexpected(engagement_id.error());
    // A local copy is kept because on_manifest takes its id by value and moves it on. The body's
    // lambda refers to this local, which outlives the call.
    const std::string id = *engagement_id;
    return on_manifest(ctx, id, [&](Manifest& m) { return operation(m, id); });
  };
}

// ---- Photo sets ----

CommandOutcome get_eligible_publish_photos(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // The app data folder is needed to locate and render gallery sources. Its error uses the
  // manifest error mapping, like the bodies' errors do.
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  return on_manifest(ctx, *engagement_id,
                     [&](Manifest& m) { return as_array(list_eligible_publish_photos(m, *root, *engagement_id)); });
}

CommandOutcome get_photos_by_cloud_ids(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // Missing or non-list cloudPhotoIds fails the command before the manifest is opened.
  auto cloud_photo_ids = args.string_list("cloudPhotoIds");
  if (!cloud_photo_ids) return std::unexpected(cloud_photo_ids.error());
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  return on_manifest(ctx, *engagement_id, [&](Manifest& m) {
    return as_array(list_photos_by_cloud_ids(m, *root, *engagement_id, *cloud_photo_ids));
  });
}

// ---- Publish state ----

CommandOutcome mark_publish_started_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // manual is a required argument; there is no default.
  auto manual = args.boolean("manual");
  if (!manual) return std::unexpected(manual.error());
  return on_manifest(ctx, *engagement_id,
                     [&](Manifest& m) { return as_null(mark_publish_started(m, *engagement_id, *manual)); });
}

CommandOutcome list_interrupted_publishes_command(CommandContext& ctx, const CommandArgs&) {
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  // This command does not go through on_manifest. The listing works from the app data folder alone
  // and is wrapped as a command that can only fail through run_blocking.
  auto listed = commands::blocking::run_blocking(ctx, [&]() -> std::expected<OrderedJson, lib::CommandError> {
    return to_json_array(list_interrupted_publishes(*root));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::move(*listed);
}

// ---- Cloud ids ----

// A command of the engagement id and a list of entries decoded by `decode`, whose body is
// `operation` (Manifest&, engagement id, entries -> ManifestResult).
template <class Entry, class Decode, class Operation>
lib::CommandHandler entries_command(Decode decode, Operation operation) {
  return [decode, operation](CommandContext& ctx, const CommandArgs& args) -> CommandOutcome {
    auto engagement_id = args.string("engagementId");
    if (!engagement_id) return std::unexpected(engagement_id.error());
    // Entries are decoded by the given decoder, and a decode error fails the command before the
    // manifest is opened.
    auto entries = args.decode<std::vector<Entry>>("entries", decode);
    if (!entries) return std::unexpected(entries.error());
    const std::string id = *engagement_id;
    return on_manifest(ctx, id, [&](Manifest& m) { return operation(m, id, *entries); });
  };
}

CommandOutcome set_engagement_gallery_id_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto cloud_gallery_id = args.string("cloudGalleryId");
  if (!cloud_gallery_id) return std::unexpected(cloud_gallery_id.error());
  // The same engagement id names both the manifest and the row whose gallery id is set.
  return on_manifest(ctx, *engagement_id, [&](Manifest& m) {
    return as_null(m.set_engagement_gallery_id(*engagement_id, *cloud_gallery_id));
  });
}

// ---- Upload batch ----

CommandOutcome publish_gallery_uploads(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // The upload list is decoded before the client is checked, so a malformed request reports its
  // argument error first.
  auto uploads = args.decode<std::vector<PublishUploadEntry>>("uploads", decode_publish_upload_entries);
  if (!uploads) return std::unexpected(uploads.error());
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  // Without its configured settings (no redirects, time limits) the upload client is not used at
  // all: nothing is uploaded with libcurl's defaults.
  const auto& client = http_client::upload_client();
  if (!client) {
    return std::unexpected(lib::command_error_with_message(
        lib::CommandErrorCode::Internal,
        fmt::format("upload client unavailable: {}", http_client::describe_http_error(client.error()))));
  }
  // Progress goes to the shared event channel as GalleryPublishProgress events while the batch
  // runs.
  const lib::ProgressSink events(ctx.shared_events(), lib::UiEventKind::GalleryPublishProgress);
  // The decoded uploads are moved into the run. The summary's error is returned as it is, and a
  // success becomes JSON.
  auto summary = run_gallery_publish(ctx.app_state(), ctx.pool(), *root, *engagement_id, std::move(*uploads), *client,
                                     events);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return to_json(*summary);
}

}  // namespace

void register_publish_commands(lib::CommandRegistry& registry) {
  // Every command except publish_gallery_uploads is registered as Blocking.
  registry.add("get_eligible_publish_photos", CommandMode::Blocking, get_eligible_publish_photos);
  registry.add("get_republish_photos", CommandMode::Blocking,
               engagement_command([](Manifest& m, const std::string& id) { return as_array(list_republish_photos(m, id)); }));
  registry.add("get_unpublish_photos", CommandMode::Blocking,
               engagement_command([](Manifest& m, const std::string& id) { return as_array(list_unpublish_photos(m, id)); }));
  registry.add("get_photos_by_cloud_ids", CommandMode::Blocking, get_photos_by_cloud_ids);
  registry.add("get_published_photo_assignments", CommandMode::Blocking,
               engagement_command([](Manifest& m, const std::string& id) {
                 return as_array(list_published_photo_assignments(m, id));
               }));

  // The upload batch runs as a Task rather than a Blocking command.
  registry.add("publish_gallery_uploads", CommandMode::Task, publish_gallery_uploads);
  registry.add("mark_publish_started", CommandMode::Blocking, mark_publish_started_command);
  registry.add("record_publish_resume_attempt", CommandMode::Blocking,
               engagement_command([](Manifest& m, const std::string& id) -> ManifestResult {
                 auto attempt = record_publish_resume_attempt(m, id);
                 if (!attempt) return std::unexpected(std::move(attempt.error()));
                 return to_json(*attempt);
               }));
  registry.add("clear_publish_state", CommandMode::Blocking,
               engagement_command([](Manifest& m, const std::string& id) { return as_null(clear_publish_state(m, id)); }));
  registry.add("list_interrupted_publishes", CommandMode::Blocking, list_interrupted_publishes_command);

  // The engagement id is read and its manifest opened, but set_gallery_photo_ids receives only the
  // entries.
  registry.add("set_gallery_photo_ids", CommandMode::Blocking,
               entries_command<GalleryPhotoIdEntry>(
                   decode_gallery_photo_id_entries,
                   [](Manifest& m, const std::string&, const std::vector<GalleryPhotoIdEntry>& entries) -> ManifestResult {
                     set_gallery_photo_ids(m, entries);
                     return OrderedJson(nullptr);
                   }));
  registry.add("clear_gallery_photo_ids", CommandMode::Blocking,
               entries_command<GalleryPhotoIdEntry>(
                   decode_gallery_photo_id_entries,
                   [](Manifest& m, const std::string& id, const std::vector<GalleryPhotoIdEntry>& entries) -> ManifestResult {
                     // This body always answers null once the manifest is open.
                     clear_gallery_photo_ids(m, id, entries);
                     return OrderedJson(nullptr);
                   }));
  registry.add("set_engagement_gallery_id_command", CommandMode::Blocking, set_engagement_gallery_id_command);
  registry.add("get_engagement_gallery_id", CommandMode::Blocking,
               engagement_command([](Manifest& m, const std::string& id) -> ManifestResult {
                 // Null is returned both when the engagement has no state row and when its row has
                 // no gallery id.
                 auto row = m.get_engagement_state(id);
                 if (!row) return std::unexpected(std::move(row.error()));
                 if (!*row || !(*row)->gallery_id) return OrderedJson(nullptr);
                 return OrderedJson(*(*row)->gallery_id);
               }));
  registry.add("apply_cloud_student_assignments", CommandMode::Blocking,
               entries_command<cache::manifest::CloudStudentAssignment>(
                   decode_cloud_student_assignments,
                   [](Manifest& m, const std::string& id,
                      const std::vector<cache::manifest::CloudStudentAssignment>& entries) -> ManifestResult {
                     // The value returned on success is passed back as JSON; an error passes
                     // through unchanged.
                     auto changed = apply_cloud_student_assignments(m, id, entries);
                     if (!changed) return std::unexpected(std::move(changed.error()));
                     return OrderedJson(*changed);
                   }));
}

}  // namespace lumivar::imaging::publish
