// Photo reads, insert, single-field updates, verdicts and deletions of Manifest.
#include <utility>

#include <fmt/format.h>

#include "cache/manifest/decode_internal.h"
#include "cache/manifest/manifest.h"
#include "cache/manifest/sqlite_internal.h"
#include "json/strict_json.h"
#include "lib/logging.h"
#include "number_text/number_text.h"

namespace lumivar::cache::manifest {
namespace {

// The target string passed to every log call in this file.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest::photos";

// XMP ratings of manual verdicts: kept 5, rejected -1, others none.
constexpr int64_t XMP_RATING_KEPT = 5;
constexpr int64_t XMP_RATING_REJECTED = -1;

// Steps the statement until it has no more rows and decodes each with decode_photo_row; the first
// step or decode error ends the read and drops the rows gathered so far. The statement must come
// from detail::photo_select so its columns are the ones decode_photo_row expects.
std::expected<std::vector<PhotoRow>, ManifestError> read_photos(detail::Statement& statement) {
  std::vector<PhotoRow> rows;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    // An empty optional from step means there are no more rows; zero matches give an empty vector.
    if (!*row) break;
    auto decoded = detail::decode_photo_row(statement);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

// Runs a single-photo UPDATE whose parameters are already bound; PhotoNotFound when no row
// changed.
std::expected<void, ManifestError> execute_for_photo(detail::Statement& statement, std::string_view photo_id) {
  auto changed = statement.execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Every caller's statement filters on the id alone, so no changed row is taken to mean the photo
  // does not exist.
  if (*changed == 0) return std::unexpected(ManifestError::photo_not_found(std::string(photo_id)));
  return {};
}

// Formats an optional score for a log line as Some(x) or None, using the shortest text that
// number_text gives for the double.
std::string debug_optional_number(std::optional<double> value) {
  return value ? fmt::format("Some({})", number_text::shortest(*value)) : "None";
}

std::string debug_optional_number(std::optional<int64_t> value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace

// ---- Reads ----

std::expected<std::vector<PhotoRow>, ManifestError> Manifest::list_by_engagement(std::string_view engagement_id) {
  // Photos of the engagement in ascending capture_time order; an unknown engagement gives an empty
  // vector, not an error.
  auto statement =
      connection_->prepare(detail::photo_select("WHERE engagement_id = ?1 ORDER BY capture_time ASC"));
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  return read_photos(*statement);
}

std::expected<std::optional<PhotoRow>, ManifestError> Manifest::get_photo(std::string_view photo_id) {
  auto statement = connection_->prepare(detail::photo_select("WHERE id = ?1"));
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, photo_id);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is not an error: the caller gets an empty optional. Only the first matching row is
  // decoded.
  if (!*row) return std::optional<PhotoRow>();
  auto decoded = detail::decode_photo_row(*statement);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<PhotoRow>(std::move(*decoded));
}

std::expected<std::vector<PhotoRow>, ManifestError> Manifest::find_by_export_filename(
    std::string_view engagement_id, std::string_view export_filename) {
  // COLLATE NOCASE applies to the export_filename comparison only, so "IMG_1.jpg" matches a stored
  // "img_1.JPG" while engagement_id must match exactly; several rows may match, hence a vector.
  auto statement = connection_->prepare(
      detail::photo_select("WHERE engagement_id = ?1 AND export_filename = ?2 COLLATE NOCASE"));
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  statement->bind_text(2, export_filename);
  return read_photos(*statement);
}

std::expected<std::vector<PhotoFilePaths>, ManifestError> Manifest::list_photo_file_paths() {
  // Uses its own eight-column SELECT instead of photo_select and decode_photo_row; the column
  // indexes below follow this SELECT's order.
  auto statement = connection_->prepare(
      "SELECT id, engagement_id, staging_path, thumbnail_path, preview_path, edited_jpeg_path, "
      "edited_thumbnail_path, edited_preview_path FROM photos");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<PhotoFilePaths> paths;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const detail::RowReader reader(*statement);
    PhotoFilePaths photo;
    // Columns 0 to 4 are read as required text; an error from reader.text for any of them ends the
    // whole listing.
    for (auto [column, field] :
         {std::pair{0, &photo.id}, std::pair{1, &photo.engagement_id},
          std::pair{2, &photo.staging_path}, std::pair{3, &photo.thumbnail_path},
          std::pair{4, &photo.preview_path}}) {
      auto text = reader.text(column);
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    // Columns 5 to 7 go through optional_text, so a NULL there becomes an empty optional.
    for (auto [column, field] :
         {std::pair{5, &photo.edited_jpeg_path}, std::pair{6, &photo.edited_thumbnail_path},
          std::pair{7, &photo.edited_preview_path}}) {
      auto text = reader.optional_text(column);
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    paths.push_back(std::move(photo));
  }
  return paths;
}

// ---- Insert and single-field updates ----

std::expected<void, ManifestError> Manifest::insert_photo(const NewPhoto& photo) {
  // One timestamp is taken once and bound to both created_at and updated_at, so a new row has the
  // two equal.
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "INSERT INTO photos (id, engagement_id, staging_path, thumbnail_path, preview_path, capture_time, "
      "camera_serial, exif_json, camera_offset_id, ingest_mode, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, photo.id);
  statement->bind_text(2, photo.engagement_id);
  statement->bind_text(3, photo.staging_path);
  statement->bind_text(4, photo.thumbnail_path);
  statement->bind_text(5, photo.preview_path);
  statement->bind_text(6, photo.capture_time);
  statement->bind_optional_text(7, photo.camera_serial);
  statement->bind_text(8, photo.exif_json);
  statement->bind_optional_text(9, photo.camera_offset_id);
  // The mode is stored as its text; columns not named in the INSERT get their defaults or NULL.
  statement->bind_text(10, as_str(photo.ingest_mode));
  statement->bind_text(11, now);
  statement->bind_text(12, now);
  // Any execute failure returns before the info log, so only inserted photos are logged.
  auto done = statement->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  log::info(LOG_TARGET, fmt::format("manifest insert: engagement={} photo={}", photo.engagement_id, photo.id));
  return {};
}

// The single-field setters share one pattern: prepare, bind the value, the timestamp and the id,
// run through execute_for_photo so an unknown id gives PhotoNotFound, then log at debug level.
std::expected<void, ManifestError> Manifest::set_photo_status(std::string_view photo_id, PhotoStatus status) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare("UPDATE photos SET status = ?1, updated_at = ?2 WHERE id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, as_str(status));
  statement->bind_text(2, now);
  statement->bind_text(3, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest status update: photo={} -> {}", photo_id, as_str(status)));
  return {};
}

std::expected<void, ManifestError> Manifest::set_editor_rejected(std::string_view photo_id, bool rejected) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare("UPDATE photos SET editor_rejected = ?1, updated_at = ?2 WHERE id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Stored as integer 1 or 0; delete_photo_transactional's editor condition tests editor_rejected
  // = 1.
  statement->bind_int64(1, rejected ? 1 : 0);
  statement->bind_text(2, now);
  statement->bind_text(3, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest editor-rejected update: photo={} rejected={}", photo_id, rejected));
  return {};
}

std::expected<void, ManifestError> Manifest::set_export_filename(std::string_view photo_id, std::string_view stem) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare("UPDATE photos SET export_filename = ?1, updated_at = ?2 WHERE id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, stem);
  statement->bind_text(2, now);
  statement->bind_text(3, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest export-filename update: photo={} stem={}", photo_id, stem));
  return {};
}

std::expected<void, ManifestError> Manifest::set_edited_jpeg_path(std::string_view photo_id,
                                                                  const std::filesystem::path& path) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare("UPDATE photos SET edited_jpeg_path = ?1, updated_at = ?2 WHERE id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The native path is passed through to_valid_utf8, so bytes that are not valid UTF-8 are
  // replaced and the stored text may not name the same file.
  statement->bind_text(1, json::to_valid_utf8(path.native()));
  statement->bind_text(2, now);
  statement->bind_text(3, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest edited-jpeg update: photo={} path={}", photo_id, path.string()));
  return {};
}

std::expected<void, ManifestError> Manifest::set_edited_variant_paths(std::string_view photo_id,
                                                                      std::string_view thumbnail_path,
                                                                      std::string_view preview_path) {
  // Both variant paths and updated_at change in one statement, so a row never holds one new
  // variant path and one old one.
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "UPDATE photos SET edited_thumbnail_path = ?1, edited_preview_path = ?2, updated_at = ?3 WHERE id = ?4");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, thumbnail_path);
  statement->bind_text(2, preview_path);
  statement->bind_text(3, now);
  statement->bind_text(4, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest edited-variant-paths update: photo={} thumbnail={} preview={}",
                                     photo_id, thumbnail_path, preview_path));
  return {};
}

std::expected<void, ManifestError> Manifest::set_gallery_photo_id(std::string_view photo_id,
                                                                  std::string_view cloud_photo_id) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare("UPDATE photos SET gallery_photo_id = ?1, updated_at = ?2 WHERE id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, cloud_photo_id);
  statement->bind_text(2, now);
  statement->bind_text(3, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET,
             fmt::format("manifest gallery-photo-id update: photo={} cloud_photo_id={}", photo_id, cloud_photo_id));
  return {};
}

std::expected<void, ManifestError> Manifest::set_photo_uploaded(std::string_view photo_id,
                                                                time_fmt::Instant uploaded_at,
                                                                std::string_view published_source_sha256) {
  const std::string now = time_fmt::now_utc_timestamp();
  // uploaded_at records the caller's instant, while updated_at records the current time.
  const std::string uploaded_text = time_fmt::format_utc_timestamp(uploaded_at);
  // Status, upload time and source hash change in one statement inside a write transaction; any
  // error return before the commit leaves it uncommitted.
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  {
    auto statement = connection_->prepare(
        "UPDATE photos SET status = ?1, uploaded_at = ?2, updated_at = ?3, published_source_sha256 = ?4 "
        "WHERE id = ?5");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, as_str(PhotoStatus::Uploaded));
    statement->bind_text(2, uploaded_text);
    statement->bind_text(3, now);
    statement->bind_text(4, published_source_sha256);
    statement->bind_text(5, photo_id);
    if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  }
  // The commit error is returned as it is; the log line is written only after a successful commit.
  if (auto committed = transaction->commit(); !committed) return committed;
  log::debug(LOG_TARGET, fmt::format("manifest set-photo-uploaded: photo={} at={}", photo_id, uploaded_text));
  return {};
}

std::expected<void, ManifestError> Manifest::update_photo_metadata(std::string_view photo_id,
                                                                   std::string_view capture_time,
                                                                   const std::optional<std::string>& camera_serial,
                                                                   std::string_view exif_json) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "UPDATE photos\nSET capture_time = ?1,\ncamera_serial = ?2,\nexif_json = ?3,\nupdated_at = ?4\nWHERE id = ?5");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, capture_time);
  statement->bind_optional_text(2, camera_serial);
  statement->bind_text(3, exif_json);
  statement->bind_text(4, now);
  statement->bind_text(5, photo_id);
  // Unlike the other setters this does not use execute_for_photo: an unknown id changes no rows,
  // still returns success, and nothing is logged.
  auto done = statement->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<bool, ManifestError> Manifest::clear_gallery_photo_id(std::string_view photo_id,
                                                                    std::string_view gallery_photo_id) {
  const std::string now = time_fmt::now_utc_timestamp();
  // Clears the publish fields only while the stored gallery_photo_id equals the one given, and
  // moves an uploaded photo back to the status its other columns imply: edited when an edited JPEG
  // path is set, else exported_for_editor when an export filename is set, else ingested. E.g. an
  // uploaded photo with export_filename set and no edited_jpeg_path goes back to
  // exported_for_editor; a photo not marked uploaded keeps its status.
  auto statement = connection_->prepare(
      "UPDATE photos SET gallery_photo_id = NULL, published_source_sha256 = NULL, uploaded_at = NULL, "
      "updated_at = ?1, status = CASE WHEN status = ?2 THEN CASE WHEN edited_jpeg_path IS NOT NULL THEN ?3 "
      "WHEN export_filename IS NOT NULL THEN ?4 ELSE ?5 END ELSE status END "
      "WHERE id = ?6 AND gallery_photo_id = ?7");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, now);
  statement->bind_text(2, as_str(PhotoStatus::Uploaded));
  statement->bind_text(3, as_str(PhotoStatus::Edited));
  statement->bind_text(4, as_str(PhotoStatus::ExportedForEditor));
  statement->bind_text(5, as_str(PhotoStatus::Ingested));
  statement->bind_text(6, photo_id);
  statement->bind_text(7, gallery_photo_id);
  auto changed = statement->execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // False covers both an unknown photo and a gallery id that no longer matches; neither is an
  // error.
  if (*changed == 0) return false;
  log::debug(LOG_TARGET, fmt::format("manifest gallery-photo-id cleared: photo={}", photo_id));
  return true;
}

std::expected<void, ManifestError> Manifest::set_engagement_gallery_id(std::string_view engagement_id,
                                                                       std::string_view cloud_gallery_id) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement =
      connection_->prepare("UPDATE engagement_state SET gallery_id = ?1, updated_at = ?2 WHERE engagement_id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, cloud_gallery_id);
  statement->bind_text(2, now);
  statement->bind_text(3, engagement_id);
  auto changed = statement->execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Updates engagement_state, not photos; no row for the engagement gives EngagementStateMissing.
  if (*changed == 0) return std::unexpected(ManifestError::engagement_state_missing(std::string(engagement_id)));
  log::debug(LOG_TARGET, fmt::format("manifest engagement gallery-id update: engagement={} cloud_gallery_id={}",
                                     engagement_id, cloud_gallery_id));
  return {};
}

// ---- Verdicts ----

std::expected<void, ManifestError> Manifest::set_cull_verdict(std::string_view photo_id,
                                                              std::optional<double> cull_score,
                                                              CullDecision decision, std::optional<int64_t> xmp_rating,
                                                              const std::optional<std::string>& face_signals_json) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "UPDATE photos\nSET cull_score = ?1, cull_decision = ?2, xmp_rating = ?3, face_signals_json = ?4, "
      "updated_at = ?5\nWHERE id = ?6");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The score, decision, rating and face signals are all overwritten together; an empty optional
  // writes NULL and clears the earlier value. manually_decided is left as stored.
  statement->bind_optional_double(1, cull_score);
  statement->bind_text(2, as_str(decision));
  statement->bind_optional_int64(3, xmp_rating);
  statement->bind_optional_text(4, face_signals_json);
  statement->bind_text(5, now);
  statement->bind_text(6, photo_id);
  if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest cull verdict: photo={} decision={} score={} xmp={}", photo_id,
                                     as_str(decision), debug_optional_number(cull_score),
                                     debug_optional_number(xmp_rating)));
  return {};
}

