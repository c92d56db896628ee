// Engagement state operations of Manifest.
#include "cache/manifest/engagement_state.h"

#include <fmt/format.h>

#include "cache/manifest/decode_internal.h"
#include "cache/manifest/manifest.h"
#include "cache/manifest/sqlite_internal.h"
#include "lib/logging.h"

namespace lumivar::cache::manifest {
namespace {

// Target string for this module's log lines.
constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest::engagement_state";

using imaging::finalize::CullOutcome;
using imaging::finalize::LifecycleError;

// Column indexes of the row read.
enum Column : int {
  ENGAGEMENT_ID = 0,
  STATE,
  FINALIZED_AT,
  LAST_FETCH_AT,
  CULL_OUTCOME,
  CREATED_AT,
  UPDATED_AT,
  CULL_REVIEWED_AT,
  GALLERY_ID,
  RECOVERY_ATTEMPTS,
  PUBLISH_STATE,
  PUBLISH_RECOVERY_ATTEMPTS,
};

// On failure, stores the error and returns false so an && chain stops there; the field is left
// untouched. On success, moves the value into the field.
template <class T>
bool take(std::expected<T, ManifestError>&& value, T& field, std::optional<ManifestError>& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

// A NULL cull_outcome leaves row.cull_outcome at its default. Text that CullOutcome::deserialize
// rejects becomes a conversion failure on that column, carrying the parser's message.
std::expected<EngagementStateRow, ManifestError> decode_engagement_state(const detail::Statement& statement) {
  const detail::RowReader r(statement);
  EngagementStateRow row;
  // cull_outcome converts first, then the other columns in column order.
  if (statement.storage_class(CULL_OUTCOME) != detail::StorageClass::Null) {
    auto text = r.text(CULL_OUTCOME);
    if (!text) return std::unexpected(std::move(text.error()));
    auto outcome = CullOutcome::deserialize(*text);
    if (!outcome) {
      return std::unexpected(r.conversion_failure(
          CULL_OUTCOME, fmt::format("engagement_state.cull_outcome is not valid JSON: {}", outcome.error())));
    }
    row.cull_outcome = std::move(*outcome);
  }
  std::optional<ManifestError> error;
  // The chain short-circuits at the first failed take, and that take has already set error. This
  // is why the dereference below is sound whenever ok is false.
  const bool ok =
      take(r.text(ENGAGEMENT_ID), row.engagement_id, error) &&
      take(detail::read_enum<EngagementStateKind>(r, STATE, engagement_state_kind_from_str), row.state, error) &&
      take(r.optional_text(FINALIZED_AT), row.finalized_at, error) &&
      take(r.optional_text(LAST_FETCH_AT), row.last_mobile_session_fetch_at, error) &&
      take(r.text(CREATED_AT), row.created_at, error) && take(r.text(UPDATED_AT), row.updated_at, error) &&
      take(r.optional_text(CULL_REVIEWED_AT), row.cull_reviewed_at, error) &&
      take(r.optional_text(GALLERY_ID), row.gallery_id, error) &&
      take(r.int64(RECOVERY_ATTEMPTS), row.recovery_attempts, error);
  if (!ok) return std::unexpected(std::move(*error));
  // A NULL publish_state leaves the field at its default; any stored text other than "publishing"
  // is an error.
  if (statement.storage_class(PUBLISH_STATE) != detail::StorageClass::Null) {
    auto publish = detail::read_enum<PublishState>(r, PUBLISH_STATE, publish_state_from_str);
    if (!publish) return std::unexpected(std::move(publish.error()));
    row.publish_state = *publish;
  }
  // Read last; this column must hold a non-NULL integer.
  if (!take(r.int64(PUBLISH_RECOVERY_ATTEMPTS), row.publish_recovery_attempts, error)) {
    return std::unexpected(std::move(*error));
  }
  return row;
}

}  // namespace

// The switch covers all three kinds. The trailing return is reached only for a value outside the
// enumerators, which is then written as "collecting".
std::string_view as_str(EngagementStateKind value) {
  switch (value) {
    case EngagementStateKind::Collecting:
      return "collecting";
    case EngagementStateKind::Finalizing:
      return "finalizing";
    case EngagementStateKind::Finalized:
      return "finalized";
  }
  return "collecting";
}

std::expected<EngagementStateKind, ManifestError> engagement_state_kind_from_str(std::string_view text) {
  // Parses by comparing against as_str, so the two directions cannot drift apart. Matching is
  // exact and case-sensitive.
  for (auto kind : {EngagementStateKind::Collecting, EngagementStateKind::Finalizing, EngagementStateKind::Finalized}) {
    if (as_str(kind) == text) return kind;
  }
  return std::unexpected(ManifestError::invalid_stored_value("engagement_state", std::string(text)));
}

// The argument is ignored: every PublishState is written as "publishing".
std::string_view as_str(PublishState /*value*/) { return "publishing"; }

std::expected<PublishState, ManifestError> publish_state_from_str(std::string_view text) {
  if (text == "publishing") return PublishState::Publishing;
  return std::unexpected(ManifestError::invalid_stored_value("publish_state", std::string(text)));
}

namespace {

// Runs an UPDATE of one engagement_state row whose parameters are bound; EngagementStateMissing
// when it changed nothing.
std::expected<void, ManifestError> execute_for_engagement(detail::Statement& statement,
                                                          std::string_view engagement_id) {
  // A change count of zero means no engagement_state row matched, which is reported as
  // EngagementStateMissing rather than as success.
  auto changed = statement.execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(ManifestError::engagement_state_missing(std::string(engagement_id)));
  return {};
}

// "UPDATE ... SET <assignments>, updated_at = ?1 WHERE engagement_id = ?2" for counters.
std::expected<void, ManifestError> update_counter(detail::Connection& connection, std::string_view sql,
                                                  std::string_view engagement_id) {
  // The SQL must use ?1 for the timestamp and ?2 for the engagement id, because that is how they
  // are bound here.
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, time_fmt::now_utc_timestamp());
  statement->bind_text(2, engagement_id);
  return execute_for_engagement(*statement, engagement_id);
}

// Reads column 0 of the first row as an integer. No row yields EngagementStateMissing.
std::expected<int64_t, ManifestError> read_counter(detail::Connection& connection, std::string_view sql,
                                                   std::string_view engagement_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(ManifestError::engagement_state_missing(std::string(engagement_id)));
  return detail::RowReader(*statement).int64(0);
}

}  // namespace

// A missing row is an empty optional, not an error. Prepare, step and decode errors are returned
// as they are.
std::expected<std::optional<EngagementStateRow>, ManifestError> Manifest::get_engagement_state(
    std::string_view engagement_id) {
  auto statement = connection_->prepare(
      "SELECT engagement_id, state, finalized_at, last_mobile_session_fetch_at, cull_outcome, created_at, "
      "updated_at, cull_reviewed_at, gallery_id, recovery_attempts, publish_state, publish_recovery_attempts "
      "FROM engagement_state WHERE engagement_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<EngagementStateRow>();
  auto decoded = decode_engagement_state(*statement);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<EngagementStateRow>(std::move(*decoded));
}

// ON CONFLICT DO NOTHING leaves an existing row, with its state and counters, untouched, so
// repeated calls are harmless. The log line is written even when no row was inserted.
std::expected<void, ManifestError> Manifest::ensure_engagement_state(std::string_view engagement_id) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "INSERT INTO engagement_state (engagement_id, created_at, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(engagement_id) DO NOTHING");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, engagement_id);
  statement->bind_text(2, now);
  statement->bind_text(3, now);
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  log::info(LOG_TARGET, fmt::format("manifest engagement_state insert: engagement={}", engagement_id));
  return {};
}

