// Session window cache operations of Manifest.
#include "cache/manifest/mobile_sessions.h"

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "cache/manifest/sqlite_internal.h"
#include "lib/logging.h"

namespace lumivar::cache::manifest {
namespace {

// Target under which this file's debug messages are logged.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest::mobile_sessions";

// Reads the current result row of a statement whose columns come in the order of
// list_mobile_sessions' SELECT. Indexes 0 to 7 map to the struct fields in declaration order, so
// adding a column means changing the query, these indexes and the aggregate below together. The
// first column that fails to read ends decoding with that column's error.
std::expected<MobileSessionCacheRow, ManifestError> decode_window(const detail::Statement& statement) {
  const detail::RowReader r(statement);
  MobileSessionCacheRow row;
  auto engagement_id = r.text(0);
  if (!engagement_id) return std::unexpected(std::move(engagement_id.error()));
  auto student_id = r.text(1);
  if (!student_id) return std::unexpected(std::move(student_id.error()));
  auto window_start = r.text(2);
  if (!window_start) return std::unexpected(std::move(window_start.error()));
  auto window_end = r.text(3);
  if (!window_end) return std::unexpected(std::move(window_end.error()));
  // Columns 4 and 6 are read as optional text because the camera serial and offset id may be
  // absent; the offset in column 5 must read as a number.
  auto camera_serial = r.optional_text(4);
  if (!camera_serial) return std::unexpected(std::move(camera_serial.error()));
  auto offset = r.real(5);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto camera_offset_id = r.optional_text(6);
  if (!camera_offset_id) return std::unexpected(std::move(camera_offset_id.error()));
  auto fetched_at = r.text(7);
  if (!fetched_at) return std::unexpected(std::move(fetched_at.error()));
  // The initializer order must match the field order of MobileSessionCacheRow; swapping two
  // adjacent string fields would still compile.
  return MobileSessionCacheRow{std::move(*engagement_id), std::move(*student_id), std::move(*window_start),
                               std::move(*window_end),    std::move(*camera_serial), *offset,
                               std::move(*camera_offset_id), std::move(*fetched_at)};
}

}  // namespace

// Returns every cached window of one engagement, sorted by student and then by window start as
// stored text. An engagement with no rows gives an empty vector, not an error.
std::expected<std::vector<MobileSessionCacheRow>, ManifestError> Manifest::list_mobile_sessions(
    std::string_view engagement_id) {
  auto statement = connection_->prepare(
      "SELECT engagement_id, student_id, window_start, window_end, camera_serial, camera_offset_seconds, "
      "camera_offset_id, fetched_at FROM mobile_sessions_cache WHERE engagement_id = ?1 "
      "ORDER BY student_id, window_start");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  std::vector<MobileSessionCacheRow> rows;
  // step() yields an error, false when results are exhausted, or true with a row ready. Any
  // failing step or decode aborts the whole call and drops the rows already collected.
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto decoded = decode_window(*statement);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

// Inserts a window, or overwrites the other five columns of the row with the same engagement,
// student and window start. SQLite requires a unique index or primary key over exactly those three
// columns for this ON CONFLICT target. Key columns are never updated, so a changed window start
// creates a second row instead of moving the first.
std::expected<void, ManifestError> Manifest::upsert_mobile_session(const MobileSessionCacheRow& row) {
  auto statement = connection_->prepare(
      "INSERT INTO mobile_sessions_cache (engagement_id, student_id, window_start, window_end, camera_serial, "
      "camera_offset_seconds, camera_offset_id, fetched_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(engagement_id, student_id, window_start) DO UPDATE SET window_end = excluded.window_end, "
      "camera_serial = excluded.camera_serial, camera_offset_seconds = excluded.camera_offset_seconds, "
      "camera_offset_id = excluded.camera_offset_id, fetched_at = excluded.fetched_at");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, row.engagement_id);
  statement->bind_text(2, row.student_id);
  statement->bind_text(3, row.window_start);
  statement->bind_text(4, row.window_end);
  // On update, whatever these bind for an absent serial or offset id replaces the stored value;
  // nothing is merged.
  statement->bind_optional_text(5, row.camera_serial);
  statement->bind_double(6, row.camera_offset_seconds);
  statement->bind_optional_text(7, row.camera_offset_id);
  statement->bind_text(8, row.fetched_at);
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  // Logged only after execute succeeded.
  log::debug(LOG_TARGET, fmt::format("manifest mobile_session upsert: engagement={} student={} window_start={}",
                                     row.engagement_id, row.student_id, row.window_start));
  return {};
}

// Removes one window by its full key. A key that matches nothing still returns success, because
// the affected-row count from execute is not checked.
std::expected<void, ManifestError> Manifest::delete_mobile_session(std::string_view engagement_id,
                                                                   std::string_view student_id,
                                                                   std::string_view window_start) {
  auto statement = connection_->prepare(
      "DELETE FROM mobile_sessions_cache WHERE engagement_id = ?1 AND student_id = ?2 AND window_start = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  statement->bind_text(2, student_id);
  statement->bind_text(3, window_start);
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  log::debug(LOG_TARGET, fmt::format("manifest mobile_session delete: engagement={} student={} window_start={}",
                                     engagement_id, student_id, window_start));
  return {};
}

std::expected<void, ManifestError> Manifest::set_last_mobile_session_fetch_at(std::string_view engagement_id,
                                                                              time_fmt::Instant fetched_at) {
  // Both timestamps are formatted once, before the lambda, so a retry writes exactly the same
  // values as the first attempt.
  const std::string now = time_fmt::now_utc_timestamp();
  const std::string stamp = time_fmt::format_utc_timestamp(fetched_at);
  auto run_update = [&]() -> std::expected<int64_t, ManifestError> {
    auto statement = connection_->prepare(
        "UPDATE engagement_state SET last_mobile_session_fetch_at = ?1, updated_at = ?2 WHERE engagement_id = ?3");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, stamp);
    statement->bind_text(2, now);
    statement->bind_text(3, engagement_id);
    return statement->execute();
  };
  auto changed = run_update();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows means the engagement has no engagement_state row yet.
  // ensure_engagement_state creates it and the update runs once more. For example, the first
  // attempt changes 0 rows, ensure succeeds, and the second attempt changes 1; that second count
  // is not rechecked.
  if (*changed == 0) {
    // The ensure result already has this function's expected<void> type, so its error is returned
    // as is.
    if (auto ensured = ensure_engagement_state(engagement_id); !ensured) return ensured;
    auto again = run_update();
    if (!again) return std::unexpected(std::move(again.error()));
  }
  log::debug(LOG_TARGET, fmt::format("manifest last_mobile_session_fetch_at update: engagement={} ts={}",
                                     engagement_id, stamp));
  return {};
}

}  // namespace lumivar::cache::manifest
