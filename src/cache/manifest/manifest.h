// The manifest of an engagement: one SQLite database per engagement, kept at
// <app data>/sessions/<engagement id>/manifest.sqlite, holding its photos, its lifecycle state,
// its cached session windows and its camera-offset decisions.
//
// There is no pool and no long-lived handle: every command body, task and console tool opens its
// own Manifest on the thread it runs on, uses it and drops it. Manifest::open verifies a file once
// per process (integrity check, WAL journal, schema, migrations) and later opens take a fast
// path. A corrupt file is moved aside ("quarantined") unless another handle of this process or
// another process has it open. Every table operation is a method of Manifest.
//
// Log targets: "lumivar_photographer_lib::cache::manifest" and its "::schema", "::photos",
// "::engagement_state", "::buckets", "::camera_offsets" and "::mobile_sessions" children.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cache/manifest/buckets.h"
#include "cache/manifest/camera_offsets.h"
#include "cache/manifest/engagement_state.h"
#include "cache/manifest/error.h"
#include "cache/manifest/mobile_sessions.h"
#include "cache/manifest/open_registry.h"
#include "cache/manifest/photo_record.h"
#include "imaging/finalize/cull_outcome.h"
#include "imaging/finalize/error.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::cache::manifest {

namespace detail {
class Connection;
}

// Which photos delete_photo_transactional may delete: rejected by culling
// (cull_decision = 'rejected') or rejected in the external editor (editor_rejected = 1).
enum class RejectedBy : uint8_t { Culling = 0, Editor = 1 };

// The outcome of delete_photo_transactional. `error_text` is set for RolledBack only.
// Value type; copyable.
struct TransactionalDeleteOutcome {
  enum class Kind : uint8_t { Committed = 0, NoLongerMatches = 1, RolledBack = 2 };
  Kind kind = Kind::Committed;
  std::string error_text;
};

// The caller's file action of delete_photo_transactional: runs once; an error is its text.
using FileAction = std::function<std::expected<void, std::string>()>;

// An open connection to one engagement's manifest. Dropping it closes the connection and then
// releases the path's registration. Move-only.
// Not thread-safe: one thread at a time (the connection has no mutex of its own).
class Manifest {
 public:
  // Opens, and on the first open of `path` in this process fully verifies, the manifest at
  // `path`; a missing file is created and brought to the current schema.
  // Errors: Sqlite (open, busy timeout, a quick check that could not run, journal mode),
  // Corrupt (the file was corrupt and moved aside), CorruptInUse (corrupt but held open by
  // another handle or process; left in place), Io (the move aside failed), Migration (schema
  // batch or migration failed, or the file was written by a newer build; such a file is left
  // untouched).
  static std::expected<Manifest, ManifestError> open(const std::filesystem::path& path);

  // Opens the existing manifest at `path` for reading only, as found: nothing is created,
  // verified, migrated, quarantined or written, and every write operation fails. A file that is
  // not a usable manifest fails on its first query. Errors: Sqlite (file absent or unreadable).
  static std::expected<Manifest, ManifestError> open_read_only(const std::filesystem::path& path);

  // A new, empty database in memory with the current schema; no registry, check or quarantine.
  // Errors: Sqlite, Migration.
  static std::expected<Manifest, ManifestError> open_in_memory();

  ~Manifest();
  Manifest(Manifest&& other) noexcept;
  Manifest& operator=(Manifest&& other) noexcept;
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // ---- Photos: reads ----

  // The engagement's photos in ascending capture_time text order. Errors: Sqlite (also when a
  // row does not decode; one bad row fails the whole read).
  std::expected<std::vector<PhotoRow>, ManifestError> list_by_engagement(std::string_view engagement_id);
  // The photo with this id, whatever its engagement; none when absent. Errors: Sqlite.
  std::expected<std::optional<PhotoRow>, ManifestError> get_photo(std::string_view photo_id);
  // The engagement's photos whose export_filename equals `export_filename` ignoring ASCII case;
  // no defined order. Errors: Sqlite.
  std::expected<std::vector<PhotoRow>, ManifestError> find_by_export_filename(std::string_view engagement_id,
                                                                              std::string_view export_filename);