// COALESCE keeps the stored finalized_at when finalized_at is empty, so this method can never
// clear it. Example: setting Collecting with no instant after a finalize keeps the old timestamp.
std::expected<void, ManifestError> Manifest::set_engagement_state(std::string_view engagement_id,
                                                                  EngagementStateKind state,
                                                                  std::optional<time_fmt::Instant> finalized_at) {
  const std::string now = time_fmt::now_utc_timestamp();
  auto statement = connection_->prepare(
      "UPDATE engagement_state SET state = ?1, finalized_at = COALESCE(?2, finalized_at), updated_at = ?3 "
      "WHERE engagement_id = ?4");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, as_str(state));
  statement->bind_optional_text(2, finalized_at ? std::optional<std::string>(time_fmt::format_utc_timestamp(*finalized_at))
                                       : std::optional<std::string>());
  statement->bind_text(3, now);
  statement->bind_text(4, engagement_id);
  // A missing row returns EngagementStateMissing before the log line is written.
  if (auto done = execute_for_engagement(*statement, engagement_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest engagement_state update: engagement={} -> {}", engagement_id,
                                     as_str(state)));
  return {};
}

// Overwrites cull_reviewed_at with the formatted instant; the engagement row must already exist.
std::expected<void, ManifestError> Manifest::set_cull_reviewed_at(std::string_view engagement_id,
                                                                  time_fmt::Instant reviewed_at) {
  const std::string now = time_fmt::now_utc_timestamp();
  const std::string reviewed = time_fmt::format_utc_timestamp(reviewed_at);
  auto statement = connection_->prepare(
      "UPDATE engagement_state SET cull_reviewed_at = ?1, updated_at = ?2 WHERE engagement_id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, reviewed);
  statement->bind_text(2, now);
  statement->bind_text(3, engagement_id);
  if (auto done = execute_for_engagement(*statement, engagement_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest engagement_state cull_reviewed_at set: engagement={} -> {}",
                                     engagement_id, reviewed));
  return {};
}

std::expected<void, ManifestError> Manifest::set_cull_outcome(std::string_view engagement_id,
                                                              const CullOutcome& outcome) {
  const std::string now = time_fmt::now_utc_timestamp();
  // Writing the outcome cannot fail for its shapes (invalid UTF-8 is replaced), so no
  // Serialization error arises here.
  const std::string text = outcome.serialize();
  auto statement =
      connection_->prepare("UPDATE engagement_state SET cull_outcome = ?1, updated_at = ?2 WHERE engagement_id = ?3");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, text);
  statement->bind_text(2, now);
  statement->bind_text(3, engagement_id);
  if (auto done = execute_for_engagement(*statement, engagement_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest engagement_state terminal cull_outcome set: engagement={} -> {}",
                                     engagement_id, text));
  return {};
}