std::expected<void, ManifestError> Manifest::override_pick(std::string_view photo_id, CullDecision decision) {
  const std::string now = time_fmt::now_utc_timestamp();
  // A verdict other than kept touches only this photo: rejected gets rating -1, pending and
  // undecided get a NULL rating, and all are marked manually decided.
  if (decision != CullDecision::Kept) {
    auto statement = connection_->prepare(
        "UPDATE photos\nSET cull_decision = ?1, xmp_rating = ?2, manually_decided = 1, updated_at = ?3\n"
        "WHERE id = ?4");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, as_str(decision));
    statement->bind_optional_int64(2, decision == CullDecision::Rejected ? std::optional<int64_t>(XMP_RATING_REJECTED)
                                                                : std::optional<int64_t>());
    statement->bind_text(3, now);
    statement->bind_text(4, photo_id);
    if (auto done = execute_for_photo(*statement, photo_id); !done) return done;
    log::debug(LOG_TARGET,
               fmt::format("manifest override_pick: photo={} -> {} (manually decided)", photo_id, as_str(decision)));
    return {};
  }

  // Keeping is exclusive within one student's burst: the read, the demotion of siblings and the
  // keep run in one write transaction and are committed together.
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  std::optional<std::string> student_id;
  std::optional<int64_t> burst_index;
  {
    auto select = connection_->prepare("SELECT bucket_student_id, burst_index FROM photos WHERE id = ?1");
    if (!select) return std::unexpected(std::move(select.error()));
    select->bind_text(1, photo_id);
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Checked before any update, so an unknown id returns with nothing changed.
    if (!*row) return std::unexpected(ManifestError::photo_not_found(std::string(photo_id)));
    const detail::RowReader reader(*select);
    auto student = reader.optional_text(0);
    if (!student) return std::unexpected(std::move(student.error()));
    auto burst = reader.optional_int64(1);
    if (!burst) return std::unexpected(std::move(burst.error()));
    student_id = std::move(*student);
    burst_index = *burst;
  }
  int64_t demoted = 0;
  // Siblings are sought only when both the student and the burst index are set; otherwise only
  // this photo changes. E.g. photos A, B and C share student s and burst 3, with B kept: keeping A
  // demotes B to rejected with rating -1, leaves C alone unless it was kept, and gives demoted =
  // 1.
  if (student_id && burst_index) {
    auto demote = connection_->prepare(
        "UPDATE photos\nSET cull_decision = 'rejected', xmp_rating = -1, manually_decided = 1, updated_at = ?1\n"
        "WHERE bucket_student_id = ?2\nAND burst_index = ?3\nAND id != ?4\nAND cull_decision = 'kept'");
    if (!demote) return std::unexpected(std::move(demote.error()));
    demote->bind_text(1, now);
    demote->bind_text(2, *student_id);
    demote->bind_int64(3, *burst_index);
    demote->bind_text(4, photo_id);
    auto changed = demote->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The demotion count is used only in the log line.
    demoted = *changed;
  }
  {
    // The SQL spells the kept text and rating 5 literally instead of binding them, so a change to
    // either must be made here, in the demotion above and in promote_burst_sibling.
    auto keep = connection_->prepare(
        "UPDATE photos\nSET cull_decision = 'kept', xmp_rating = 5, manually_decided = 1, updated_at = ?1\n"
        "WHERE id = ?2");
    if (!keep) return std::unexpected(std::move(keep.error()));
    keep->bind_text(1, now);
    keep->bind_text(2, photo_id);
    if (auto done = execute_for_photo(*keep, photo_id); !done) return done;
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  log::debug(LOG_TARGET, fmt::format("manifest override_pick: photo={} -> kept (demoted {} sibling keeper(s))",
                                     photo_id, demoted));
  return {};
}

