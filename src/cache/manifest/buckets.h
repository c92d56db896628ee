// Argument records of the bucket operations: one photo's cull result, one photo's burst index,
// and one student assignment held by the cloud gallery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cache/manifest/photo_record.h"

namespace lumivar::cache::manifest {

// One photo's cull result as the culling pipeline writes it. Value type; copyable.
struct BucketCullResult {
  std::string photo_id;
  std::optional<double> cull_score;
  CullDecision cull_decision = CullDecision::Pending;
  std::optional<int64_t> xmp_rating;
  std::optional<std::string> face_signals_json;  // written unchanged
};

// One photo's burst number among its student's photos. Value type; copyable.
struct BurstIndexUpdate {
  std::string photo_id;
  std::optional<int64_t> burst_index;
};

// A student assignment held by the cloud gallery: the photo's gallery photo id and the student
// (absent when the cloud has none for the photo). Value type; copyable.
struct CloudStudentAssignment {
  std::string gallery_photo_id;
  std::optional<std::string> student_id;
};

}  // namespace lumivar::cache::manifest
