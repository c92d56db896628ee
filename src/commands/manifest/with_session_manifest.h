// with_session_manifest: the frame of every command that works on one engagement's manifest.
// It resolves the app data folder on the calling side, then in one blocking-pool body opens the
// engagement's manifest, runs the operation, converts its error and closes the manifest again
// before returning, on success and on failure alike.
//
//   auto rows = with_session_manifest(ctx, engagement_id,
//       cache::manifest::SessionManifestMode<std::vector<PhotoRow>>::if_exists({}),
//       [&](cache::manifest::Manifest& m) { return m.list_by_engagement(engagement_id); });
//
// The operation yields std::expected<T, E> for any E that lib::to_command_error converts
// (ManifestError, ImagingError, LifecycleError, CommandError, ...).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "cache/manifest/manifest.h"
#include "commands/blocking/blocking.h"
#include "lib/command_context.h"
#include "lib/command_error.h"

namespace lumivar::commands::manifest {

// Errors: file_system "app data directory unavailable: {}" (nothing submitted to the pool); the
// manifest open's error through command_error_from_manifest_error (an engagement id that breaks
// the id rule fails before any file is touched; MustExist without a manifest gives
// engagement_not_found); the operation's error through its conversion; internal
// "blocking task failed: {}" when the body throws. Under IfExists without a manifest file the
// mode's value is returned and nothing is created.
template <class T, class Operation>
std::expected<T, lib::CommandError> with_session_manifest(const lib::CommandContext& context,
                                                          std::string engagement_id,
                                                          cache::manifest::SessionManifestMode<T> mode,
                                                          Operation operation) {
  auto root = context.app_data_dir();
  if (!root) return std::unexpected(lib::command_error_from_manifest_error(root.error()));
  return blocking::run_blocking(context.pool(), [&]() -> std::expected<T, lib::CommandError> {
    auto session = cache::manifest::open_session_manifest(*root, engagement_id, std::move(mode));
    if (!session) return std::unexpected(lib::command_error_from_manifest_error(session.error()));
    if (!session->is_opened()) return std::move(session->missing_value());
    auto result = operation(session->manifest());
    if (!result) return std::unexpected(lib::to_command_error(result.error()));
    return T(std::move(*result));
  });
}

}  // namespace lumivar::commands::manifest
