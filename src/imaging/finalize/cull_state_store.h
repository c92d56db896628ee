// The manifest work of the cull task and of crash recovery: storing a cull's terminal outcome,
// counting one automatic resume, and listing the engagements to check at start-up. Each opens
// the engagement's manifest itself in the mode its caller passes and closes it before returning.
// All three are blocking; their callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/manifest/manifest.h"
#include "imaging/finalize/cull_outcome.h"
#include "lib/command_error.h"

namespace lumivar::imaging::finalize {

// Writes `outcome` into the engagement's state row, whatever its state. Under IfExists a missing
// manifest is a success with nothing written. Errors (converted from the store's):
// engagement_not_found for an invalid id, a missing manifest under MustExist or a missing state
// row; manifest_corrupt / manifest_unavailable for open and write failures.
std::expected<void, lib::CommandError> persist_cull_outcome(const std::filesystem::path& app_data_dir,
                                                            std::string_view engagement_id,
                                                            const CullOutcome& outcome,
                                                            cache::manifest::SessionManifestMode<std::monostate> mode);

// Adds one to the engagement's recovery_attempts and returns the new count. Under IfExists a
// missing manifest answers the mode's value. Errors: as persist_cull_outcome.
std::expected<int64_t, lib::CommandError> record_recovery_attempt(const std::filesystem::path& app_data_dir,
                                                                  std::string_view engagement_id,
                                                                  cache::manifest::SessionManifestMode<int64_t> mode);

// The engagement ids under `sessions_dir` that hold a manifest, in listing order; empty when the
// folder cannot be listed. Never fails.
std::vector<std::string> scan_session_engagements(const std::filesystem::path& sessions_dir);

}  // namespace lumivar::imaging::finalize
