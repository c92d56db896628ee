// Runtime resources: total and available memory and the number of model sessions each session
// pool may hold. Each session is budgeted at 120 MiB of a share of the available memory
// (LUMIVAR_MEMORY_BUDGET_FRACTION, default 0.3), never more sessions than the data-parallel pool
// has workers, unless LUMIVAR_SESSION_POOL_SIZE forces a count.
//
// Thread-safe: every call reads the machine and the environment anew.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/culling/ml/tier_detection.h"

namespace lumivar::imaging::culling::ml {

// Intentionally copyable value.
struct RuntimeResources {
  uint64_t session_pool_size = 1;  // at least 1
  uint64_t total_gb = 0;           // total bytes >> 30
  uint64_t available_gb = 0;       // available bytes >> 30
  uint64_t available_bytes = 0;
  float budget_fraction = 0.3f;  // in (0, 1]
};

// The resources of this machine and of the data-parallel pool.
RuntimeResources detect_runtime_resources();

// The same from given facts and a worker count (0 counts as 1); reads the two variables.
RuntimeResources compute_runtime_resources(const MachineFacts& facts, size_t worker_count);

}  // namespace lumivar::imaging::culling::ml