  // The path columns of every photo row, whatever its engagement, as stored; no defined order.
  // Reads only columns that every schema version has, so it serves manifests opened read-only
  // without migration. Errors: Sqlite.
  std::expected<std::vector<PhotoFilePaths>, ManifestError> list_photo_file_paths();

  // ---- Photos: insert and single-field updates ----

  // Plain insert; created_at = updated_at = now. Errors: Sqlite (a duplicate id is a constraint
  // violation, sqlite_code 19; the stored row is unchanged).
  std::expected<void, ManifestError> insert_photo(const NewPhoto& photo);
  // Each errors: PhotoNotFound when no row has the id; Sqlite.
  std::expected<void, ManifestError> set_photo_status(std::string_view photo_id, PhotoStatus status);
  std::expected<void, ManifestError> set_editor_rejected(std::string_view photo_id, bool rejected);
  std::expected<void, ManifestError> set_export_filename(std::string_view photo_id, std::string_view stem);
  // Stores the path's text with invalid UTF-8 replaced by U+FFFD.
  std::expected<void, ManifestError> set_edited_jpeg_path(std::string_view photo_id,
                                                          const std::filesystem::path& path);
  std::expected<void, ManifestError> set_edited_variant_paths(std::string_view photo_id,
                                                              std::string_view thumbnail_path,
                                                              std::string_view preview_path);
  std::expected<void, ManifestError> set_gallery_photo_id(std::string_view photo_id,
                                                          std::string_view cloud_photo_id);
  // Status "uploaded", uploaded_at and published_source_sha256 in one transaction.
  std::expected<void, ManifestError> set_photo_uploaded(std::string_view photo_id, time_fmt::Instant uploaded_at,
                                                        std::string_view published_source_sha256);
  // Rewrites capture time, serial and EXIF; an unknown id changes nothing and succeeds.
  // Errors: Sqlite.
  std::expected<void, ManifestError> update_photo_metadata(std::string_view photo_id, std::string_view capture_time,
                                                           const std::optional<std::string>& camera_serial,
                                                           std::string_view exif_json);
  // Clears the gallery id, source hash and upload stamp when the stored gallery id matches, and
  // steps an "uploaded" status back. True when a row changed. Errors: Sqlite.
  std::expected<bool, ManifestError> clear_gallery_photo_id(std::string_view photo_id,
                                                            std::string_view gallery_photo_id);
  // Errors: EngagementStateMissing when the engagement has no state row; Sqlite.
  std::expected<void, ManifestError> set_engagement_gallery_id(std::string_view engagement_id,
                                                               std::string_view cloud_gallery_id);

  // ---- Photos: verdicts ----

  // The culling run's verdict for one photo; manually_decided is neither read nor changed.
  // Errors: PhotoNotFound; Sqlite.
  std::expected<void, ManifestError> set_cull_verdict(std::string_view photo_id, std::optional<double> cull_score,
                                                      CullDecision decision, std::optional<int64_t> xmp_rating,
                                                      const std::optional<std::string>& face_signals_json);
  // A person's verdict (manually_decided = 1; rating 5 kept, -1 rejected, NULL otherwise).
  // Keeping a photo that has a student and a burst demotes the other keepers of that burst.
  // Errors: PhotoNotFound (nothing changed); Sqlite.
  std::expected<void, ManifestError> override_pick(std::string_view photo_id, CullDecision decision);
  // Keeper -> rejected, sibling -> kept, both manually decided, atomically.
  // Errors: PhotoNotFound with the keeper's, else the sibling's id (nothing changed); Sqlite.
  std::expected<void, ManifestError> promote_burst_sibling(std::string_view keeper_photo_id,
                                                           std::string_view sibling_photo_id);

  // ---- Photos: deletions ----

