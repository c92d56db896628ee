/*
 * Registers five commands and holds the two ingest bodies they lead to. Each handler reads and
 * checks its arguments, confines paths to allowed roots, then hands the long work to run_blocking.
 * Both ingests meet in run_body, which prepares folders and the session manifest, refuses a closed
 * engagement or an import that does not fit, runs the per-file ingest under a fresh cancel flag,
 * buckets the new photos and, in copy mode, flushes the staging folders before it answers. A card
 * ingest first decides on the pool whether the cached session windows are stale, and fetches them
 * if so.
 */
#include "imaging/ingest/ingest_commands.h"

#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "cache/manifest/photo_json.h"
#include "commands/blocking/blocking.h"
#include "commands/configured_roots/configured_roots.h"
#include "commands/ipc_path/ipc_path.h"
#include "commands/manifest/with_session_manifest.h"
#include "imaging/bucketing/emitter_progress_sink.h"
#include "imaging/bucketing/window_refresh.h"
#include "imaging/ingest/disk_space.h"
#include "imaging/ingest/runner.h"
#include "imaging/ingest/staging_folder.h"
#include "imaging/media/scanner.h"
#include "json/strict_json.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/event_emit.h"
#include "lib/logging.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::ingest {
namespace {

using cache::manifest::Manifest;
using cache::manifest::ManifestError;
using lib::CommandError;
using lib::CommandErrorCode;

constexpr std::string_view kTarget = "imaging::ingest";

// Clamps a file count to the uint32 range that verify_ingest_disk_space takes; a count above
// 4,294,967,295 becomes that maximum instead of wrapping.
uint32_t capped_count(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

// Creates the folder and any missing parents; an existing folder is no error, and a failure comes
// back as a FileIo error built from the error code.
std::expected<void, ImagingError> create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  return {};
}

// Moves the tally's failures into the summary; the bucketing summary is kept as compact JSON text
// and stays empty when bucketing produced nothing.
IngestSummary summarize(IngestTally tally, const std::optional<bucketing::BucketingSummary>& bucketing) {
  IngestSummary s;
  s.indexed = tally.indexed;
  s.skipped_duplicates = tally.skipped_duplicates;
  s.failures = std::move(tally.failures);
  if (bucketing) s.bucketing_json = json::dump_compact(bucketing->to_json());
  return s;
}

// The session-window fetch before a card ingest. Never fails: problems are warnings and the
// ingest goes on with the windows already cached.
std::optional<std::vector<MobileSessionWindow>> fetch_windows_for_ingest(const std::string& engagement_id,
                                                                         const std::string& auth_token) {
  // The auth token goes out as a bearer Authorization header. A missing API base URL and any other
  // failure both end in nullopt, so the caller cannot tell them apart; only the log line differs.
  auto fetched = fetch_mobile_session_windows(engagement_id, {{"Authorization", fmt::format("Bearer {}", auth_token)}});
  if (fetched) return std::move(*fetched);
  if (fetched.error().kind == SessionWindowsFetchError::Kind::NoUrl) {
    log::warn(kTarget, "no API base URL compiled in; skipping mobile-session window fetch");
  } else {
    const auto error = ImagingError::make(ImagingErrorKind::CloudFetch, fetched.error().text);
    log::warn(kTarget,
              fmt::format("mobile-session-windows fetch failed; ingest will continue with cached/empty windows: {}",
                          error.message()));
  }
  return std::nullopt;
}

// Shared body of both ingests. In Copy mode `staging_root` must hold a value, since it is
// dereferenced without a check; in Reference mode it is never read. Folders and the session
// manifest are created before the engagement and the space are checked, so they exist even when
// the import is then refused.
std::expected<IngestSummary, ImagingError> run_body(lib::CommandContext& context, RunMode mode,
                                                    const std::string& engagement_id,
                                                    const std::filesystem::path& source,
                                                    const std::optional<std::filesystem::path>& staging_root,
                                                    const std::optional<std::vector<MobileSessionWindow>>& windows,
                                                    const std::optional<std::string>& camera_offset_id) {
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(ImagingError::from(app_data.error()));
  // The id is checked before it becomes part of the staging folder path below.
  if (!cache::manifest::is_valid_engagement_id(engagement_id)) {
    return std::unexpected(ImagingError::from(ManifestError::invalid_engagement_id()));
  }
  IngestRunContext run_context;
  run_context.engagement_id = engagement_id;
  // Each engagement gets its own folder under the staging root, while thumbnails and previews sit
  // in folders shared by all engagements under app data.
  if (mode == RunMode::Copy) run_context.staging_dir = *staging_root / engagement_id;
  run_context.thumbnails_dir = *app_data / "thumbnails";
  run_context.previews_dir = *app_data / "previews";
  run_context.camera_offset_id = camera_offset_id;
  if (mode == RunMode::Copy) {
    if (auto r = create_folder(run_context.staging_dir); !r) return std::unexpected(r.error());
  }
  if (auto r = create_folder(run_context.thumbnails_dir); !r) return std::unexpected(r.error());
  if (auto r = create_folder(run_context.previews_dir); !r) return std::unexpected(r.error());

  auto manifest = cache::manifest::create_session_manifest(*app_data, engagement_id);
  if (!manifest) return std::unexpected(ImagingError::from(manifest.error()));
  if (auto allowed = check_ingest_allowed(*manifest, engagement_id, camera_offset_id); !allowed) {
    return std::unexpected(allowed.error());
  }

  std::vector<std::filesystem::path> files;
  if (mode == RunMode::Copy) {
    auto listing = media::walk_source_photos(source);
    if (!listing) return std::unexpected(listing.error());
    // The sweep of abandoned partial copies runs before the staged bytes are counted, so the count
    // sees the folder as it is after the sweep.
    remove_abandoned_partial_copies(run_context.staging_dir);
    const uint64_t staged = bytes_already_staged(run_context.staging_dir);
    // Only bytes not yet staged need new space: with 10 GB listed and 4 GB already staged, 6 GB is
    // checked; if more is staged than listed the difference clamps to 0 instead of wrapping.
    const uint64_t to_copy = listing->total_bytes > staged ? listing->total_bytes - staged : 0;
    files = std::move(listing->paths);
    // Checked before any file is copied: a short staging or app data volume fails the whole ingest
    // with nothing copied, while a volume that cannot be probed does not stop it.
    if (auto r = verify_ingest_disk_space(FootprintMode::Copy, capped_count(files.size()), to_copy, *staging_root,
                                          *app_data);
        !r) {
      return std::unexpected(r.error());
    }
  } else {
    auto listing = media::list_source_photos(source);
    if (!listing) return std::unexpected(listing.error());
    files = std::move(*listing);
    // Reference mode resolves app data a second time and reports a failure as a plain PathResolve
    // error. No source bytes are counted, since referenced files stay where they lie and only
    // previews and thumbnails need room.
    auto again = context.app_data_dir();
    if (!again) return std::unexpected(ImagingError::make(ImagingErrorKind::PathResolve, "app data dir"));
    if (auto r = verify_ingest_disk_space(FootprintMode::Reference, capped_count(files.size()), 0, std::nullopt, *again);
        !r) {
      return std::unexpected(r.error());
    }
  }

  auto& state = context.app_state();
  // Clearing comes before taking the flag, so a cancel left over from an earlier run of this
  // engagement does not stop this one at once.
  state.clear_cancel_flag(engagement_id);
  const auto cancel = state.cancel_flag(engagement_id);
  const lib::ProgressSink sink(context.shared_events(), lib::UiEventKind::IngestProgress);
  // Progress names the staging folder in copy mode and the source folder in reference mode.
  const std::string folder_text = (mode == RunMode::Copy ? run_context.staging_dir : source).string();
  IngestTally tally = run_ingest(mode, sink, *cancel, *manifest, files, folder_text, run_context);

  bucketing::EmitterBucketProgressSink bucket_sink(context.shared_events());
  // Bucketing covers only the photos this run added; `windows` is nullopt whenever no fresh
  // windows were fetched.
  auto bucketing = bucketing::finish_ingest_bucketing(*manifest, engagement_id, windows, tally.new_photo_ids, bucket_sink);
  if (mode == RunMode::Copy) {
    // Each copy was flushed before its rename; the folders' entries make the names durable too.
    // Until then the photographer must not be told the card is safe to erase.
    if (auto r = flush_folder(run_context.staging_dir); !r) return std::unexpected(r.error());
    // The staging root is flushed after the engagement folder, so the engagement folder's own
    // entry is made durable too; a flush failure turns the ingest into an error and no summary is
    // returned.
    if (auto r = flush_folder(*staging_root); !r) return std::unexpected(r.error());
  }
  return summarize(std::move(tally), bucketing);
}

// Parses the summary's JSON text back into a JSON value for the answer; an error passes through
// unchanged.
lib::CommandOutcome answer(const std::expected<IngestSummary, CommandError>& summary) {
  if (!summary) return std::unexpected(summary.error());
  return json::OrderedJson::parse(summary->to_json_text());
}

// Every argument but cameraOffsetId is required; an absent offset stays an empty optional all the
// way to run_body.
lib::CommandOutcome ingest_from_sd_card(lib::CommandContext& context, const lib::CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto source_text = args.string("sourcePath");
  if (!source_text) return std::unexpected(source_text.error());
  auto staging_text = args.string("stagingRoot");
  if (!staging_text) return std::unexpected(staging_text.error());
  auto auth_token = args.string("authToken");
  if (!auth_token) return std::unexpected(auth_token.error());
  auto camera_offset_id = args.optional_string("cameraOffsetId");
  if (!camera_offset_id) return std::unexpected(camera_offset_id.error());

  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  // The source must lie under the roots allowed for IPC paths and the staging root under a
  // configured staging root; either refusal is PathNotAllowed with the checker's message.
  auto source = commands::ipc_path::check_path_under_roots(*source_text, commands::ipc_path::allowed_roots(context));
  if (!source) return std::unexpected(lib::command_error_with_message(CommandErrorCode::PathNotAllowed, source.error()));
  auto staging = commands::configured_roots::check_path_under_configured_roots(
      *app_data, commands::configured_roots::ConfiguredRootKind::Staging, *staging_text);
  if (!staging) {
    return std::unexpected(lib::command_error_with_message(CommandErrorCode::PathNotAllowed, staging.error()));
  }

  // The refresh check opens the manifest, so it runs on the pool and is waited for; `due` is
  // filled inside the job and read only after `ran` succeeded.
  std::optional<std::expected<bool, ManifestError>> due;
  const auto ran = lib::run_to_completion(context.pool(), [&] { due.emplace(mobile_windows_refresh_due(*app_data, *engagement_id)); });
  // A job that did not run to completion is reported as a PathResolve error carrying the pool's
  // text.
  if (!ran) {
    return std::unexpected(lib::command_error_from_imaging_error(
        ImagingError::make(ImagingErrorKind::PathResolve, ran.error())));
  }
  if (!*due) return std::unexpected(lib::command_error_from_manifest_error(due->error()));
  std::optional<std::vector<MobileSessionWindow>> windows;
  // Windows are fetched only when the refresh is due, outside the blocking job; otherwise, and
  // when the fetch fails, the ingest gets nullopt.
  if (**due) windows = fetch_windows_for_ingest(*engagement_id, *auth_token);

  // The copy runs inside run_blocking; imaging errors become command errors there, and `answer`
  // turns the result into JSON.
  return answer(commands::blocking::run_blocking(context, [&]() -> std::expected<IngestSummary, CommandError> {
    auto summary = run_copy_ingest(context, *engagement_id, *source, *staging, windows, *camera_offset_id);
    if (!summary) return std::unexpected(lib::command_error_from_imaging_error(summary.error()));
    return std::move(*summary);
  }));
}

// Like ingest_from_sd_card without a staging root, auth token or window fetch; the source is
// checked by ensure_path_allowed, whose error is returned as it is.
lib::CommandOutcome ingest_reference(lib::CommandContext& context, const lib::CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto source_text = args.string("sourcePath");
  if (!source_text) return std::unexpected(source_text.error());
  auto camera_offset_id = args.optional_string("cameraOffsetId");
  if (!camera_offset_id) return std::unexpected(camera_offset_id.error());
  auto source = commands::ipc_path::ensure_path_allowed(context, *source_text);
  if (!source) return std::unexpected(source.error());
  return answer(commands::blocking::run_blocking(context, [&]() -> std::expected<IngestSummary, CommandError> {
    auto summary = run_reference_ingest(context, *engagement_id, *source, *camera_offset_id);
    if (!summary) return std::unexpected(lib::command_error_from_imaging_error(summary.error()));
    return std::move(*summary);
  }));
}

// Creates the staging folder under app data if needed and returns its path; an existing folder is
// no error.
lib::CommandOutcome get_default_staging_root(lib::CommandContext& context, const lib::CommandArgs&) {
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(lib::command_error_from_manifest_error(app_data.error()));
  const auto dir = *app_data / "staging";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(lib::command_error_with_message(CommandErrorCode::FileSystem, os_error_text(ec)));
  return json::OrderedJson(json::to_valid_utf8(dir.string()));
}

lib::CommandOutcome estimate_import_footprint(lib::CommandContext& context, const lib::CommandArgs& args) {
  // Only the strings "copy" and "reference" decode; any other string, or a value that is not a
  // string, fails with the decoder's error.
  auto mode_text = args.decode<FootprintMode>("mode", [](const json::Json& v) -> std::expected<FootprintMode, json::JsonError> {
    auto s = json::as_string(v);
    if (!s) return std::unexpected(s.error());
    if (*s == "copy") return FootprintMode::Copy;
    if (*s == "reference") return FootprintMode::Reference;
    return std::unexpected(
        json::JsonError{fmt::format("unknown variant `{}`, expected `copy` or `reference`", *s)});
  });
  if (!mode_text) return std::unexpected(mode_text.error());
  auto photo_count = args.u64("photoCount");
  if (!photo_count) return std::unexpected(photo_count.error());
  // photoCount arrives as u64 and is refused above the uint32 range, which keeps the cast passed
  // to compute_footprint lossless.
  if (*photo_count > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(args.invalid_args(
        "photoCount", fmt::format("invalid value: integer `{}`, expected u32", *photo_count)));
  }
  auto source_bytes = args.u64("sourceBytesSum");
  if (!source_bytes) return std::unexpected(source_bytes.error());
  auto staging_text = args.optional_string("stagingRoot");
  if (!staging_text) return std::unexpected(staging_text.error());

  auto app_data = context.app_data_dir();
  if (!app_data) {
    return std::unexpected(
        lib::command_error_from_static(CommandErrorCode::FileSystem, "Could not resolve OS app-data directory"));
  }
  // The previews folder is created before probing, so the path exists when probe_volume
  // canonicalises it; its volume is reported as the app data volume.
  const auto previews = *app_data / "previews";
  std::error_code ec;
  std::filesystem::create_directories(previews, ec);
  if (ec) return std::unexpected(lib::command_error_with_message(CommandErrorCode::FileSystem, os_error_text(ec)));
  auto app_probe = probe_volume(previews);
  if (!app_probe) return std::unexpected(lib::file_system_error_from_imaging(app_probe.error()));

  std::optional<VolumeProbe> staging_probe;
  // Only copy mode needs a staging root; in reference mode a given stagingRoot is ignored and no
  // staging volume is probed.
  if (*mode_text == FootprintMode::Copy) {
    // An absent and an empty stagingRoot are refused alike, before any path check.
    if (!*staging_text || (*staging_text)->empty()) {
      return std::unexpected(lib::command_error_from_static(
          CommandErrorCode::FileSystem, "Set a staging folder before estimating copy-mode space."));
    }
    auto staging = commands::configured_roots::ensure_path_under_configured_root(
        context, commands::configured_roots::ConfiguredRootKind::Staging, **staging_text);
    if (!staging) return std::unexpected(staging.error());
    std::filesystem::create_directories(*staging, ec);
    if (ec) return std::unexpected(lib::command_error_with_message(CommandErrorCode::FileSystem, os_error_text(ec)));
    auto probe = probe_volume(*staging);
    if (!probe) return std::unexpected(lib::file_system_error_from_imaging(probe.error()));
    staging_probe = std::move(*probe);
  }
  const auto footprint = compute_footprint(*mode_text, static_cast<uint32_t>(*photo_count), *source_bytes,
                                           staging_probe, *app_probe);
  return json::OrderedJson::parse(footprint.to_json_text());
}

// Opening with if_exists({}) makes an engagement without a session manifest answer an empty list
// instead of an error.
lib::CommandOutcome list_session_photos(lib::CommandContext& context, const lib::CommandArgs& args) {
  auto engagement_id = args.string("engagementId");
  if (!engagement_id) return std::unexpected(engagement_id.error());
  auto rows = commands::manifest::with_session_manifest(
      context, *engagement_id,
      cache::manifest::SessionManifestMode<std::vector<cache::manifest::PhotoRow>>::if_exists({}),
      [&](Manifest& m) { return m.list_by_engagement(*engagement_id); });
  if (!rows) return std::unexpected(rows.error());
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& row : *rows) list.push_back(cache::manifest::photo_row_to_json(row));
  return list;
}

}  // namespace

