// The SQLite connection of the host and its prepared-statement cache.
//
// `Connection` owns one `sqlite3*` opened without SQLite's per-connection mutex, plus an LRU
// cache of prepared statements keyed by the exact SQL text (capacity 128 by default). A cached
// statement is checked out while in use and returned when its `Statement` handle dies; asking
// for the same SQL while one copy is checked out prepares a second copy. The least recently
// returned statement is finalised when the cache is over capacity.
//
// SQL functions are registered once per connection (`ensure_function`): registering a function
// again would expire every prepared statement, so a repeated registration of a known name is a
// no-op.
//
// Thread safety: none. The connection must never be used by two threads at once; the host
// reaches it only while holding the application state's lock. `Connection` is movable; the
// statements it handed out stay valid across a move (the state lives behind a pointer).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/statement.h"
#include "error.h"

namespace db {

class TimeBudget;
class Transaction;

class Connection {
 public:
  static constexpr size_t kDefaultCacheCapacity = 128;

  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // finalises every statement and closes the connection

  // Opens `path` with the given SQLite open flags. Failure: SQLite's error text.
  static Result<Connection> open(const std::filesystem::path& path,
                                 int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                             SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);

  bool is_open() const;
  sqlite3* handle() const;
  // Finalises all statements and closes the connection now (also done by the destructor).
  void close();

  void set_cache_capacity(size_t n);
  size_t cache_capacity() const;
  size_t cached_count() const;  // statements idle in the cache
  void flush_cache();           // finalises every idle cached statement

  // A statement from the cache (prepared on a miss).
  Result<Statement> prepare_cached(std::string_view sql);
  // A statement of its own, finalised when the handle dies.
  Result<Statement> prepare(std::string_view sql);

  // Runs one or more statements without parameters (sqlite3_exec).
  Status execute_batch(std::string_view sql);
  // Prepares (uncached), binds ?1.. and runs one statement; returns the rows changed.
  template <class... Args>
  Result<int64_t> execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    return st->run();
  }
  // The same through the statement cache.
  template <class... Args>
  Result<int64_t> execute_cached(std::string_view sql, const Args&... args) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    return st->run();
  }
  // Runs a statement expected to yield one row and reads its first column as an integer.
  // No row: "Query returned no rows".
  template <class... Args>
  Result<int64_t> query_i64(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(err("Query returned no rows"));
    return st->get_i64(0);
  }

  // Begins a deferred transaction; the returned guard rolls back unless committed.
  Result<Transaction> transaction();

  // Registers a scalar SQL function unless a function of this name and argument count was
  // already registered through this connection. `destroy` (may be null) is called with
  // `user_data` when the registration ends or fails.
  Status ensure_function(std::string_view name, int n_args, int flags, void* user_data,
                         void (*func)(sqlite3_context*, int, sqlite3_value**),
                         void (*destroy)(void*) = nullptr);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;  // false in autocommit mode

  // The innermost db::TimeBudget in force on this connection (time_budget.h), or null. Kept by
  // TimeBudget alone, which nests budgets through it.
  TimeBudget* time_budget() const;
  void set_time_budget(TimeBudget* budget);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// RAII guard of a deferred transaction (`BEGIN DEFERRED`). `commit` ends it; a guard that is
// destroyed without a successful commit rolls the transaction back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();
  Connection& conn() { return *conn_; }

 private:
  friend class Connection;
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
  bool active_ = true;
};

}  // namespace db
