// Read-only connections to the host's database, for reads that must not hold the application
// state's lock while they scan (session search, message search, the session list).
//
// In WAL mode a reader sees one committed snapshot for as long as its read transaction lasts,
// while the writer connection goes on committing; readers and the writer never wait for each
// other. A `ReadLease` begins such a transaction when it is taken and ends it when it is
// returned, so every statement run through one lease sees the same snapshot: the state of the
// database at the moment the lease was taken, as if the whole read had run then under the lock.
// (SQLite fixes a deferred transaction's snapshot at its first read, not at its BEGIN, so taking
// a lease makes that first read itself: a commit made between taking the lease and its first
// statement is not seen.)
//
// A lease watches the request it was taken for (the calling thread's runtime::RequestCtx, or the
// one given): once that request is cancelled or past its deadline, the statement running on the
// lease is cut off and fails with SQLITE_INTERRUPT, and so does every later one (db/time_budget.h;
// a limit set inside the lease keeps that watch). A lease taken outside any request is never cut
// off this way.
//
// Connections are opened lazily on the database file (read-only, no URI, the default file layer),
// carry the writer's read settings and `tarn_search_contains`, and are kept for reuse: at most
// `kMaxIdle` idle ones stay open; a lease taken while every kept connection is out opens another
// rather than waiting, so taking a lease never blocks on another reader.
//
// Failures: opening ("open the read connection: <SQLite's text>"), its settings, or beginning the
// read transaction and its first read: SQLite's text.
//
// Thread safety: the pool is safe from any thread (a mutex held only to move a connection in or
// out of the idle list). A lease and its connection belong to the one thread that took it: a
// connection is never used by two threads at once. A lease keeps the pool alive (shared owner),
// so a read that outlives the application state still ends cleanly; dropping the last owner
// closes every idle connection.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.h"
#include "db/time_budget.h"
#include "error.h"
#include "runtime/cancel.h"

namespace db {

class ReadPool;

class ReadLease {
 public:
  ReadLease(ReadLease&& other) noexcept = default;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ~ReadLease();  // ends the read transaction and gives the connection back

  Connection& conn() { return *conn_; }

  // True once the end of the lease's request cut a statement off.
  bool stopped() const { return watch_ && watch_->stopped(); }

 private:
  friend class ReadPool;
  ReadLease(std::shared_ptr<ReadPool> pool, std::unique_ptr<Connection> conn,
            std::unique_ptr<TimeBudget> watch)
      : pool_(std::move(pool)), conn_(std::move(conn)), watch_(std::move(watch)) {}

  std::shared_ptr<ReadPool> pool_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<TimeBudget> watch_;  // the request's end, on conn_; ends before it is returned
};

class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  static constexpr size_t kMaxIdle = 4;

  // A pool on the database file at `path`; nothing is opened yet.
  static std::shared_ptr<ReadPool> create(std::filesystem::path path);

  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A connection in a read transaction on the newest committed snapshot, fixed now, watching
  // `ctx` (by default the calling thread's request; null: none).
  Result<ReadLease> lease(
      std::shared_ptr<const runtime::RequestCtx> ctx = runtime::current_ctx_shared());

  const std::filesystem::path& path() const { return path_; }
  size_t idle_count() const;

 private:
  friend class ReadLease;
  explicit ReadPool(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::unique_ptr<Connection>> open_one() const;
  void give_back(std::unique_ptr<Connection> conn);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace db
