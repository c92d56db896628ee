// The cached student session windows of an engagement (table mobile_sessions_cache): for each
// student, the time windows in which the platform's mobile app recorded a session, with the
// camera body and its clock offset. Texts are stored and returned byte for byte.
#pragma once

#include <optional>
#include <string>

namespace lumivar::cache::manifest {

// One cached window; primary key (engagement_id, student_id, window_start).
// Value type; intentionally copyable.
struct MobileSessionCacheRow {
  std::string engagement_id;
  std::string student_id;
  std::string window_start;
  std::string window_end;
  std::optional<std::string> camera_serial;
  double camera_offset_seconds = 0.0;
  std::optional<std::string> camera_offset_id;
  std::string fetched_at;

  friend bool operator==(const MobileSessionCacheRow&, const MobileSessionCacheRow&) = default;
};

}  // namespace lumivar::cache::manifest
