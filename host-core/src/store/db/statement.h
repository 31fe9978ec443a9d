// One prepared SQLite statement: binding, stepping and typed column reads; RowReader reads a
// row of several columns and checks once.
//
// A `Statement` is either owned (finalised when it is destroyed) or borrowed from its
// connection's statement cache (reset, unbound and handed back to the cache when it is
// destroyed). Either way it must not outlive the `Connection` it came from.
//
// Failures are returned as `Error` values whose message is SQLite's own text for the failure
// ("UNIQUE constraint failed: turns.session_id", "no such table: x"), or one of the column
// texts below. Column reads are strict: an INTEGER column is not read as text and a TEXT column
// is not read as a number; NULL is only accepted by the optional readers.
//   wrong type:   "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}"
//   bad index:    "Invalid column index: {i}"
//   unknown name: "Invalid column name: {name}"
//
// Thread safety: none. A statement is used by the one thread that holds its connection.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace db {

class StatementCache;

// The SQLite error text of the connection's last failure, as an `Error` carrying SQLite's extended
// result code (`rc`, or the connection's own when it reports that same failure).
Error sqlite_error(sqlite3* db);
Error sqlite_error(sqlite3* db, int rc);

// True when SQLite reported the error as a UNIQUE or PRIMARY KEY constraint failure (also when
// the error has since been wrapped in context).
bool is_unique_violation(const Error& e);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }
  std::string_view sql() const;

  // ---- binding (1-based parameter indexes, as in the SQL text ?1, ?2, ...) ----
  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Status bind(int index, int64_t v);
  Status bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Status bind(int index, unsigned v) { return bind(index, static_cast<int64_t>(v)); }
  Status bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Status bind(int index, double v);
  Status bind(int index, std::string_view v);  // copied by SQLite
  Status bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Status bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Status bind_blob(int index, const void* data, size_t size);
  template <class T>
  Status bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    Status st;
    int i = 0;
    ((st = st ? bind(++i, args) : st), ...);
    return st;
  }
  // Number of parameters the statement takes.
  int parameter_count() const;

  // ---- stepping ----
  // true: a row is ready for the column readers; false: the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows; returns the number of rows changed (sqlite3_changes).
  Result<int64_t> run();
  // Steps to the end and returns the first column of every row, read as text (strictly, as
  // get_text does), in the order the rows came.
  Result<std::vector<std::string>> texts();
  // Resets the statement so it can be stepped again (bindings are kept).
  void reset();
  void clear_bindings();

  // ---- columns of the current row (0-based) ----
  int column_count() const;
  std::string column_name(int i) const;
  // Index of the result column with this name (exact match), if any.
  std::optional<int> column_index(std::string_view name) const;
  int column_type(
      int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }

  // Strict typed readers.
  Result<int64_t> get_i64(int i) const;                          // INTEGER
  Result<std::optional<int64_t>> get_opt_i64(int i) const;       // INTEGER or NULL
  Result<double> get_f64(int i) const;                           // REAL or INTEGER
  Result<std::optional<double>> get_opt_f64(int i) const;        // REAL, INTEGER or NULL
  Result<bool> get_bool(int i) const;                            // INTEGER, non-zero is true
  Result<std::optional<bool>> get_opt_bool(int i) const;         // INTEGER or NULL
  Result<std::string> get_text(int i) const;                     // TEXT
  Result<std::optional<std::string>> get_opt_text(int i) const;  // TEXT or NULL
  Result<std::vector<uint8_t>> get_blob(int i) const;            // BLOB (or TEXT bytes)

  // The same, by result column name.
  Result<int64_t> get_i64(std::string_view name) const;
  Result<std::optional<int64_t>> get_opt_i64(std::string_view name) const;
  Result<bool> get_bool(std::string_view name) const;
  Result<std::string> get_text(std::string_view name) const;
  Result<std::optional<std::string>> get_opt_text(std::string_view name) const;

  // Unchecked readers (SQLite's own conversions); for callers that have checked the type.
  int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string_view column_text(int i) const;  // valid until the next step/reset

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, StatementCache* cache) : stmt_(stmt), cache_(cache) {}
  Result<int> index_of(std::string_view name) const;
  Status check(int i, bool null_ok, int t1, int t2 = -1) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // null for an owned statement
};

// Reads the columns of one row and remembers the first failure, so that a row of several
// columns is read straight through and checked once at the end: after a failure every reader
// returns its type's default value.
//   db::RowReader row(*st);
//   Record r{.id = row.i64("id"), .path = row.text("path"), .read_at = row.opt_i64("read_at")};
//   if (auto s = row.status(); !s) return fail(std::move(s.error()));
// The arguments of one braced initialiser are read left to right, so "first" is well defined.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  // A column by 0-based index or by result column name, with the strict readers' rules.
  template <class Column>
  int64_t i64(Column c) {
    return take(st_.get_i64(c));
  }
  template <class Column>
  std::optional<int64_t> opt_i64(Column c) {
    return take(st_.get_opt_i64(c));
  }
  template <class Column>
  bool boolean(Column c) {
    return take(st_.get_bool(c));
  }
  template <class Column>
  std::string text(Column c) {
    return take(st_.get_text(c));
  }
  template <class Column>
  std::optional<std::string> opt_text(Column c) {
    return take(st_.get_opt_text(c));
  }

  // The first failure of the readers above, or success.
  Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r.error());
    return T{};
  }

  const Statement& st_;
  std::optional<Error> error_;
};

}  // namespace db
