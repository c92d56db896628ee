// What the gallery upload task stands on: the resolution of an upload batch against the
// engagement's manifest (which photo each entry names, whether it may be published, and the file
// to upload for it), the stamp of an uploaded photo, and the check of an upload URL.
//
// Log target "imaging::gallery_publish". Functions keep no state; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/error.h"
#include "imaging/publish/publish_records.h"
#include "lib/command_error.h"

namespace lumivar::imaging::publish {

// "photo id in upload batch is unknown or not publishable"
inline constexpr std::string_view UNPUBLISHABLE_BATCH_ENTRY = "photo id in upload batch is unknown or not publishable";
// "upload URL is not an allowed S3 endpoint"
inline constexpr std::string_view UPLOAD_URL_NOT_ALLOWED = "upload URL is not an allowed S3 endpoint";

// One entry of a resolved batch: the file to upload, or why its source could not be resolved.
using ResolvedUploadSource = std::expected<std::filesystem::path, lib::CommandError>;

// Resolves every entry, in order, on the engagement's manifest (opened MustExist and closed
// before returning). Blocking. Errors (the whole batch): engagement_not_found for an invalid id
// or a missing manifest; the manifest's open and read errors; photo_not_found
// UNPUBLISHABLE_BATCH_ENTRY at the first entry whose photo is unknown, not kept or
// editor-rejected (renderings made for earlier entries stay). An already published photo is
// accepted. A source that cannot be resolved is that entry's CommandError only.
std::expected<std::vector<ResolvedUploadSource>, lib::CommandError> resolve_upload_batch(
    const std::filesystem::path& app_data_dir, std::string_view engagement_id,
    const std::filesystem::path& gallery_source_dir, const std::vector<PublishUploadEntry>& entries);

// Marks the photo uploaded now, with the SHA-256 of the uploaded file, on the engagement's
// manifest (opened MustExist). Blocking. Errors: SessionMissing, PhotoNotFound (nothing
// changed), and the manifest's open and write errors.
std::expected<void, cache::manifest::ManifestError> stamp_uploaded_photo(const std::filesystem::path& app_data_dir,
                                                                         std::string_view engagement_id,
                                                                         std::string_view photo_id,
                                                                         std::string_view sha256);

// The URL to send when `url` passes the object-storage URL check with `allow_loopback` (as the
// check parsed and wrote it back); refused with UPLOAD_URL_NOT_ALLOWED.
std::expected<std::string, std::string> ensure_allowed_upload_url(std::string_view url, bool allow_loopback);

}  // namespace lumivar::imaging::publish