// Swaps a burst's pick: the keeper becomes rejected with rating -1 and the sibling kept with
// rating 5, both marked manual. The two ids are not compared by student or burst here. Each must
// exist, else PhotoNotFound returns before the commit.
std::expected<void, ManifestError> Manifest::promote_burst_sibling(std::string_view keeper_photo_id,
                                                                   std::string_view sibling_photo_id) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  {
    auto reject = connection_->prepare(
        "UPDATE photos\nSET cull_decision = 'rejected', xmp_rating = -1, manually_decided = 1, updated_at = ?1\n"
        "WHERE id = ?2");
    if (!reject) return std::unexpected(std::move(reject.error()));
    reject->bind_text(1, now);
    reject->bind_text(2, keeper_photo_id);
    if (auto done = execute_for_photo(*reject, keeper_photo_id); !done) return done;
  }
  {
    auto keep = connection_->prepare(
        "UPDATE photos\nSET cull_decision = 'kept', xmp_rating = 5, manually_decided = 1, updated_at = ?1\n"
        "WHERE id = ?2");
    if (!keep) return std::unexpected(std::move(keep.error()));
    keep->bind_text(1, now);
    keep->bind_text(2, sibling_photo_id);
    if (auto done = execute_for_photo(*keep, sibling_photo_id); !done) return done;
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  log::debug(LOG_TARGET, fmt::format("manifest promote_burst_sibling: keeper={} -> rejected, sibling={} -> kept",
                                     keeper_photo_id, sibling_photo_id));
  return {};
}

