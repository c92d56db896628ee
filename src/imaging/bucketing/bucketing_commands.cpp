/*
 * Turns front-end bucketing commands into manifest work. Each handler reads its named arguments
 * and stops at the first missing or ill-typed one. It then opens the engagement's manifest through
 * on_session_manifest and runs its body there. Manual changes go through change_buckets_by_hand,
 * which refuses before writing while a cull runs, on a finalized engagement or on a published
 * photo. The two refresh commands pass the manifest to the window and metadata refreshers, with a
 * progress sink over the shared event emitter. Manifest and imaging errors become command errors,
 * and register_bucketing_commands binds each handler to its name and mode.
 */
#include "imaging/bucketing/bucketing_commands.h"

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/blocking/blocking.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/bucketing/calibration_prep.h"
#include "imaging/bucketing/emitter_progress_sink.h"
#include "imaging/bucketing/window_refresh.h"
#include "imaging/ingest/session_windows.h"
#include "json/strict_json.h"
#include "lib/command_error.h"
#include "lib/dispatch.h"
#include "lib/logging.h"

namespace lumivar::imaging::bucketing {
namespace {

using cache::manifest::Manifest;
using json::OrderedJson;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandMode;
using lib::CommandOutcome;

// Log target for the record of rows deleted by delete_uploads_for_camera_offset.
constexpr std::string_view kCameraOffsetsTarget = "imaging::camera_offsets";

// IfExists answers a fallback when the engagement has no manifest, Create makes one, and MustExist
// fails without one.
enum class OpenMode { IfExists, Create, MustExist };

// Resolves the app data folder, opens the engagement's manifest in `open` mode and runs `body` on
// it; the manifest closes when the body returns. IfExists answers `fallback` when the engagement
// has no manifest, without running the body and without creating anything.
template <class Body>
CommandOutcome on_session_manifest(CommandContext& ctx, std::string_view engagement_id,
                                   OpenMode open, OrderedJson fallback, Body&& body) {
  // A missing app data folder is reported through the same manifest-error conversion as a failed
  // open.
  auto root = ctx.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  using Mode = cache::manifest::SessionManifestMode<OrderedJson>;
  // The fallback is moved only into IfExists; Create and MustExist ignore it, which is why their
  // callers pass nullptr.
  Mode mode = open == OpenMode::IfExists ? Mode::if_exists(std::move(fallback))
              : open == OpenMode::Create ? Mode::create()
                                         : Mode::must_exist();
  auto opened = cache::manifest::open_session_manifest(*root, engagement_id, std::move(mode));
  if (!opened) return std::unexpected(lib::command_error_from_manifest_error(opened.error()));
  // An open that found no manifest answers the stored fallback as the command's result, and the
  // body never runs.
  if (!opened->is_opened()) return std::move(opened->missing_value());
  // The body's result is the command's answer; manifest failures inside the body must be turned
  // into command errors by the body itself.
  return body(opened->manifest());
}

CommandOutcome imaging_failure(const ImagingError& error) {
  return std::unexpected(lib::command_error_from_imaging_error(error));
}

CommandOutcome manifest_failure(const cache::manifest::ManifestError& error) {
  return std::unexpected(lib::command_error_from_manifest_error(error));
}

// ---- Manual bucket changes ----

// Refuses changes to a finalized engagement; no state row counts as collecting.
std::expected<void, ImagingError> ensure_engagement_not_finalized(Manifest& manifest,
                                                                  std::string_view engagement_id) {
  // The result is an expected of an optional: the outer fails on a manifest error, and the inner
  // is empty when the engagement has no state row.
  auto row = manifest.get_engagement_state(engagement_id);
  if (!row) return std::unexpected(ImagingError::from(std::move(row.error())));
  if (*row && (*row)->state == cache::manifest::EngagementStateKind::Finalized) {
    return std::unexpected(
        ImagingError::upload_refused_state(std::string(engagement_id), "finalized"));
  }
  return {};
}

// Refuses changes to a published photo: its student belongs to the cloud gallery. Unknown ids
// pass; the write decides about them.
std::expected<void, ImagingError> ensure_photos_not_published(
    Manifest& manifest, const std::vector<std::string>& photo_ids) {
  // Ids are checked in order and the first published one stops the loop, so the error names only
  // that photo and nothing is written.
  for (const std::string& id : photo_ids) {
    auto photo = manifest.get_photo(id);
    if (!photo) return std::unexpected(ImagingError::from(std::move(photo.error())));
    // A gallery photo id marks a photo as published; an id with no row (empty inner optional)
    // passes.
    if (*photo && (*photo)->gallery_photo_id) {
      return std::unexpected(ImagingError::make(
          ImagingErrorKind::UploadRefused,
          fmt::format("photo {} is published; its student belongs to the cloud gallery", id)));
    }
  }
  return {};
}

// The common frame of both manual changes: the running-cull refusal, then the guards on the
// engagement's manifest, then `write`.
template <class Write>
CommandOutcome change_buckets_by_hand(CommandContext& ctx, const std::string& engagement_id,
                                      const std::vector<std::string>& photo_ids, Write&& write) {
  // Checked before the manifest opens, so a running cull refuses the change even when no manifest
  // exists yet.
  if (ctx.app_state().is_job_running(engagement_id)) {
    return imaging_failure(ImagingError::make(ImagingErrorKind::CullInProgress, engagement_id));
  }
  // MustExist makes a manual change on an engagement without a manifest fail rather than create
  // one; the nullptr fallback is never used.
  return on_session_manifest(ctx, engagement_id, OpenMode::MustExist, nullptr,
                             [&](Manifest& m) -> CommandOutcome {
                               // The guards run in this order and each returns before write, so a
                               // refused change writes nothing.
                               if (auto ok = ensure_engagement_not_finalized(m, engagement_id); !ok)
                                 return imaging_failure(ok.error());
                               if (auto ok = ensure_photos_not_published(m, photo_ids); !ok)
                                 return imaging_failure(ok.error());
                               // A write failure is a manifest error, unlike the two guards above,
                               // which report imaging errors.
                               if (auto written = write(m); !written)
                                 return manifest_failure(written.error());
                               // A successful change answers null.
                               return nullptr;
                             });
}

// Arguments are read in order, and the first missing or wrongly typed one becomes the command's
// error.
CommandOutcome unassign_photos_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto photo_ids = args.string_list("photoIds");
  if (!photo_ids) return std::unexpected(photo_ids.error());
  // The published-photo guard checks the very list the write receives.
  return change_buckets_by_hand(ctx, *engagement_id, *photo_ids,
                                [&](Manifest& m) { return m.unassign_photos(*photo_ids); });
}

CommandOutcome rebucket_photo_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto photo_id = args.string("photoId");
  if (!photo_id) return std::unexpected(photo_id.error());
  // The outer expected fails only on a malformed value; an absent studentId arrives as an empty
  // optional and goes to manual_rebucket as it is.
  auto student_id = args.optional_string("studentId");
  if (!student_id) return std::unexpected(student_id.error());
  // The single photo id is wrapped in a one-element list so the published-photo guard sees it.
  return change_buckets_by_hand(ctx, *engagement_id, {*photo_id}, [&](Manifest& m) {
    return m.manual_rebucket(*photo_id, *student_id);
  });
}

