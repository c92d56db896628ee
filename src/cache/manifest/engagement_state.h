// The engagement state row of a manifest: the lifecycle state (collecting, finalizing,
// finalized), the last cull outcome, the review stamp, the cloud gallery id, the last session
// window fetch and the counters and marker that bound automatic crash recovery.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/error.h"
#include "imaging/finalize/cull_outcome.h"

namespace lumivar::cache::manifest {

// Stored as text in engagement_state.state.
enum class EngagementStateKind : uint8_t { Collecting = 0, Finalizing = 1, Finalized = 2 };

// "collecting", "finalizing", "finalized": the stored, display and JSON text.
std::string_view as_str(EngagementStateKind value);

// Errors: InvalidStoredValue with column "engagement_state" for any other text.
std::expected<EngagementStateKind, ManifestError> engagement_state_kind_from_str(std::string_view text);

// Stored as "publishing" in engagement_state.publish_state while a gallery publish is in flight;
// the column is NULL otherwise.
enum class PublishState : uint8_t { Publishing = 0 };

std::string_view as_str(PublishState value);

// Errors: InvalidStoredValue with column "publish_state" for any text but "publishing".
std::expected<PublishState, ManifestError> publish_state_from_str(std::string_view text);

// One engagement_state row as read. Value type; intentionally copyable.
struct EngagementStateRow {
  std::string engagement_id;
  EngagementStateKind state = EngagementStateKind::Collecting;
  std::optional<std::string> finalized_at;
  std::optional<std::string> last_mobile_session_fetch_at;
  std::optional<imaging::finalize::CullOutcome> cull_outcome;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> cull_reviewed_at;
  std::optional<std::string> gallery_id;
  int64_t recovery_attempts = 0;
  std::optional<PublishState> publish_state;
  int64_t publish_recovery_attempts = 0;

  friend bool operator==(const EngagementStateRow&, const EngagementStateRow&) = default;
};

}  // namespace lumivar::cache::manifest