// ---- Deletions ----

std::expected<uint64_t, ManifestError> Manifest::delete_photos_by_ids(std::string_view engagement_id,
                                                                      const std::vector<std::string>& photo_ids) {
  // An empty list returns 0 without opening a transaction.
  if (photo_ids.empty()) return 0;
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  uint64_t deleted = 0;
  {
    // Prepared once and reset for each id; the engagement condition means an id from another
    // engagement deletes nothing.
    auto statement = connection_->prepare("DELETE FROM photos WHERE engagement_id = ?1 AND id = ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (const std::string& id : photo_ids) {
      statement->reset();
      statement->bind_text(1, engagement_id);
      statement->bind_text(2, id);
      auto changed = statement->execute();
      if (!changed) return std::unexpected(std::move(changed.error()));
      // A repeated id counts once, since its second delete finds no row; e.g. ids {a, a, x} where
      // only a exists give deleted = 1.
      deleted += static_cast<uint64_t>(*changed);
    }
  }
  // Any error before this point returns with the transaction uncommitted, so none of this call's
  // deletions are committed.
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  log::info(LOG_TARGET, fmt::format("manifest delete_photos_by_ids: engagement={} requested={} deleted={}",
                                    engagement_id, photo_ids.size(), deleted));
  return deleted;
}