  // Deletes the listed photos of the engagement in one transaction; returns the rows deleted
  // (unknown ids add 0). Errors: Sqlite (nothing deleted).
  std::expected<uint64_t, ManifestError> delete_photos_by_ids(std::string_view engagement_id,
                                                              const std::vector<std::string>& photo_ids);
  // Deletes one rejected photo and runs `file_action` inside the same transaction; the deletion
  // is committed only when the action succeeds. Errors: Sqlite (row kept).
  std::expected<TransactionalDeleteOutcome, ManifestError> delete_photo_transactional(
      std::string_view engagement_id, std::string_view photo_id, RejectedBy rejected_by,
      const FileAction& file_action);

  // ---- Buckets ----

  // Moves one photo to a student (or none) by hand and invalidates its verdict (pending, score,
  // rating, burst, cluster and face signals cleared, manually_decided 0).
  // Errors: PhotoNotFound (rolled back); Sqlite.
  std::expected<void, ManifestError> manual_rebucket(std::string_view photo_id,
                                                     const std::optional<std::string>& student_id);
  // Ids of the engagement's photos that no bucketing pass has decided and no one assigned by
  // hand (bucket_confidence NULL) and that are not published, in capture-time order: the rows an
  // ingest inserted before it was killed ahead of its bucketing pass. Errors: Sqlite.
  std::expected<std::vector<std::string>, ManifestError> list_unbucketed_photo_ids(
      std::string_view engagement_id);
  // Errors: PhotoNotFound; Sqlite.
  std::expected<void, ManifestError> update_bucket_assignment(std::string_view photo_id,
                                                              const std::optional<std::string>& student_id,
                                                              BucketConfidence confidence);
  // No student, confidence manual_override, verdicts kept; all or nothing.
  // Errors: PhotoNotFound with the first unknown id; Sqlite.
  std::expected<void, ManifestError> unassign_photos(const std::vector<std::string>& photo_ids);
  // Results first, then burst indexes, in one transaction. Errors: PhotoNotFound for a result
  // whose photo is unknown (burst updates of unknown photos are skipped); Sqlite.
  std::expected<void, ManifestError> write_bucket_cull_results(const std::vector<BucketCullResult>& results,
                                                               const std::vector<BurstIndexUpdate>& bursts);
  // Applies the cloud's assignments to the engagement's photos with that gallery photo id;
  // returns the number of rows changed. Errors: Sqlite.
  std::expected<uint64_t, ManifestError> adopt_cloud_student_assignments(
      std::string_view engagement_id, const std::vector<CloudStudentAssignment>& assignments);

  // ---- Engagement state ----

