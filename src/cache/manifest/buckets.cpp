// Bucket assignment operations of Manifest.
#include "cache/manifest/buckets.h"

#include <fmt/format.h>

#include "cache/manifest/decode_internal.h"
#include "cache/manifest/manifest.h"
#include "cache/manifest/sqlite_internal.h"
#include "lib/logging.h"

namespace lumivar::cache::manifest {
namespace {

// Target name attached to every debug log line written by the bucket operations.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest::buckets";

}  // namespace

// Assigns the photo to a student, or to none when student_id is empty, as a manual override. In
// the same write transaction it resets every cull field, so the photo needs culling again.
std::expected<void, ManifestError> Manifest::manual_rebucket(std::string_view photo_id,
                                                             const std::optional<std::string>& student_id) {
  // The timestamp is taken once before the transaction begins, so updated_at has a single value
  // per call.
  const std::string now = time_fmt::now_utc_timestamp();
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  {
    // The verdict goes back to pending, so the photo is no longer manually decided either: a later
    // cull must be free to judge it again.
    auto statement = connection_->prepare(
        "UPDATE photos SET bucket_student_id = ?1, bucket_confidence = ?2, cull_score = NULL, "
        "cull_decision = 'pending', xmp_rating = NULL, burst_index = NULL, cluster_id = NULL, "
        "face_signals_json = NULL, manually_decided = 0, updated_at = ?3 WHERE id = ?4");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_optional_text(1, student_id);
    statement->bind_text(2, as_str(BucketConfidence::ManualOverride));
    statement->bind_text(3, now);
    statement->bind_text(4, photo_id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Zero changed rows means no photo has that id; the error returns before commit is ever
    // called.
    if (*changed == 0) return std::unexpected(ManifestError::photo_not_found(std::string(photo_id)));
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  log::debug(LOG_TARGET, fmt::format("manifest manual rebucket: photo={} student={} (verdict invalidated → pending)",
                                     photo_id, detail::debug_optional(student_id)));
  return {};
}

// Returns the ids of an engagement's photos that have no bucket confidence at all and no gallery
// photo id, oldest capture first. It returns an empty list when there are none.
std::expected<std::vector<std::string>, ManifestError> Manifest::list_unbucketed_photo_ids(
    std::string_view engagement_id) {
  auto statement = connection_->prepare(
      "SELECT id FROM photos WHERE engagement_id = ?1 AND bucket_confidence IS NULL "
      "AND gallery_photo_id IS NULL ORDER BY capture_time ASC");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  std::vector<std::string> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // step yields false once the rows are exhausted, which ends the loop; a step error aborts with
    // no partial list.
    if (!*row) break;
    ids.emplace_back(statement->column_text(0));
  }
  return ids;
}

// Sets only the student and confidence in a single statement with no explicit transaction. Unlike
// manual_rebucket, it leaves the cull verdict and other cull fields untouched.
std::expected<void, ManifestError> Manifest::update_bucket_assignment(std::string_view photo_id,
                                                                      const std::optional<std::string>& student_id,
                                                                      BucketConfidence confidence) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "UPDATE photos SET bucket_student_id = ?1, bucket_confidence = ?2, updated_at = ?3 WHERE id = ?4");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_optional_text(1, student_id);
  statement->bind_text(2, as_str(confidence));
  statement->bind_text(3, now);
  statement->bind_text(4, photo_id);
  auto changed = statement->execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // As in manual_rebucket, a photo id that matches no row is reported as photo_not_found.
  if (*changed == 0) return std::unexpected(ManifestError::photo_not_found(std::string(photo_id)));
  log::debug(LOG_TARGET, fmt::format("manifest bucket update: photo={} confidence={} student={}", photo_id,
                                     as_str(confidence), detail::debug_optional(student_id)));
  return {};
}

