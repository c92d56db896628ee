// The manifest store's adapter over the SQLite C library: an owned connection, a prepared
// statement and a scoped transaction, each converting the library's failures into
// ManifestError::Sqlite with the library's own text and primary result code. SQL values are only
// ever bound, never spliced into statement text.
//
// Only files of src/cache/manifest and its tests include this header; sqlite3.h itself appears
// only in the .cpp files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumivar::cache::manifest::detail {

// SQLite's storage class of one result value.
enum class StorageClass : uint8_t { Integer, Real, Text, Blob, Null };

std::string_view storage_class_name(StorageClass storage_class);

// Primary result codes the store reacts to (values of the C library; never renumber).
inline constexpr int SQLITE_CODE_CONSTRAINT = 19;
inline constexpr int SQLITE_CODE_CORRUPT = 11;
inline constexpr int SQLITE_CODE_NOTADB = 26;

class Statement;

// One open database connection, closed on destruction. Move-only.
// Not thread-safe: one thread at a time (the connection is opened without its own mutex).
class Connection {
 public:
  // Opens `filename` read-write, created when absent, URI names allowed, no connection mutex.
  // Errors: Sqlite (with the library's text) when the library refuses the open.
  static std::expected<Connection, ManifestError> open(const std::string& filename);
  // Opens an existing `filename` for reading only (never created), otherwise as open.
  static std::expected<Connection, ManifestError> open_read_only(const std::string& filename);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // Closes now; later calls fail. Idempotent.
  void close();

  std::expected<void, ManifestError> set_busy_timeout_ms(int timeout_ms);

  // Runs a batch of statements without parameters. Errors: Sqlite.
  std::expected<void, ManifestError> exec(const std::string& sql);

  // Prepares one statement. Errors: Sqlite.
  std::expected<Statement, ManifestError> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;

  // True while an explicit transaction is open.
  bool in_transaction() const;

  // The library's current error as ManifestError::Sqlite.
  ManifestError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalized on destruction. Binding failures are kept and reported by
// the next step, so call sites bind without checking each call. Parameters are 1-based, columns
// 0-based. The statement must not outlive its connection. Move-only.
// Not thread-safe: used with its connection by one thread at a time.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind_text(int index, std::string_view value);
  void bind_optional_text(int index, const std::optional<std::string>& value);
  void bind_int64(int index, int64_t value);
  void bind_optional_int64(int index, std::optional<int64_t> value);
  void bind_double(int index, double value);
  void bind_optional_double(int index, std::optional<double> value);
  void bind_null(int index);

  // Advances: true when a row is available, false when the statement is done. Errors: Sqlite,
  // including a deferred binding failure.
  std::expected<bool, ManifestError> step();

  // Steps to the end and returns the number of rows changed. Errors: Sqlite.
  std::expected<int64_t, ManifestError> execute();

  // Makes the statement ready to run again with new bindings.
  void reset();

  int column_count() const;
  std::string_view column_name(int column) const;
  StorageClass storage_class(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step, reset or destruction.
  std::string_view column_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<ManifestError> bind_error_;
};

// A write transaction, begun by `begin_write` and rolled back on destruction unless committed.
// Move-only; must not outlive its connection.
// Not thread-safe: used with its connection by one thread at a time.
class Transaction {
 public:
  // "BEGIN IMMEDIATE": takes the write lock at once, waiting up to the busy timeout while another
  // connection (here or in another process) writes. A deferred transaction that reads before it
  // writes could not wait: SQLite refuses its upgrade to a writer at once, and it would have read
  // a state the other writer may be changing. Every transaction of the store writes, so every one
  // begins here. Errors: Sqlite ("database is locked" once the busy timeout has passed).
  static std::expected<Transaction, ManifestError> begin_write(Connection& connection);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; on failure rolls back when still inside the transaction. Errors: Sqlite.
  std::expected<void, ManifestError> commit();

  // Rolls back when still inside the transaction; a failure of the rollback is ignored.
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;  // not owned; null once finished
};

// Reads typed values out of a result row by column index, reporting conversion failures as
// ManifestError::Sqlite with the column's index, name and the storage class found.
// Not thread-safe: a view of one statement's current row.
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  std::expected<std::string, ManifestError> text(int column) const;
  std::expected<std::optional<std::string>, ManifestError> optional_text(int column) const;
  std::expected<int64_t, ManifestError> int64(int column) const;
  std::expected<std::optional<int64_t>, ManifestError> optional_int64(int column) const;
  // Accepts REAL, and INTEGER converted to a real.
  std::expected<double, ManifestError> real(int column) const;
  std::expected<std::optional<double>, ManifestError> optional_real(int column) const;
  std::expected<bool, ManifestError> flag(int column) const;
  std::expected<std::optional<bool>, ManifestError> optional_flag(int column) const;

  // The failure of converting `column`'s TEXT value, carrying `cause` (its display text).
  ManifestError conversion_failure(int column, std::string_view cause) const;
  ManifestError invalid_type(int column) const;

 private:
  const Statement& statement_;
};

}  // namespace lumivar::cache::manifest::detail