std::expected<TransactionalDeleteOutcome, ManifestError> Manifest::delete_photo_transactional(
    std::string_view engagement_id, std::string_view photo_id, RejectedBy rejected_by, const FileAction& file_action) {
  // The condition is one of two fixed texts; nothing of the caller's input goes into the SQL.
  const std::string_view condition =
      rejected_by == RejectedBy::Editor ? "editor_rejected = 1" : "cull_decision = 'rejected'";
  // E.g. RejectedBy::Editor gives "DELETE FROM photos WHERE engagement_id = ?1 AND id = ?2 AND
  // editor_rejected = 1"; any other value uses the cull condition.
  const std::string sql = fmt::format("DELETE FROM photos WHERE engagement_id = ?1 AND id = ?2 AND {}", condition);
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  int64_t deleted = 0;
  {
    auto statement = connection_->prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, engagement_id);
    statement->bind_text(2, photo_id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    deleted = *changed;
  }
  // No deleted row means the photo is gone or no longer carries the chosen reject mark; the
  // transaction is rolled back and file_action is never called.
  if (deleted == 0) {
    transaction->rollback();
    return TransactionalDeleteOutcome{TransactionalDeleteOutcome::Kind::NoLongerMatches, {}};
  }
  // The file action runs while the row delete is still uncommitted, so its failure can undo the
  // delete; an empty file_action counts as success.
  auto acted = file_action ? file_action() : std::expected<void, std::string>();
  if (!acted) {
    transaction->rollback();
    log::warn(LOG_TARGET, fmt::format("manifest delete_photo_transactional: engagement={} photo={} trash failed, "
                                      "rolled back: {}",
                                      engagement_id, photo_id, acted.error()));
    // The action's error text goes back inside the outcome, not as a ManifestError.
    return TransactionalDeleteOutcome{TransactionalDeleteOutcome::Kind::RolledBack, std::move(acted.error())};
  }
  // A commit failure here comes after file_action has already run, and is returned as a
  // ManifestError.
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  log::debug(LOG_TARGET, fmt::format("manifest delete_photo_transactional: engagement={} photo={} committed",
                                     engagement_id, photo_id));
  return TransactionalDeleteOutcome{TransactionalDeleteOutcome::Kind::Committed, {}};
}

}  // namespace lumivar::cache::manifest