// Clears the outcome and recovery counter but keeps cull_reviewed_at, unlike
// clear_cull_for_new_run.
std::expected<void, ManifestError> Manifest::reset_cull_outcome_for_retry(std::string_view engagement_id) {
  auto done = update_counter(*connection_,
                             "UPDATE engagement_state SET cull_outcome = NULL, recovery_attempts = 0, updated_at = ?1 "
                             "WHERE engagement_id = ?2",
                             engagement_id);
  if (!done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest engagement_state retry-cull reset (cleared outcome, reset recovery "
                                     "attempts): engagement={}",
                                     engagement_id));
  return {};
}

// Zeroes only the cull recovery counter, leaving the publish counter as it is.
std::expected<void, ManifestError> Manifest::reset_recovery_attempts(std::string_view engagement_id) {
  return update_counter(*connection_,
                        "UPDATE engagement_state SET recovery_attempts = 0, updated_at = ?1 WHERE engagement_id = ?2",
                        engagement_id);
}

// Also clears cull_reviewed_at, so the next run starts unreviewed.
std::expected<void, ManifestError> Manifest::clear_cull_for_new_run(std::string_view engagement_id) {
  auto done = update_counter(*connection_,
                             "UPDATE engagement_state SET cull_outcome = NULL, cull_reviewed_at = NULL, "
                             "recovery_attempts = 0, updated_at = ?1 WHERE engagement_id = ?2",
                             engagement_id);
  if (!done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest engagement_state new cull run (cleared outcome and review, reset "
                                     "recovery attempts): engagement={}",
                                     engagement_id));
  return {};
}

