// The engagement lifecycle commands: the state reads (`get_engagement_state`,
// `get_engagement_lifecycle`, `get_engagement_cull_outcome`), the moves collecting -> finalizing
// (`finalize_engagement`, which starts the cull) and finalizing -> finalized
// (`commit_finalize_engagement`), and the cull's follow-ups (`retry_cull`, `reset_cull_state`,
// `mark_cull_reviewed`); and the two rejected-photo cleanup commands (`delete_rejected_photos`,
// `delete_editor_rejected_photos`, see cleanup.h).
//
// Lifecycle refusals answer a bare word as message: "invalid_transition", "unknown_engagement",
// "reset_forbidden", "manifest_error" (LifecycleError). Every command opens the engagement's
// manifest on its own blocking-pool thread and closes it before answering; none holds a lock
// across its read, check and write, except that a reset clears the cull results under the
// engagement's cull-results lock (lib::CullRuns), after any running cull has stopped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/engagement_state.h"
#include "lib/command_error.h"

namespace lumivar::cache::manifest {
class Manifest;
}
namespace lumivar::lib {
class CommandContext;
class CommandRegistry;
}  // namespace lumivar::lib

namespace lumivar::imaging::finalize {

// The answer of get_engagement_lifecycle: {"state", "cullReviewedAt"} (null when absent).
// Value type; intentionally copyable.
struct EngagementLifecycle {
  cache::manifest::EngagementStateKind state = cache::manifest::EngagementStateKind::Collecting;
  std::optional<std::string> cull_reviewed_at;

  friend bool operator==(const EngagementLifecycle&, const EngagementLifecycle&) = default;
};

// The body of finalize_engagement, statement by statement on one connection: the state (a
// missing row is created as collecting) must be collecting; it becomes finalizing; then the
// last outcome and review stamp are cleared and recovery_attempts is set to 0.
// Errors: manifest_unavailable "manifest_error" (reading or creating the row, or another failure
// of the state write); invalid_transition "invalid_transition" (nothing written);
// engagement_not_found "unknown_engagement" (the state write changed no row); the clearing's
// manifest error converted as usual (the state written before stays).
std::expected<void, lib::CommandError> begin_finalizing(cache::manifest::Manifest& manifest,
                                                        std::string_view engagement_id);

// The body of get_engagement_lifecycle: the state (a missing row is created as collecting) and
// the stored review stamp. Errors: manifest_unavailable "manifest_error" for the state; the
// converted manifest error of the row read.
std::expected<EngagementLifecycle, lib::CommandError> read_engagement_lifecycle(cache::manifest::Manifest& manifest,
                                                                                std::string_view engagement_id);

// Starts recover_engagement for the engagement detached on the context's pool; reports nothing.
// `context` must outlive the task.
void spawn_lifecycle_recovery(const lib::CommandContext& context, std::string engagement_id);

// Registers the lifecycle commands and the rejected-photo cleanup commands.
void register_finalize_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::imaging::finalize