// Answers true at the first reason to fetch, tested in the order no manifest, no state row, no
// fetch time, unparsable fetch time; only a parsed time is then compared with the limit.
std::expected<bool, ManifestError> mobile_windows_refresh_due(const std::filesystem::path& app_data,
                                                              std::string_view engagement_id) {
  auto session = cache::manifest::open_session_manifest(app_data, engagement_id,
                                                        cache::manifest::SessionManifestMode<bool>::if_exists(true));
  if (!session) return std::unexpected(session.error());
  if (!session->is_opened()) return true;
  Manifest& manifest = session->manifest();
  auto state = manifest.get_engagement_state(engagement_id);
  if (!state) return std::unexpected(state.error());
  // A missing state row is created here, so this check writes to the manifest, and the fetch is
  // then due.
  if (!*state) {
    if (auto r = manifest.ensure_engagement_state(engagement_id); !r) return std::unexpected(r.error());
    return true;
  }
  if (!(*state)->last_mobile_session_fetch_at) return true;
  const auto fetched_at = time_fmt::parse_rfc3339(*(*state)->last_mobile_session_fetch_at);
  if (!fetched_at) return true;
  const auto now = time_fmt::now();
  // Whole seconds elapsed, truncated: fetched at 10.7 s and checked at 3610.2 s gives 3600 - 1 =
  // 3599, not due. The limit is strict, so exactly 3600 s is not due either, and a fetch time in
  // the future gives a negative count, which is never due.
  int64_t elapsed = now.seconds - fetched_at->seconds;
  if (now.nanos < fetched_at->nanos && elapsed > 0) elapsed -= 1;  // truncate towards zero
  return elapsed > MOBILE_WINDOWS_MAX_AGE_SECS;
}

