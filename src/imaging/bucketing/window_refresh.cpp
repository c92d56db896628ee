/*
 * Keeps an engagement's cached session windows and photo metadata current, then runs bucketing
 * again over them. persist_mobile_session_windows is the shared first step: the ingest finish and
 * the window refresh call it before run_bucketing_pass. The metadata refresh instead rewrites each
 * photo's capture time, serial and EXIF before its pass. Every operation works through the one
 * manifest passed in and turns manifest errors into ImagingError, except finish_ingest_bucketing,
 * which turns every failure into a log line and an empty result. The two refreshes hand the pass
 * an empty id list, which the ingest path deliberately avoids.
 */
#include "imaging/bucketing/window_refresh.h"

#include <set>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "imaging/media/exif_metadata.h"
#include "imaging/media/scanner.h"
#include "lib/logging.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::imaging::bucketing {
namespace {

constexpr std::string_view kBucketingTarget = "imaging::bucketing";
constexpr std::string_view kPersistTarget = "lumivar_photographer_lib::imaging::bucketing";
constexpr std::string_view kIngestTarget = "imaging::ingest";

}  // namespace

std::expected<void, ImagingError> persist_mobile_session_windows(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    std::span<const ingest::MobileSessionWindow> windows) {
  // One timestamp is taken for the whole call, so every row of this fetch carries the same
  // fetched_at.
  const std::string fetched_at = time_fmt::now_utc_timestamp();
  // The views point into `windows`, which outlives this set because the span is held for the whole
  // call.
  std::set<std::pair<std::string_view, std::string_view>> fetched_keys;
  for (const ingest::MobileSessionWindow& w : windows) {
    cache::manifest::MobileSessionCacheRow row{std::string(engagement_id),
                                               w.student_id,
                                               w.window_start,
                                               w.window_end,
                                               w.camera_serial,
                                               w.camera_offset_seconds,
                                               w.camera_offset_id,
                                               fetched_at};
    // Upserting comes before the sweep below, so a window present in both the fetch and the cache
    // is kept. The first failed write returns at once, and the rows already written stay.
    if (auto written = manifest.upsert_mobile_session(row); !written) {
      return std::unexpected(ImagingError::from(std::move(written.error())));
    }
    // A second window with the same student and start adds nothing new here. Its upsert has
    // already overwritten the first one's row.
    fetched_keys.emplace(w.student_id, w.window_start);
  }

  // The fetch is the platform's whole set: drop what it no longer reports.
  auto cached = manifest.list_mobile_sessions(engagement_id);
  if (!cached) return std::unexpected(ImagingError::from(std::move(cached.error())));
  for (const cache::manifest::MobileSessionCacheRow& row : *cached) {
    // The key is built from the cached row's strings and is matched by content against the fetched
    // keys.
    if (fetched_keys.contains({row.student_id, row.window_start})) continue;
    if (auto removed =
            manifest.delete_mobile_session(engagement_id, row.student_id, row.window_start);
        !removed) {
      return std::unexpected(ImagingError::from(std::move(removed.error())));
    }
  }

  // Reached only when every upsert and delete succeeded, so a partial write never advances the
  // last fetch time.
  if (auto stamped = manifest.set_last_mobile_session_fetch_at(engagement_id, time_fmt::now());
      !stamped) {
    return std::unexpected(ImagingError::from(std::move(stamped.error())));
  }
  log::info(kPersistTarget,
            fmt::format("bucketing: persisted {} mobile-session windows for engagement={}",
                        windows.size(), engagement_id));
  return {};
}