// ---- Window and metadata refresh ----

// "authHeaders": an object of header name -> header value.
std::expected<std::vector<ingest::HttpHeaderPair>, json::JsonError> decode_header_map(
    const json::Json& value) {
  // Anything but an object fails the whole argument.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::vector<ingest::HttpHeaderPair> headers;
  headers.reserve(value.size());
  for (const auto& [name, header_value] : value.items()) {
    // One non-string value, such as {"Authorization": 5}, fails the whole map rather than dropping
    // that header.
    if (!header_value.is_string())
      return std::unexpected(json::invalid_type(header_value, "a string"));
    // Each object key becomes a header name paired with its string value.
    headers.emplace_back(name, header_value.get<std::string>());
  }
  return headers;
}

CommandOutcome refresh_session_windows_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // authHeaders is decoded through decode_header_map; a decode failure is returned as the argument
  // error.
  auto headers = args.decode<std::vector<ingest::HttpHeaderPair>>("authHeaders", decode_header_map);
  if (!headers) return std::unexpected(headers.error());
  // An id that cannot name a manifest is reported as such rather than as a missing API base.
  if (!cache::manifest::is_valid_engagement_id(*engagement_id)) {
    return manifest_failure(cache::manifest::ManifestError::invalid_engagement_id());
  }

  // The platform fetch runs here, on the command's task and before any manifest opens, so a failed
  // fetch leaves the manifest untouched.
  auto fetched = ingest::fetch_mobile_session_windows(*engagement_id, *headers);
  if (!fetched) {
    // NoUrl means no API base is configured and is reported as an unavailable network; every other
    // fetch failure carries its text as a cloud fetch error.
    if (fetched.error().kind == ingest::SessionWindowsFetchError::Kind::NoUrl) {
      return std::unexpected(lib::command_error_from_static(
          lib::CommandErrorCode::NetworkUnavailable, "this build has no API base URL"));
    }
    return imaging_failure(ImagingError::make(ImagingErrorKind::CloudFetch, fetched.error().text));
  }

  // The manifest work is a blocking job of its own: a failure of that job is a blocking task's.
  std::optional<CommandOutcome> outcome;
  // The lambda runs on the pool; outcome is set inside it and read only after ran reports success.
  auto ran = lib::run_to_completion(ctx.pool(), [&] {
    // Create lets a first refresh make the engagement's manifest.
    outcome.emplace(on_session_manifest(
        ctx, *engagement_id, OpenMode::Create, nullptr, [&](Manifest& m) -> CommandOutcome {
          EmitterBucketProgressSink sink(ctx.shared_events());
          // The fetched windows go to the refresher, which writes them and buckets photos, sending
          // progress through the sink.
          auto summary = refresh_windows_and_bucket(m, *engagement_id, *fetched, sink);
          if (!summary) return imaging_failure(summary.error());
          return summary->to_json();
        }));
  });
  // A failure of the pool job itself is reported as a blocking-task failure, distinct from an
  // error inside the body.
  if (!ran) return std::unexpected(commands::blocking::blocking_task_failed(ran.error()));
  return std::move(*outcome);
}

