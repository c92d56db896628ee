// Per-engagement decisions about calibrated camera bodies (table camera_offset_status). A body
// without a row for the engagement counts as used.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/manifest/error.h"

namespace lumivar::cache::manifest {

// Stored as text in camera_offset_status.status.
enum class CameraOffsetStatus : uint8_t { Used = 0, NotUsed = 1 };

// "used", "not_used".
std::string_view as_str(CameraOffsetStatus value);

// Errors: InvalidStoredValue with column "camera_offset_status" for any other text.
std::expected<CameraOffsetStatus, ManifestError> camera_offset_status_from_str(std::string_view text);

// Camera offset id -> count; only offsets with a count of at least one appear.
using CameraOffsetCounts = std::unordered_map<std::string, uint64_t>;

}  // namespace lumivar::cache::manifest
