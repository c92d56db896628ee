// Camera offset status and per-body counts of Manifest.
#include "cache/manifest/camera_offsets.h"

#include <fmt/format.h>

#include "cache/manifest/decode_internal.h"
#include "cache/manifest/manifest.h"
#include "cache/manifest/sqlite_internal.h"
#include "lib/logging.h"

namespace lumivar::cache::manifest {
namespace {

// Target string passed to log::info, so upsert lines can be filtered by this module's name.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest::camera_offsets";

// Shared by the three count queries: binds the engagement as ?1, then reads column 0 as the offset
// id and column 1 as its count. Offsets with no matching photos produce no row, so they are absent
// from the map rather than zero. Each query groups by camera_offset_id, so an id appears once. Any
// prepare, step or column error abandons the partly built map and returns that error.
std::expected<CameraOffsetCounts, ManifestError> read_counts(detail::Connection& connection, std::string_view sql,
                                                             std::string_view engagement_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  CameraOffsetCounts counts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const detail::RowReader r(*statement);
    auto id = r.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto count = r.int64(1);
    if (!count) return std::unexpected(std::move(count.error()));
    // COUNT never yields a negative number, so the cast to uint64_t keeps the value.
    counts.insert_or_assign(std::move(*id), static_cast<uint64_t>(*count));
  }
  return counts;
}

}  // namespace

std::string_view as_str(CameraOffsetStatus value) {
  // Everything other than NotUsed is written as "used"; camera_offset_status_from_str is its exact
  // inverse.
  return value == CameraOffsetStatus::NotUsed ? "not_used" : "used";
}

// Case-sensitive: "Used" or "NOT_USED" is rejected as an invalid stored value.
std::expected<CameraOffsetStatus, ManifestError> camera_offset_status_from_str(std::string_view text) {
  if (text == "used") return CameraOffsetStatus::Used;
  if (text == "not_used") return CameraOffsetStatus::NotUsed;
  return std::unexpected(ManifestError::invalid_stored_value("camera_offset_status", std::string(text)));
}

// The statement binds camera_offset_id to ?1 and engagement_id to ?2, the reverse of the argument
// order. Only the first row is read; the ON CONFLICT target in the upsert implies a unique
// constraint on that pair.
std::expected<CameraOffsetStatus, ManifestError> Manifest::get_camera_offset_status(
    std::string_view engagement_id, std::string_view camera_offset_id) {
  auto statement = connection_->prepare(
      "SELECT status FROM camera_offset_status WHERE camera_offset_id = ?1 AND engagement_id = ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, camera_offset_id);
  statement->bind_text(2, engagement_id);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No stored decision means the body counts as used. Example: a body never upserted for
  // engagement E reads back as Used.
  if (!*row) return CameraOffsetStatus::Used;
  return detail::read_enum<CameraOffsetStatus>(detail::RowReader(*statement), 0, camera_offset_status_from_str);
}

// Returns only rows stored explicitly, sorted by offset id. Bodies that are used by default have
// no row and are not listed. One unreadable status text fails the whole list.
std::expected<std::vector<std::pair<std::string, CameraOffsetStatus>>, ManifestError>
Manifest::list_camera_offset_statuses(std::string_view engagement_id) {
  auto statement = connection_->prepare(
      "SELECT camera_offset_id, status FROM camera_offset_status WHERE engagement_id = ?1 ORDER BY camera_offset_id");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  std::vector<std::pair<std::string, CameraOffsetStatus>> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const detail::RowReader r(*statement);
    auto id = r.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto status = detail::read_enum<CameraOffsetStatus>(r, 1, camera_offset_status_from_str);
    if (!status) return std::unexpected(std::move(status.error()));
    rows.emplace_back(std::move(*id), *status);
  }
  return rows;
}

// Inserts the (offset, engagement) row or overwrites its status and updated_at. The timestamp is
// taken once and bound to ?4. The log line is written only after a successful execute.
std::expected<void, ManifestError> Manifest::upsert_camera_offset_status(std::string_view engagement_id,
                                                                         std::string_view camera_offset_id,
                                                                         CameraOffsetStatus status) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "INSERT INTO camera_offset_status (camera_offset_id, engagement_id, status, updated_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(camera_offset_id, engagement_id) DO UPDATE SET "
      "status = excluded.status, updated_at = excluded.updated_at");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, camera_offset_id);
  statement->bind_text(2, engagement_id);
  statement->bind_text(3, as_str(status));
  statement->bind_text(4, now);
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  log::info(LOG_TARGET, fmt::format("manifest camera_offset_status upsert: engagement={} offset={} -> {}",
                                    engagement_id, camera_offset_id, as_str(status)));
  return {};
}

// Photos whose camera_offset_id is NULL are excluded. Example: three photos on A, one on B and two
// without an offset give {A: 3, B: 1}.
std::expected<CameraOffsetCounts, ManifestError> Manifest::count_photos_by_camera_offset(
    std::string_view engagement_id) {
  return read_counts(*connection_,
                     "SELECT camera_offset_id, COUNT(*) FROM photos WHERE engagement_id = ?1 AND camera_offset_id IS "
                     "NOT NULL GROUP BY camera_offset_id",
                     engagement_id);
}

// Counts distinct students per body and skips photos with no bucket student. Example: three photos
// of s1 and one of s2 on body A give {A: 2}.
std::expected<CameraOffsetCounts, ManifestError> Manifest::count_students_by_camera_offset(
    std::string_view engagement_id) {
  return read_counts(*connection_,
                     "SELECT camera_offset_id, COUNT(DISTINCT bucket_student_id) FROM photos WHERE engagement_id = ?1 "
                     "AND camera_offset_id IS NOT NULL AND bucket_student_id IS NOT NULL GROUP BY camera_offset_id",
                     engagement_id);
}

// Counts only photos whose bucket_confidence text is exactly 'unassigned'; a NULL confidence is
// not counted.
std::expected<CameraOffsetCounts, ManifestError> Manifest::count_unassigned_photos_by_camera_offset(
    std::string_view engagement_id) {
  return read_counts(*connection_,
                     "SELECT camera_offset_id, COUNT(*) FROM photos WHERE engagement_id = ?1 AND camera_offset_id IS "
                     "NOT NULL AND bucket_confidence = 'unassigned' GROUP BY camera_offset_id",
                     engagement_id);
}

// Returns the number of rows execute reports as removed. A body with no photos in the engagement
// yields 0, not an error.
std::expected<uint64_t, ManifestError> Manifest::delete_photos_by_camera_offset(std::string_view engagement_id,
                                                                                std::string_view camera_offset_id) {
  auto statement = connection_->prepare("DELETE FROM photos WHERE engagement_id = ?1 AND camera_offset_id = ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  statement->bind_text(2, camera_offset_id);
  auto deleted = statement->execute();
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return static_cast<uint64_t>(*deleted);
}

}  // namespace lumivar::cache::manifest
