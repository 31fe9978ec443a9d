#include "db/read_pool.h"

#include "db/search_contains.h"

namespace db {
namespace {

// The writer's read settings (db/model.cpp), so that a scan costs the same on either connection;
// `query_only` makes a write through a reader fail instead of racing the writer for the lock.
constexpr std::string_view kReaderPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -16000;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA trusted_schema = ON;"
    "PRAGMA query_only = ON;";

// Any statement that reads the file starts the read transaction; this one reads one row of the
// schema table, whatever the database holds.
constexpr std::string_view kFirstRead = "SELECT 1 FROM sqlite_schema LIMIT 1";

}  // namespace

ReadLease::~ReadLease() {
  watch_.reset();  // before the COMMIT, which must not be cut off
  if (!conn_) return;
  // A read transaction that cannot end cleanly leaves the connection in a state not worth
  // reusing: close it instead.
  if (conn_->in_transaction() && !conn_->execute_cached("COMMIT")) {
    conn_.reset();
    return;
  }
  pool_->give_back(std::move(conn_));
}

std::shared_ptr<ReadPool> ReadPool::create(std::filesystem::path path) {
  return std::shared_ptr<ReadPool>(new ReadPool(std::move(path)));
}

Result<std::unique_ptr<Connection>> ReadPool::open_one() const {
  auto conn = Connection::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(std::move(conn.error()).context("open the read connection"));
  TRY(conn->execute_batch(kReaderPragmas));
  TRY(register_search_contains(*conn));
  return std::make_unique<Connection>(std::move(*conn));
}

Result<ReadLease> ReadPool::lease(std::shared_ptr<const runtime::RequestCtx> ctx) {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard held(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    auto opened = open_one();
    if (!opened) return fail(std::move(opened.error()));
    conn = std::move(*opened);
  }
  TRY(conn->execute_cached("BEGIN DEFERRED"));
  // The snapshot is fixed by the transaction's first read: made here, so that it is the
  // database as it is now rather than at whatever later moment the caller first reads.
  if (auto first = conn->execute_cached(kFirstRead); !first) {
    (void)conn->execute_cached("ROLLBACK");
    return fail(std::move(first.error()));
  }
  auto watch = ctx ? std::make_unique<TimeBudget>(*conn, std::move(ctx)) : nullptr;
  return ReadLease(shared_from_this(), std::move(conn), std::move(watch));
}

size_t ReadPool::idle_count() const {
  std::lock_guard held(mu_);
  return idle_.size();
}

void ReadPool::give_back(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> surplus;
  std::lock_guard held(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
  } else {
    surplus = std::move(conn);  // closed after the mutex is released
  }
}

}  // namespace db
