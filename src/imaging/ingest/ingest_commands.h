// The ingest commands: ingest_from_sd_card (copy a card or folder into the staging area),
// ingest_reference (index photos where they lie), get_default_staging_root,
// estimate_import_footprint and list_session_photos, with the two ingest bodies behind them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/manifest/manifest.h"
#include "imaging/error.h"
#include "imaging/ingest/ingest_summary.h"
#include "imaging/ingest/session_windows.h"

namespace lumivar::lib {
class CommandContext;
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::imaging::ingest {

// Cached session windows older than this are fetched again before a card ingest.
inline constexpr int64_t MOBILE_WINDOWS_MAX_AGE_SECS = 3600;

void register_ingest_commands(lib::CommandRegistry& registry);

// Whether a card ingest must fetch the engagement's session windows first: no manifest, no state
// row (created here), no or unparsable fetch time, or more than an hour old. Errors: the
// manifest's (an invalid engagement id among them).
std::expected<bool, cache::manifest::ManifestError> mobile_windows_refresh_due(const std::filesystem::path& app_data,
                                                                               std::string_view engagement_id);

// Refuses an engagement that is no longer collecting (UploadRefusedState) and a camera offset
// marked not_used for it (UploadRefused); the state is tested first.
std::expected<void, ImagingError> check_ingest_allowed(cache::manifest::Manifest& manifest,
                                                       std::string_view engagement_id,
                                                       const std::optional<std::string>& camera_offset_id);

// The copy body behind ingest_from_sd_card. `source` and `staging_root` are canonical.
std::expected<IngestSummary, ImagingError> run_copy_ingest(
    lib::CommandContext& context, const std::string& engagement_id, const std::filesystem::path& source,
    const std::filesystem::path& staging_root, const std::optional<std::vector<MobileSessionWindow>>& windows,
    const std::optional<std::string>& camera_offset_id);

// The reference body behind ingest_reference. `source` is canonical.
std::expected<IngestSummary, ImagingError> run_reference_ingest(lib::CommandContext& context,
                                                                const std::string& engagement_id,
                                                                const std::filesystem::path& source,
                                                                const std::optional<std::string>& camera_offset_id);

}  // namespace lumivar::imaging::ingest
