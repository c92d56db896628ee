// The culling commands of the front end: `get_cull_progress`, which derives how far the culling
// of an engagement has come from the verdicts stored in its manifest (it never talks to a running
// cull), and the two review commands `override_pick` and `promote_burst_sibling`, which set
// verdicts by hand and are refused while a cull of the engagement is running.
//
// Thread-safe: each call opens its own manifest on a blocking-pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "imaging/error.h"
#include "json/strict_json.h"

namespace lumivar::cache::manifest {
class Manifest;
}
namespace lumivar::lib {
class CommandRegistry;
}

namespace lumivar::imaging::culling {

// The culling state of an engagement as the manifest holds it. Counted are the photos of the
// student buckets (bucket confidence high or manual_override; "unknown" for those without a
// student), manually decided ones included. Intentionally copyable value.
struct CullProgress {
  std::string status;              // "not_started", "running" or "finished"
  uint64_t completed_buckets = 0;  // buckets without a pending photo
  uint64_t total_buckets = 0;
  uint64_t kept = 0;
  uint64_t rejected = 0;
  uint64_t review = 0;  // undecided photos

  bool operator==(const CullProgress&) const = default;

  // {"status","completedBuckets","totalBuckets","kept","rejected","review"}, in this order.
  json::OrderedJson to_json() const;
};

// Errors: Manifest when the photos cannot be listed.
std::expected<CullProgress, ImagingError> build_cull_progress(cache::manifest::Manifest& manifest,
                                                              std::string_view engagement_id);

// Registers get_cull_progress, override_pick and promote_burst_sibling.
void register_culling_commands(lib::CommandRegistry& registry);

}  // namespace lumivar::imaging::culling
