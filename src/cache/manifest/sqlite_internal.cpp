/*
 * Wraps the SQLite C API as move-only owners for the manifest code. Connection owns a sqlite3
 * handle and prepares Statements, which borrow its raw pointer, so every Statement must be
 * destroyed before its Connection. Transaction holds a pointer to a Connection and drives BEGIN
 * IMMEDIATE, COMMIT and ROLLBACK on it; it rolls back on destruction unless commit ran. RowReader
 * reads the current row of a stepped Statement, checking each column's storage class strictly
 * instead of converting. Failures become ManifestError::sqlite values with the library's message
 * and the primary result code. A bind failure is held back and reported by the next step.
 */
#include "cache/manifest/sqlite_internal.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "json/strict_json.h"

namespace lumivar::cache::manifest::detail {
namespace {

// The library's message for the connection's last failure, else the code's generic text.
ManifestError error_of(sqlite3* db, int rc) {
  // Extended result codes are on, so the low byte gives the primary code; for example
  // SQLITE_BUSY_SNAPSHOT (517) becomes SQLITE_BUSY (5).
  const int primary = rc & 0xff;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // Falls back to the code's generic text when the handle is null or has no message.
  if (message == nullptr || *message == '\0') message = sqlite3_errstr(rc);
  return ManifestError::sqlite(message != nullptr ? message : "unknown error", primary);
}

bool is_valid_utf8(std::string_view text) { return json::to_valid_utf8(text) == text; }

// Opens with `flags` plus URI names and no connection mutex; extended result codes on.
std::expected<sqlite3*, ManifestError> open_with_flags(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  // With NOMUTEX the library does not serialize calls on this handle, so a Connection must not be
  // used by two threads at once. URI flag: file: names with query parameters are accepted.
  const int rc = sqlite3_open_v2(filename.c_str(), &db,
                                 flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    ManifestError error = error_of(db, rc);
    // sqlite3_open_v2 can hand back a handle even on failure; it is closed here so it is not
    // leaked (closing null does nothing).
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // Turned on so error_of and last_error see extended codes.
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

std::string_view storage_class_name(StorageClass storage_class) {
  switch (storage_class) {
    case StorageClass::Integer:
      return "Integer";
    case StorageClass::Real:
      return "Real";
    case StorageClass::Text:
      return "Text";
    case StorageClass::Blob:
      return "Blob";
    case StorageClass::Null:
      return "Null";
  }
  // Reached only for values outside the enum's named cases.
  return "Null";
}

// ---- Connection ----

std::expected<Connection, ManifestError> Connection::open(const std::string& filename) {
  auto db = open_with_flags(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

std::expected<Connection, ManifestError> Connection::open_read_only(const std::string& filename) {
  auto db = open_with_flags(filename, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

Connection::~Connection() { close(); }

// The moved-from object is left with a null handle, so its destructor and close do nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Releases the current handle before taking over the other one.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // Every statement of the store is finalized by its owner before the connection goes; close_v2
    // still defers the close safely should one remain.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::expected<void, ManifestError> Connection::set_busy_timeout_ms(int timeout_ms) {
  // Makes a locked database retry for up to timeout_ms before failing with SQLITE_BUSY; BEGIN
  // IMMEDIATE in migrate_steps depends on this when another connection holds the lock.
  const int rc = sqlite3_busy_timeout(db_, timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::expected<void, ManifestError> Connection::exec(const std::string& sql) {
  if (db_ == nullptr) return std::unexpected(ManifestError::sqlite("connection is closed"));
  char* message = nullptr;
  // Runs every statement in sql in order and stops at the first failure. This is what lets one
  // migration entry hold several statements.
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite and must be freed with sqlite3_free. Without one, the
    // generic text for rc is used.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(ManifestError::sqlite(std::move(text), rc & 0xff));
  }
  return {};
}

std::expected<Statement, ManifestError> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(ManifestError::sqlite("connection is closed"));
  sqlite3_stmt* stmt = nullptr;
  // Passing the length means the view need not be NUL-terminated. Only the first statement is
  // compiled; any text after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_finalize on a null statement does nothing.
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection; 0 once closed.
int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// Autocommit is off only while an explicit transaction is open.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

ManifestError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

// Keeps only the first failure, so the earliest bad bind is the one reported; later binds still
// run.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
}

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: the library copies the bytes, so the caller's buffer may go away.
  note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  if (value) {
    bind_text(index, std::string_view(*value));
  } else {
    bind_null(index);
  }
}

void Statement::bind_int64(int index, int64_t value) { note_bind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bind_optional_int64(int index, std::optional<int64_t> value) {
  if (value) {
    bind_int64(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_double(int index, double value) { note_bind(sqlite3_bind_double(stmt_, index, value)); }

void Statement::bind_optional_double(int index, std::optional<double> value) {
  if (value) {
    bind_double(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_null(int index) { note_bind(sqlite3_bind_null(stmt_, index)); }

std::expected<bool, ManifestError> Statement::step() {
  // Fails without stepping while a bind error is held. Because only reset clears it, every later
  // step fails too.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

std::expected<int64_t, ManifestError> Statement::execute() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // The connection-wide change count of the last statement, which here is this one.
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  // reset rewinds the statement, clear_bindings sets every parameter to NULL, and the held bind
  // error is dropped so the Statement can be reused.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

StorageClass Statement::storage_class(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return StorageClass::Integer;
    case SQLITE_FLOAT:
      return StorageClass::Real;
    case SQLITE_TEXT:
      return StorageClass::Text;
    case SQLITE_BLOB:
      return StorageClass::Blob;
    default:
      return StorageClass::Null;
  }
}

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  // Text is fetched before the byte count so the count describes the converted text. The view
  // stays valid only until the next step, reset or finalize. NULL yields an empty view, so callers
  // check storage_class first.
  const auto* bytes = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
}

// ---- Transaction ----

std::expected<Transaction, ManifestError> Transaction::begin_write(Connection& connection) {
  // IMMEDIATE takes the write lock at once (waiting up to the busy timeout) instead of at the
  // first write.
  auto begun = connection.exec("BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(std::move(begun.error()));
  // Stores a raw pointer, so the Connection must outlive the Transaction.
  return Transaction(&connection);
}

Transaction::~Transaction() { rollback(); }

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

std::expected<void, ManifestError> Transaction::commit() {
  // The pointer is cleared first, so a second commit and the destructor do nothing even when
  // COMMIT fails.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(ManifestError::sqlite("transaction already finished"));
  auto committed = connection->exec("COMMIT");
  if (!committed) {
    // A failed COMMIT, for example on SQLITE_BUSY, can leave the transaction open; rolling back
    // keeps the connection out of it.
    if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
    return std::unexpected(std::move(committed.error()));
  }
  return {};
}

void Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  // Checked because SQLite may already have rolled back on its own after some errors, and a second
  // ROLLBACK would fail.
  if (connection != nullptr && connection->in_transaction()) (void)connection->exec("ROLLBACK");
}

// ---- RowReader ----

ManifestError RowReader::invalid_type(int column) const {
  return ManifestError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                           storage_class_name(statement_.storage_class(column)), column,
                                           statement_.column_name(column)));
}

ManifestError RowReader::conversion_failure(int column, std::string_view cause) const {
  return ManifestError::sqlite(fmt::format("Conversion error from type {} at index: {}, {}",
                                           storage_class_name(statement_.storage_class(column)), column,
                                           cause));
}

std::expected<std::string, ManifestError> RowReader::text(int column) const {
  // Strict: an Integer or Blob stored in the column is an error, not converted.
  if (statement_.storage_class(column) != StorageClass::Text) return std::unexpected(invalid_type(column));
  std::string_view value = statement_.column_text(column);
  // Valid only when json::to_valid_utf8 returns the bytes unchanged.
  if (!is_valid_utf8(value)) return std::unexpected(conversion_failure(column, "invalid utf-8 sequence"));
  return std::string(value);
}

std::expected<std::optional<std::string>, ManifestError> RowReader::optional_text(int column) const {
  // Only NULL maps to an empty optional; any other non-Text value still fails through text.
  if (statement_.storage_class(column) == StorageClass::Null) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

std::expected<int64_t, ManifestError> RowReader::int64(int column) const {
  if (statement_.storage_class(column) != StorageClass::Integer) return std::unexpected(invalid_type(column));
  return statement_.column_int64(column);
}

std::expected<std::optional<int64_t>, ManifestError> RowReader::optional_int64(int column) const {
  if (statement_.storage_class(column) == StorageClass::Null) return std::optional<int64_t>();
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<int64_t>(*value);
}

// Accepts Integer as well, widening it; for example 3 reads as 3.0. Integers above 2^53 lose
// precision.
std::expected<double, ManifestError> RowReader::real(int column) const {
  switch (statement_.storage_class(column)) {
    case StorageClass::Real:
      return statement_.column_double(column);
    case StorageClass::Integer:
      return static_cast<double>(statement_.column_int64(column));
    default:
      return std::unexpected(invalid_type(column));
  }
}

std::expected<std::optional<double>, ManifestError> RowReader::optional_real(int column) const {
  if (statement_.storage_class(column) == StorageClass::Null) return std::optional<double>();
  auto value = real(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<double>(*value);
}

std::expected<bool, ManifestError> RowReader::flag(int column) const {
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // Any nonzero value is true; for example 2 reads as true.
  return *value != 0;
}

std::expected<std::optional<bool>, ManifestError> RowReader::optional_flag(int column) const {
  // NULL gives an empty optional; a non-Integer value fails through int64.
  if (statement_.storage_class(column) == StorageClass::Null) return std::optional<bool>();
  auto value = flag(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<bool>(*value);
}

}  // namespace lumivar::cache::manifest::detail