// Increments the counter, then reads it back with a separate statement and returns the stored
// value. Example: a stored 2 becomes 3, and 3 is returned. A missing row fails at the update,
// before the read.
std::expected<int64_t, ManifestError> Manifest::increment_recovery_attempts(std::string_view engagement_id) {
  auto done = update_counter(*connection_,
                             "UPDATE engagement_state SET recovery_attempts = recovery_attempts + 1, updated_at = ?1 "
                             "WHERE engagement_id = ?2",
                             engagement_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return read_counter(*connection_, "SELECT recovery_attempts FROM engagement_state WHERE engagement_id = ?1",
                      engagement_id);
}

// When a state is given, only publish_state changes and publish_recovery_attempts keeps its value.
// When none is given, the state becomes NULL and the counter is zeroed in the same statement.
std::expected<void, ManifestError> Manifest::set_publish_state(std::string_view engagement_id,
                                                               std::optional<PublishState> state) {
  const std::string now = time_fmt::now_utc_timestamp();
  std::expected<detail::Statement, ManifestError> statement;
  if (state) {
    statement =
        connection_->prepare("UPDATE engagement_state SET publish_state = ?1, updated_at = ?2 WHERE engagement_id = ?3");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, as_str(*state));
    statement->bind_text(2, now);
    statement->bind_text(3, engagement_id);
  } else {
    statement = connection_->prepare(
        "UPDATE engagement_state SET publish_state = NULL, publish_recovery_attempts = 0, updated_at = ?1 "
        "WHERE engagement_id = ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind_text(1, now);
    statement->bind_text(2, engagement_id);
  }
  if (auto done = execute_for_engagement(*statement, engagement_id); !done) return done;
  log::debug(LOG_TARGET, fmt::format("manifest publish_state update: engagement={} -> {}", engagement_id,
                                     state ? "Some(Publishing)" : "None"));
  return {};
}

// Zeroes publish_recovery_attempts without touching publish_state.
std::expected<void, ManifestError> Manifest::reset_publish_recovery_attempts(std::string_view engagement_id) {
  return update_counter(
      *connection_,
      "UPDATE engagement_state SET publish_recovery_attempts = 0, updated_at = ?1 WHERE engagement_id = ?2",
      engagement_id);
}

// Same update-then-read pattern as increment_recovery_attempts, applied to the publish counter.
std::expected<int64_t, ManifestError> Manifest::increment_publish_recovery_attempts(std::string_view engagement_id) {
  auto done = update_counter(*connection_,
                             "UPDATE engagement_state SET publish_recovery_attempts = publish_recovery_attempts + 1, "
                             "updated_at = ?1 WHERE engagement_id = ?2",
                             engagement_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return read_counter(*connection_,
                      "SELECT publish_recovery_attempts FROM engagement_state WHERE engagement_id = ?1",
                      engagement_id);
}

// There is no ORDER BY, so the row order is whatever SQLite returns. Each pair holds an engagement
// id and its publish_recovery_attempts.
std::expected<std::vector<std::pair<std::string, int64_t>>, ManifestError> Manifest::list_publishing_engagements() {
  auto statement = connection_->prepare(
      "SELECT engagement_id, publish_recovery_attempts FROM engagement_state WHERE publish_state = 'publishing'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::pair<std::string, int64_t>> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const detail::RowReader r(*statement);
    auto id = r.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto count = r.int64(1);
    if (!count) return std::unexpected(std::move(count.error()));
    rows.emplace_back(std::move(*id), *count);
  }
  return rows;
}

// Runs inside one write transaction, so the state check and both updates act on the same snapshot.
// Every early return skips the commit. A Finalized engagement is refused. Otherwise, per-photo
// cull results are cleared and the engagement goes back to collecting. Returns the number of photo
// rows the update reported.
std::expected<uint64_t, ManifestError> Manifest::reset_cull_state_for_engagement(std::string_view engagement_id) {
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string now = time_fmt::now_utc_timestamp();
  std::string state_text;
  {
    auto select = connection_->prepare("SELECT state FROM engagement_state WHERE engagement_id = ?1");
    if (!select) return std::unexpected(std::move(select.error()));
    select->bind_text(1, engagement_id);
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(ManifestError::engagement_state_missing(std::string(engagement_id)));
    auto text = detail::RowReader(*select).text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    state_text = std::move(*text);
  }
  // The text is parsed after the select's scope closes. An unknown stored state fails here with
  // InvalidStoredValue.
  auto state = engagement_state_kind_from_str(state_text);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == EngagementStateKind::Finalized) {
    // Only Finalized is refused; Collecting and Finalizing may both be reset.
    return std::unexpected(ManifestError::reset_state_forbidden(std::string(engagement_id), state_text));
  }
  uint64_t photos = 0;
  {
    // Puts every photo of the engagement back to an undecided state: the decision returns to
    // 'pending', manually_decided to 0, and the cull and edit outputs become NULL. Example: an
    // engagement with 40 photos returns 40.
    auto update = connection_->prepare(
        "UPDATE photos SET cull_score = NULL, cull_decision = 'pending', xmp_rating = NULL, "
        "face_signals_json = NULL, burst_index = NULL, manually_decided = 0, export_filename = NULL, "
        "editor_rejected = NULL, edited_thumbnail_path = NULL, edited_preview_path = NULL, updated_at = ?1 "
        "WHERE engagement_id = ?2");
    if (!update) return std::unexpected(std::move(update.error()));
    update->bind_text(1, now);
    update->bind_text(2, engagement_id);
    auto changed = update->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    photos = static_cast<uint64_t>(*changed);
  }
  {
    // Returns the engagement row to collecting and clears its outcome, review time and recovery
    // counter.
    auto update = connection_->prepare(
        "UPDATE engagement_state SET state = 'collecting', cull_outcome = NULL, cull_reviewed_at = NULL, "
        "recovery_attempts = 0, updated_at = ?1 WHERE engagement_id = ?2");
    if (!update) return std::unexpected(std::move(update.error()));
    update->bind_text(1, now);
    update->bind_text(2, engagement_id);
    if (auto done = execute_for_engagement(*update, engagement_id); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  log::info(LOG_TARGET,
            fmt::format("manifest: reset cull state for engagement={} (photos={})", engagement_id, photos));
  return photos;
}

// Any manifest failure collapses to LifecycleError::ManifestError. A missing row is inserted and
// reported as Collecting without being read back.
std::expected<EngagementStateKind, LifecycleError> Manifest::engagement_state_kind_or_init(
    std::string_view engagement_id) {
  auto row = get_engagement_state(engagement_id);
  if (!row) return std::unexpected(LifecycleError::ManifestError);
  if (*row) return (*row)->state;
  if (!ensure_engagement_state(engagement_id)) return std::unexpected(LifecycleError::ManifestError);
  return EngagementStateKind::Collecting;
}

// Allows only the Finalizing to Finalized transition. A missing row gives UnknownEngagement, and
// any other current state gives InvalidTransition. finalized_at is set to the current instant.
std::expected<void, LifecycleError> Manifest::commit_finalizing(std::string_view engagement_id) {
  // Read and write under one write lock, so that a reset committed meanwhile is seen.
  auto transaction = detail::Transaction::begin_write(*connection_);
  if (!transaction) return std::unexpected(LifecycleError::ManifestError);
  auto row = get_engagement_state(engagement_id);
  if (!row) return std::unexpected(LifecycleError::ManifestError);
  if (!*row) return std::unexpected(LifecycleError::UnknownEngagement);
  if ((*row)->state != EngagementStateKind::Finalizing) return std::unexpected(LifecycleError::InvalidTransition);
  auto updated = set_engagement_state(engagement_id, EngagementStateKind::Finalized, time_fmt::now());
  if (!updated) {
    const auto kind = updated.error().kind;
    // An update that finds no row maps to UnknownEngagement; every other update error maps to
    // ManifestError.
    if (kind == ManifestErrorKind::EngagementStateMissing || kind == ManifestErrorKind::PhotoNotFound) {
      return std::unexpected(LifecycleError::UnknownEngagement);
    }
    return std::unexpected(LifecycleError::ManifestError);
  }
  if (!transaction->commit()) return std::unexpected(LifecycleError::ManifestError);
  return {};
}

}  // namespace lumivar::cache::manifest