CommandOutcome refresh_engagement_metadata_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // There is no network step here, so the manifest work runs directly in this blocking command.
  return on_session_manifest(ctx, *engagement_id, OpenMode::Create, nullptr,
                             [&](Manifest& m) -> CommandOutcome {
                               EmitterBucketProgressSink sink(ctx.shared_events());
                               auto summary = refresh_metadata_and_bucket(m, *engagement_id, sink);
                               if (!summary) return imaging_failure(summary.error());
                               return summary->to_json();
                             });
}

// ---- Camera offset statuses, counts and upload deletion ----

CommandOutcome list_camera_offset_statuses_command(CommandContext& ctx, const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // An engagement without a manifest lists as an empty object, and no manifest is created.
  return on_session_manifest(ctx, *engagement_id, OpenMode::IfExists, OrderedJson::object(),
                             [&](Manifest& m) -> CommandOutcome {
                               auto rows = m.list_camera_offset_statuses(*engagement_id);
                               if (!rows) return manifest_failure(rows.error());
                               OrderedJson out = OrderedJson::object();
                               // Keys are camera offset ids and values are each status's string
                               // form.
                               for (const auto& [offset_id, status] : *rows) {
                                 out[offset_id] = cache::manifest::as_str(status);
                               }
                               return out;
                             });
}

// Shared by mark_camera_used_for_engagement and skip_camera_for_engagement, which differ only in
// the status passed.
CommandOutcome set_camera_offset_status(CommandContext& ctx, const CommandArgs& args,
                                        cache::manifest::CameraOffsetStatus status) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto offset_id = args.string("cameraOffsetId");
  if (!offset_id) return std::unexpected(offset_id.error());
  // Create lets a status be recorded before any other manifest work exists; success answers null.
  return on_session_manifest(
      ctx, *engagement_id, OpenMode::Create, nullptr, [&](Manifest& m) -> CommandOutcome {
        if (auto written = m.upsert_camera_offset_status(*engagement_id, *offset_id, status);
            !written) {
          return manifest_failure(written.error());
        }
        return nullptr;
      });
}

using CountQuery = std::expected<cache::manifest::CameraOffsetCounts,
                                 cache::manifest::ManifestError> (Manifest::*)(std::string_view);

// query points to one of Manifest's count methods with this signature and is called on the opened
// manifest.
CommandOutcome count_by_camera_offset(CommandContext& ctx, const CommandArgs& args,
                                      CountQuery query) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  // With no manifest the answer is an empty object, and nothing is created.
  return on_session_manifest(ctx, *engagement_id, OpenMode::IfExists, OrderedJson::object(),
                             [&](Manifest& m) -> CommandOutcome {
                               auto counts = (m.*query)(*engagement_id);
                               if (!counts) return manifest_failure(counts.error());
                               OrderedJson out = OrderedJson::object();
                               // Each camera offset id maps to its count.
                               for (const auto& [offset_id, count] : *counts)
                                 out[offset_id] = count;
                               return out;
                             });
}