  // The engagement's row, none when absent. Errors: Sqlite (also for an unknown state text or a
  // cull_outcome that does not parse).
  std::expected<std::optional<EngagementStateRow>, ManifestError> get_engagement_state(
      std::string_view engagement_id);
  // Creates the row in collecting when absent. Errors: Sqlite.
  std::expected<void, ManifestError> ensure_engagement_state(std::string_view engagement_id);
  // The setters below fail with EngagementStateMissing when the row is absent, else Sqlite.
  // `finalized_at` absent keeps the stored value.
  std::expected<void, ManifestError> set_engagement_state(std::string_view engagement_id,
                                                          EngagementStateKind state,
                                                          std::optional<time_fmt::Instant> finalized_at);
  std::expected<void, ManifestError> set_cull_reviewed_at(std::string_view engagement_id,
                                                          time_fmt::Instant reviewed_at);
  // Also Serialization should the JSON writer fail.
  std::expected<void, ManifestError> set_cull_outcome(std::string_view engagement_id,
                                                      const imaging::finalize::CullOutcome& outcome);
  std::expected<void, ManifestError> reset_cull_outcome_for_retry(std::string_view engagement_id);
  std::expected<void, ManifestError> reset_recovery_attempts(std::string_view engagement_id);
  // A new cull of the engagement starts: the last outcome and review stamp are cleared and the
  // recovery counter is set to 0, in one statement.
  std::expected<void, ManifestError> clear_cull_for_new_run(std::string_view engagement_id);
  std::expected<int64_t, ManifestError> increment_recovery_attempts(std::string_view engagement_id);
  // Publishing sets the marker; none clears it and zeroes the publish counter.
  std::expected<void, ManifestError> set_publish_state(std::string_view engagement_id,
                                                       std::optional<PublishState> state);
  std::expected<void, ManifestError> reset_publish_recovery_attempts(std::string_view engagement_id);
  std::expected<int64_t, ManifestError> increment_publish_recovery_attempts(std::string_view engagement_id);
  // (engagement id, publish_recovery_attempts) of every row marked publishing. Errors: Sqlite.
  std::expected<std::vector<std::pair<std::string, int64_t>>, ManifestError> list_publishing_engagements();
  // Clears every cull output of the engagement's photos and returns the engagement to
  // collecting, in one transaction; returns the photos changed. Errors: EngagementStateMissing,
  // InvalidStoredValue (unknown state text), ResetStateForbidden (finalized), Sqlite.
  std::expected<uint64_t, ManifestError> reset_cull_state_for_engagement(std::string_view engagement_id);
  // The state, creating the row (collecting) when absent. Errors: ManifestError (the lifecycle
  // kind) for any failure.
  std::expected<EngagementStateKind, imaging::finalize::LifecycleError> engagement_state_kind_or_init(
      std::string_view engagement_id);
  // finalizing -> finalized with finalized_at = now. Errors: UnknownEngagement (no row),
  // InvalidTransition (not finalizing; nothing written), ManifestError.
  std::expected<void, imaging::finalize::LifecycleError> commit_finalizing(std::string_view engagement_id);

  // ---- Camera offsets ----

  // Used when the body has no row. Errors: Sqlite (also for an unknown stored status).
  std::expected<CameraOffsetStatus, ManifestError> get_camera_offset_status(std::string_view engagement_id,
                                                                            std::string_view camera_offset_id);
  // Ascending camera offset id (byte order). Errors: Sqlite.
  std::expected<std::vector<std::pair<std::string, CameraOffsetStatus>>, ManifestError>
  list_camera_offset_statuses(std::string_view engagement_id);
  std::expected<void, ManifestError> upsert_camera_offset_status(std::string_view engagement_id,
                                                                 std::string_view camera_offset_id,
                                                                 CameraOffsetStatus status);
  std::expected<CameraOffsetCounts, ManifestError> count_photos_by_camera_offset(std::string_view engagement_id);
  std::expected<CameraOffsetCounts, ManifestError> count_students_by_camera_offset(std::string_view engagement_id);
  std::expected<CameraOffsetCounts, ManifestError> count_unassigned_photos_by_camera_offset(
      std::string_view engagement_id);
  // Deletes the photo rows only (no files, no status rows). Errors: Sqlite.
  std::expected<uint64_t, ManifestError> delete_photos_by_camera_offset(std::string_view engagement_id,
                                                                        std::string_view camera_offset_id);

  // ---- Session window cache ----

  // Ordered by student id, then window start. Errors: Sqlite.
  std::expected<std::vector<MobileSessionCacheRow>, ManifestError> list_mobile_sessions(
      std::string_view engagement_id);
  std::expected<void, ManifestError> upsert_mobile_session(const MobileSessionCacheRow& row);
  // Removes one cached window by its key; an absent key changes nothing. Errors: Sqlite.
  std::expected<void, ManifestError> delete_mobile_session(std::string_view engagement_id,
                                                           std::string_view student_id,
                                                           std::string_view window_start);
  // Stamps the fetch, creating the state row when absent. Errors: Sqlite.
  std::expected<void, ManifestError> set_last_mobile_session_fetch_at(std::string_view engagement_id,
                                                                      time_fmt::Instant fetched_at);

  // The underlying connection, for tests that need to write what the operations never write.
  detail::Connection& connection_for_testing() { return *connection_; }

 private:
  Manifest(std::unique_ptr<detail::Connection> connection, std::optional<OpenManifestGuard> guard);