// An engagement with no state row is allowed; only a row in a state other than Collecting refuses.
// The camera offset is looked up only when one is given.
std::expected<void, ImagingError> check_ingest_allowed(Manifest& manifest, std::string_view engagement_id,
                                                       const std::optional<std::string>& camera_offset_id) {
  auto state = manifest.get_engagement_state(engagement_id);
  if (!state) return std::unexpected(ImagingError::from(state.error()));
  if (*state && (*state)->state != cache::manifest::EngagementStateKind::Collecting) {
    return std::unexpected(
        ImagingError::upload_refused_state(std::string(engagement_id), std::string(as_str((*state)->state))));
  }
  if (camera_offset_id) {
    auto status = manifest.get_camera_offset_status(engagement_id, *camera_offset_id);
    if (!status) return std::unexpected(ImagingError::from(status.error()));
    if (*status == cache::manifest::CameraOffsetStatus::NotUsed) {
      return std::unexpected(ImagingError::make(
          ImagingErrorKind::UploadRefused,
          fmt::format("camera offset {} is marked not_used for engagement {}; upload refused", *camera_offset_id,
                      engagement_id)));
    }
  }
  return {};
}

std::expected<IngestSummary, ImagingError> run_copy_ingest(
    lib::CommandContext& context, const std::string& engagement_id, const std::filesystem::path& source,
    const std::filesystem::path& staging_root, const std::optional<std::vector<MobileSessionWindow>>& windows,
    const std::optional<std::string>& camera_offset_id) {
  return run_body(context, RunMode::Copy, engagement_id, source, staging_root, windows, camera_offset_id);
}

std::expected<IngestSummary, ImagingError> run_reference_ingest(lib::CommandContext& context,
                                                                const std::string& engagement_id,
                                                                const std::filesystem::path& source,
                                                                const std::optional<std::string>& camera_offset_id) {
  // Reference ingest passes no staging root and no windows, so bucketing gets no fresh windows.
  return run_body(context, RunMode::Reference, engagement_id, source, std::nullopt, std::nullopt, camera_offset_id);
}

// Only the card ingest is registered as a Task; the other four commands run in Blocking mode.
void register_ingest_commands(lib::CommandRegistry& registry) {
  registry.add("ingest_from_sd_card", lib::CommandMode::Task, ingest_from_sd_card);
  registry.add("ingest_reference", lib::CommandMode::Blocking, ingest_reference);
  registry.add("get_default_staging_root", lib::CommandMode::Blocking, get_default_staging_root);
  registry.add("estimate_import_footprint", lib::CommandMode::Blocking, estimate_import_footprint);
  registry.add("list_session_photos", lib::CommandMode::Blocking, list_session_photos);
}

}  // namespace lumivar::imaging::ingest