CommandOutcome delete_uploads_for_camera_offset_command(CommandContext& ctx,
                                                        const CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto offset_id = args.string("cameraOffsetId");
  if (!offset_id) return std::unexpected(offset_id.error());
  // The fallback 0 makes an engagement without a manifest report zero deleted rows, without
  // creating one.
  return on_session_manifest(
      ctx, *engagement_id, OpenMode::IfExists, 0, [&](Manifest& m) -> CommandOutcome {
        auto deleted = m.delete_photos_by_camera_offset(*engagement_id, *offset_id);
        if (!deleted) return manifest_failure(deleted.error());
        // The deleted count is logged with the offset and engagement so the deletion can be traced
        // afterwards.
        log::info(
            kCameraOffsetsTarget,
            fmt::format("deleted {} photo manifest rows for camera_offset {} in engagement {}",
                        *deleted, *offset_id, *engagement_id));
        // Answers the number of deleted photo rows.
        return *deleted;
      });
}

// ---- Calibration photos ----

CommandOutcome read_calibration_photo_metadata_command(CommandContext& ctx,
                                                       const CommandArgs& args) {
  auto path = args.string("path");
  if (!path) return std::unexpected(path.error());
  // The path is checked and canonicalized first, and the canonical form rather than the argument
  // is what gets read, so the read goes where the check looked.
  auto canonical = commands::ipc_path::ensure_path_allowed(ctx, *path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto metadata = read_calibration_metadata(*canonical);
  if (!metadata) return imaging_failure(metadata.error());
  // The answer uses the keys cameraSerial and captureTime.
  OrderedJson out = OrderedJson::object();
  out["cameraSerial"] = metadata->camera_serial;
  out["captureTime"] = metadata->capture_time;
  return out;
}

CommandOutcome prepare_calibration_jpg_command(CommandContext& ctx, const CommandArgs& args) {
  auto path = args.string("path");
  if (!path) return std::unexpected(path.error());
  // Same path check as the metadata command; the prepared file is the canonical path.
  auto canonical = commands::ipc_path::ensure_path_allowed(ctx, *path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto jpeg = prepare_calibration_jpeg(*canonical);
  if (!jpeg) return imaging_failure(jpeg.error());
  // The prepared JPEG bytes are returned as base64 text.
  return encode_base64(*jpeg);
}

}  // namespace

void register_bucketing_commands(lib::CommandRegistry& registry) {
  // Each command name the front end sends is bound here to its handler and mode.
  registry.add("unassign_photos", CommandMode::Blocking, unassign_photos_command);
  registry.add("rebucket_photo", CommandMode::Blocking, rebucket_photo_command);
  // Waits on the platform before any manifest work.
  registry.add("refresh_session_windows", CommandMode::Task, refresh_session_windows_command);
  registry.add("refresh_engagement_metadata", CommandMode::Blocking,
               refresh_engagement_metadata_command);
  registry.add("read_calibration_photo_metadata", CommandMode::Blocking,
               read_calibration_photo_metadata_command);
  registry.add("prepare_calibration_jpg", CommandMode::Blocking, prepare_calibration_jpg_command);
  registry.add("list_camera_offset_statuses", CommandMode::Blocking,
               list_camera_offset_statuses_command);
  // Two names share set_camera_offset_status through lambdas that fix Used or NotUsed.
  registry.add("mark_camera_used_for_engagement", CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return set_camera_offset_status(ctx, args,
                                                 cache::manifest::CameraOffsetStatus::Used);
               });
  registry.add("skip_camera_for_engagement", CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return set_camera_offset_status(ctx, args,
                                                 cache::manifest::CameraOffsetStatus::NotUsed);
               });
  // The three count commands share count_by_camera_offset and differ only in the Manifest method
  // passed.
  registry.add("count_photos_by_camera_offset", CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return count_by_camera_offset(ctx, args, &Manifest::count_photos_by_camera_offset);
               });
  registry.add("count_students_by_camera_offset", CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return count_by_camera_offset(ctx, args,
                                               &Manifest::count_students_by_camera_offset);
               });
  registry.add("count_unassigned_photos_by_camera_offset", CommandMode::Blocking,
               [](CommandContext& ctx, const CommandArgs& args) {
                 return count_by_camera_offset(ctx, args,
                                               &Manifest::count_unassigned_photos_by_camera_offset);
               });
  registry.add("delete_uploads_for_camera_offset", CommandMode::Blocking,
               delete_uploads_for_camera_offset_command);
}

}  // namespace lumivar::imaging::bucketing