std::optional<BucketingSummary> finish_ingest_bucketing(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    const std::optional<std::vector<ingest::MobileSessionWindow>>& fetched_windows,
    std::span<const std::string> new_photo_ids, BucketProgressSink& sink) {
  // A persist failure does not stop the ingest. The pass below then reads whatever windows the
  // cache already held.
  if (fetched_windows) {
    if (auto persisted = persist_mobile_session_windows(manifest, engagement_id, *fetched_windows);
        !persisted) {
      log::warn(kIngestTarget,
                fmt::format("failed to persist mobile-session windows after fetch; bucketing will "
                            "use previously cached data: {}",
                            persisted.error().message()));
    }
  }
  // Rows that an earlier ingest inserted but never bucketed (it was killed before its pass) are
  // taken along, so that a rerun of the card, or any later ingest, assigns them too. Rows decided
  // by a pass, by hand or by the cloud keep their assignment.
  std::vector<std::string> ids(new_photo_ids.begin(), new_photo_ids.end());
  if (auto stranded = manifest.list_unbucketed_photo_ids(engagement_id); !stranded) {
    log::warn(kIngestTarget,
              fmt::format("listing photos left unbucketed by an earlier ingest failed; "
                          "bucketing only this run's photos: {}",
                          stranded.error().message()));
  } else {
    // The views point into new_photo_ids, not into `stranded`, so moving ids out of `stranded`
    // below leaves them intact.
    const std::unordered_set<std::string_view> fresh(new_photo_ids.begin(), new_photo_ids.end());
    for (std::string& id : *stranded) {
      // This run's photos are most likely also listed as unbucketed because they were just
      // inserted; skipping them keeps each id once.
      if (!fresh.contains(id)) ids.push_back(std::move(id));
    }
    // For example, 3 new ids and 5 listed unbucketed ids of which 3 are the new ones give 5 ids,
    // and the log reports 2.
    if (ids.size() > new_photo_ids.size()) {
      log::info(kIngestTarget,
                fmt::format("bucketing {} photo(s) an earlier ingest left unbucketed",
                            ids.size() - new_photo_ids.size()));
    }
  }
  // An empty id list would make the pass take every photo of the engagement.
  if (ids.empty()) return std::nullopt;

  // The pass decides the combined list, and the sink receives its progress reports.
  auto summary = run_bucketing_pass(manifest, engagement_id, ids, sink);
  if (!summary) {
    log::warn(kIngestTarget,
              fmt::format("bucketing pass failed after ingest; photos remain in pre-bucketing "
                          "state: {}",
                          summary.error().message()));
    // A failed pass is reported only through the log; the caller sees the same empty result as
    // when there was nothing to bucket.
    return std::nullopt;
  }
  log::info(kIngestTarget,
            fmt::format("bucketing complete after ingest: processed={} high={} unassigned={} "
                        "unassigned_overlap={} "
                        "skipped_override={}",
                        summary->photos_processed, summary->photos_assigned_high,
                        summary->photos_unassigned, summary->photos_unassigned_overlap,
                        summary->photos_skipped_manual_override));
  return *summary;
}

std::expected<BucketingSummary, ImagingError> refresh_windows_and_bucket(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    std::span<const ingest::MobileSessionWindow> windows, BucketProgressSink& sink) {
  // A failed persist returns before the pass, so no bucketing runs against a half-written window
  // cache.
  if (auto persisted = persist_mobile_session_windows(manifest, engagement_id, windows);
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  // The empty id list asks the pass for every photo of the engagement, because every photo's
  // window match may have changed.
  return run_bucketing_pass(manifest, engagement_id, {}, sink);
}

std::expected<BucketingSummary, ImagingError> refresh_metadata_and_bucket(
    cache::manifest::Manifest& manifest, std::string_view engagement_id, BucketProgressSink& sink) {
  // Only a failure to list the photos aborts the refresh. Failures on single photos below are
  // logged and skipped.
  auto photos = manifest.list_by_engagement(engagement_id);
  if (!photos) return std::unexpected(ImagingError::from(std::move(photos.error())));

  for (const cache::manifest::PhotoRow& photo : *photos) {
    const std::filesystem::path staging(photo.staging_path);
    std::optional<media::ExifMetadata> exif;
    // The staging path's extension alone picks the reader, and RAW is tried first. A failed
    // extraction leaves `exif` empty, the same as an unsupported extension.
    if (media::path_has_extension(staging, media::RAW_EXTENSIONS)) {
      if (auto read = media::extract_raw_metadata(staging)) exif = std::move(*read);
    } else if (media::path_has_extension(staging, media::JPEG_EXTENSIONS)) {
      if (auto read = media::extract_jpeg_metadata(staging)) exif = std::move(*read);
    }
    if (!exif) {
      log::warn(kBucketingTarget,
                fmt::format("metadata refresh: skipping {} (staging path unreadable or "
                            "unsupported format)",
                            photo.staging_path));
      continue;
    }
    // When the EXIF has no capture time, the stored one is written back, so a re-read never clears
    // a time the photo already had.
    const std::string capture_time = exif->capture_time.value_or(photo.capture_time);
    if (auto updated = manifest.update_photo_metadata(photo.id, capture_time, exif->camera_serial,
                                                      exif->serialize());
        !updated) {
      log::warn(kBucketingTarget,
                fmt::format("metadata refresh: failed to update {} ({}): {}", photo.id,
                            photo.staging_path, updated.error().message()));
    }
  }
  // The count is every listed photo, including the ones skipped or not updated.
  log::info(kBucketingTarget, fmt::format("metadata refresh complete for engagement={} ({} photos)",
                                          engagement_id, photos->size()));
  return run_bucketing_pass(manifest, engagement_id, {}, sink);
}

}  // namespace lumivar::imaging::bucketing
