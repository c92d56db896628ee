// Window refresh and metadata refresh: the two inputs of bucketing are the session windows cached
// in an engagement's manifest and each photo's capture time and camera serial. These operations
// change those inputs and bucket again: persisting fetched windows into the cache, the bucketing
// at the end of every ingest, and the bodies of the two refresh commands.
//
// A successful fetch carries the engagement's whole set of windows, so persisting makes that set
// the cache: windows the platform no longer reports are removed, and a corrected window stops
// taking part in bucketing.
//
// Everything here is blocking and runs on the caller's thread and open manifest; thread-safe as
// long as each thread uses its own manifest.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/bucketing/bucketing_pass.h"
#include "imaging/error.h"
#include "imaging/ingest/session_windows.h"

namespace lumivar::imaging::bucketing {

// Makes `windows` the engagement's window cache: upserts each window (fetched_at one timestamp
// for the call), removes cached windows of the engagement that the list does not hold, then
// stamps the engagement's last fetch time. Windows sharing student and start: the later wins.
// Errors: ImagingErrorKind::Manifest with the failed statement's error; rows written before the
// failure stay, and the last fetch time is stamped only when every write succeeded.
std::expected<void, ImagingError> persist_mobile_session_windows(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    std::span<const ingest::MobileSessionWindow> windows);

// The end of an ingest run, after every new photo row is inserted: persists `fetched_windows`
// when given (a failure is logged and the cache is used as it is), then buckets `new_photo_ids`
// and every other photo of the engagement still in the pre-bucketing state (never decided by a
// pass, not assigned by hand, not published), which an ingest killed before its pass left behind.
// Gives the pass's summary, or nothing when there was no photo to bucket or the pass failed
// (logged). Never fails.
std::optional<BucketingSummary> finish_ingest_bucketing(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    const std::optional<std::vector<ingest::MobileSessionWindow>>& fetched_windows,
    std::span<const std::string> new_photo_ids, BucketProgressSink& sink);

// The manifest work of the window refresh: persists the fetched windows, then buckets every
// photo of the engagement. Errors: the persist's or the pass's error (no pass after a failed
// persist).
std::expected<BucketingSummary, ImagingError> refresh_windows_and_bucket(
    cache::manifest::Manifest& manifest, std::string_view engagement_id,
    std::span<const ingest::MobileSessionWindow> windows, BucketProgressSink& sink);

// The manifest work of the metadata refresh: reads the EXIF of every photo's staging file again
// (RAW and JPEG extensions only; unreadable files and other formats are skipped with a warning),
// rewrites capture time, serial and EXIF JSON, then buckets every photo of the engagement.
// Errors: listing the photos, or the pass.
std::expected<BucketingSummary, ImagingError> refresh_metadata_and_bucket(
    cache::manifest::Manifest& manifest, std::string_view engagement_id, BucketProgressSink& sink);

}  // namespace lumivar::imaging::bucketing