  // Declared first so that it is destroyed last: the connection closes before the path's
  // registration is released.
  std::optional<OpenManifestGuard> guard_;
  std::unique_ptr<detail::Connection> connection_;
};

// ---- Location ----

// True iff `engagement_id` is 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_engagement_id(std::string_view engagement_id);

// root/sessions/<engagement id>; creates nothing. Errors: InvalidEngagementId.
std::expected<std::filesystem::path, ManifestError> session_dir(const std::filesystem::path& root,
                                                                std::string_view engagement_id);

// The engagement ids under `sessions_dir` that have a readable manifest.sqlite, in listing
// order; entries that fail any test, and a folder that cannot be listed, are skipped.
std::vector<std::string> list_session_engagement_ids(const std::filesystem::path& sessions_dir);

// How open_session_manifest treats a missing manifest file: hand back a caller's value
// (IfExists), create it (Create) or fail with SessionMissing (MustExist).
template <class T>
class SessionManifestMode {
 public:
  static SessionManifestMode if_exists(T value) { return SessionManifestMode(std::move(value)); }
  static SessionManifestMode create() { return SessionManifestMode(Kind::Create); }
  static SessionManifestMode must_exist() { return SessionManifestMode(Kind::MustExist); }

  enum class Kind : uint8_t { IfExists, Create, MustExist };
  Kind kind() const { return kind_; }
  T take_value() { return std::move(*value_); }

 private:
  explicit SessionManifestMode(T value) : kind_(Kind::IfExists), value_(std::move(value)) {}
  explicit SessionManifestMode(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<T> value_;
};

// The result of open_session_manifest: the opened manifest, or the IfExists value.
template <class T>
class SessionManifest {
 public:
  static SessionManifest opened(Manifest manifest) {
    return SessionManifest(std::variant<Manifest, T>(std::in_place_index<0>, std::move(manifest)));
  }
  static SessionManifest missing(T value) {
    return SessionManifest(std::variant<Manifest, T>(std::in_place_index<1>, std::move(value)));
  }
  bool is_opened() const { return value_.index() == 0; }
  Manifest& manifest() { return std::get<0>(value_); }
  T& missing_value() { return std::get<1>(value_); }

 private:
  explicit SessionManifest(std::variant<Manifest, T> value) : value_(std::move(value)) {}
  std::variant<Manifest, T> value_;
};

namespace detail {
enum class SessionOpenMode : uint8_t { IfExists, Create, MustExist };
// Opened manifest, or none when the file is absent in IfExists mode.
std::expected<std::optional<Manifest>, ManifestError> open_session_manifest_core(
    const std::filesystem::path& root, std::string_view engagement_id, SessionOpenMode mode);
}  // namespace detail

// Opens <root>/sessions/<id>/manifest.sqlite. The id is checked first in every mode.
// Errors: InvalidEngagementId, SessionMissing (MustExist, file absent), Io (Create, folder not
// creatable), and every error of Manifest::open.
template <class T>
std::expected<SessionManifest<T>, ManifestError> open_session_manifest(const std::filesystem::path& root,
                                                                       std::string_view engagement_id,
                                                                       SessionManifestMode<T> mode) {
  using Kind = typename SessionManifestMode<T>::Kind;
  const detail::SessionOpenMode core_mode = mode.kind() == Kind::IfExists ? detail::SessionOpenMode::IfExists
                                            : mode.kind() == Kind::Create ? detail::SessionOpenMode::Create
                                                                          : detail::SessionOpenMode::MustExist;
  auto opened = detail::open_session_manifest_core(root, engagement_id, core_mode);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return SessionManifest<T>::missing(mode.take_value());
  return SessionManifest<T>::opened(std::move(**opened));
}

// open_session_manifest in Create mode. Errors: as there.
std::expected<Manifest, ManifestError> create_session_manifest(const std::filesystem::path& root,
                                                               std::string_view engagement_id);

}  // namespace lumivar::cache::manifest