// Clears the student for every listed photo, marking each as a manual override while keeping its
// cull verdict. All updates share one transaction, and the first unknown id stops the loop before
// commit.
std::expected<void, ManifestError> Manifest::unassign_photos(const std::vector<std::string>& photo_ids) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const std::string& id : photo_ids) {
    auto statement = connection_->prepare(
        "UPDATE photos SET bucket_student_id = NULL, bucket_confidence = ?1, updated_at = ?2 WHERE id = ?3");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, as_str(BucketConfidence::ManualOverride));
    statement->bind_text(2, now);
    statement->bind_text(3, id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(ManifestError::photo_not_found(id));
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  log::debug(LOG_TARGET, fmt::format("manifest unassign (verdict kept): count={}", photo_ids.size()));
  return {};
}

// Writes each photo's cull score, decision, rating and face signals, then any burst indexes, in
// one transaction that commits both together.
std::expected<void, ManifestError> Manifest::write_bucket_cull_results(const std::vector<BucketCullResult>& results,
                                                                       const std::vector<BurstIndexUpdate>& bursts) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  {
    auto statement = connection_->prepare(
        "UPDATE photos SET cull_score = ?1, cull_decision = ?2, xmp_rating = ?3, face_signals_json = ?4, "
        "updated_at = ?5 WHERE id = ?6");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (const BucketCullResult& result : results) {
      // The one prepared statement is reset before each photo and rebound with that photo's
      // values.
      statement->reset();
      statement->bind_optional_double(1, result.cull_score);
      statement->bind_text(2, as_str(result.cull_decision));
      statement->bind_optional_int64(3, result.xmp_rating);
      statement->bind_optional_text(4, result.face_signals_json);
      statement->bind_text(5, now);
      statement->bind_text(6, result.photo_id);
      auto changed = statement->execute();
      if (!changed) return std::unexpected(std::move(changed.error()));
      // An unknown photo id in the cull results aborts before commit. Burst updates below treat a
      // missing photo differently.
      if (*changed == 0) return std::unexpected(ManifestError::photo_not_found(result.photo_id));
    }
  }
  if (!bursts.empty()) {
    auto statement = connection_->prepare("UPDATE photos SET burst_index = ?1, updated_at = ?2 WHERE id = ?3");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (const BurstIndexUpdate& burst : bursts) {
      statement->reset();
      statement->bind_optional_int64(1, burst.burst_index);
      statement->bind_text(2, now);
      statement->bind_text(3, burst.photo_id);
      // A burst update for a photo that is gone is skipped on purpose.
      if (auto changed = statement->execute(); !changed) return std::unexpected(std::move(changed.error()));
    }
  }
  return transaction->commit();
}

// Applies gallery-side student assignments to every local photo of the engagement that shares the
// gallery photo id. It returns how many rows actually changed.
std::expected<uint64_t, ManifestError> Manifest::adopt_cloud_student_assignments(
    std::string_view engagement_id, const std::vector<CloudStudentAssignment>& assignments) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  uint64_t changed_total = 0;
  for (const CloudStudentAssignment& assignment : assignments) {
    auto statement = connection_->prepare(
        "UPDATE photos SET bucket_student_id = ?1, bucket_confidence = ?2, burst_index = NULL, updated_at = ?3 "
        "WHERE engagement_id = ?4 AND gallery_photo_id = ?5 AND bucket_student_id IS NOT ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_optional_text(1, assignment.student_id);
    // A student id gives High confidence. An empty one writes NULL with Unassigned confidence, as
    // when clearing a row that had a student.
    statement->bind_text(2, as_str(assignment.student_id ? BucketConfidence::High : BucketConfidence::Unassigned));
    statement->bind_text(3, now);
    statement->bind_text(4, engagement_id);
    statement->bind_text(5, assignment.gallery_photo_id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    // For example, two assignments matching 3 and 0 changeable rows return 3; the total is
    // returned only after commit succeeds.
    changed_total += static_cast<uint64_t>(*changed);
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  log::debug(LOG_TARGET, fmt::format("manifest cloud student adoption: engagement={} entries={} changed={}",
                                     engagement_id, assignments.size(), changed_total));
  return changed_total;
}

}  // namespace lumivar::cache::manifest
