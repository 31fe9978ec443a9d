#include "db/connection.h"

#include <fmt/core.h>

#include <mutex>
#include <set>
#include <utility>

#include "db/recovery.h"
#include "db/sqlite_setup.h"
#include "db/statement_cache.h"

namespace db {

// ---- StatementCache ----

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto [first, last] = by_sql_.equal_range(sql);
  for (auto it = first; it != last; ++it) {
    Entries::iterator entry = it->second;
    if (!entry->idle) continue;
    entry->idle = false;
    busy_.splice(busy_.end(), idle_, entry);
    return entry->stmt;
  }
  return nullptr;
}

void StatementCache::check_out(sqlite3_stmt* stmt, std::string_view sql) {
  busy_.push_back(Entry{std::string(sql), stmt, false});
  auto entry = std::prev(busy_.end());
  by_sql_.emplace(std::string_view(entry->sql), entry);
  by_stmt_.emplace(stmt, entry);
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
  auto found = by_stmt_.find(stmt);
  if (closed_ || found == by_stmt_.end() || capacity_ == 0) {
    if (found != by_stmt_.end()) forget(found->second);
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  Entries::iterator entry = found->second;
  entry->idle = true;
  idle_.splice(idle_.begin(), busy_, entry);
  evict_to(capacity_);
}

void StatementCache::forget(Entries::iterator entry) {
  auto [first, last] = by_sql_.equal_range(std::string_view(entry->sql));
  for (auto it = first; it != last; ++it) {
    if (it->second == entry) {
      by_sql_.erase(it);
      break;
    }
  }
  by_stmt_.erase(entry->stmt);
  (entry->idle ? idle_ : busy_).erase(entry);
}

void StatementCache::evict_to(size_t n) {
  while (idle_.size() > n) {
    auto last = std::prev(idle_.end());
    sqlite3_finalize(last->stmt);
    forget(last);
  }
}

void StatementCache::set_capacity(size_t n) {
  capacity_ = n;
  evict_to(n);
}

void StatementCache::clear() { evict_to(0); }

// ---- Connection ----

struct Connection::Impl {
  sqlite3* db = nullptr;
  StatementCache cache{kDefaultCacheCapacity};
  std::set<std::pair<std::string, int>> functions;
  TimeBudget* time_budget = nullptr;

  ~Impl() { close(); }
  void close() {
    if (db == nullptr) return;
    cache.close();
    // Statements still checked out are finalised by their owners; sqlite3_close_v2 defers
    // the real close until they are.
    sqlite3_close_v2(db);
    db = nullptr;
  }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

TimeBudget* Connection::time_budget() const { return impl_->time_budget; }
void Connection::set_time_budget(TimeBudget* budget) { impl_->time_budget = budget; }

void configure_sqlite() {
  // SQLite's allocation statistics take a process-wide mutex around every allocation and free;
  // nothing here reads them. Only possible before SQLite initialises (the first open); later
  // calls are refused, harmlessly.
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  configure_sqlite();
  Connection c;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  c.impl_->db = db;
  return c;
}

bool Connection::is_open() const { return impl_ && impl_->db != nullptr; }
sqlite3* Connection::handle() const { return impl_ ? impl_->db : nullptr; }
void Connection::close() {
  if (impl_) impl_->close();
}

void Connection::set_cache_capacity(size_t n) { impl_->cache.set_capacity(n); }
size_t Connection::cache_capacity() const { return impl_->cache.capacity(); }
size_t Connection::cached_count() const { return impl_->cache.size(); }
void Connection::flush_cache() { impl_->cache.clear(); }

static Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return fail_text("database connection is closed");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    recovery::note_damage(db, e.sqlite_code, sql);
    return fail(std::move(e));
  }
  if (stmt == nullptr) return fail_text("SQL text holds no statement");
  // A second statement after the first would be silently ignored; refuse it instead.
  if (tail != nullptr) {
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    for (char ch : rest) {
      if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r' && ch != ';') {
        sqlite3_finalize(stmt);
        return fail_text("Multiple statements provided");
      }
    }
  }
  return stmt;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* s = impl_->cache.take(sql)) return Statement(s, &impl_->cache);
  auto s = prepare_raw(handle(), sql);
  if (!s) return std::unexpected(std::move(s.error()));
  impl_->cache.check_out(*s, sql);
  return Statement(*s, &impl_->cache);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto s = prepare_raw(handle(), sql);
  if (!s) return std::unexpected(std::move(s.error()));
  return Statement(*s, nullptr);
}

Status Connection::execute_batch(std::string_view sql) {
  if (handle() == nullptr) return fail_text("database connection is closed");
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = err(std::string(msg ? msg : sqlite3_errstr(rc)));
    sqlite3_free(msg);
    e.sqlite_code = rc;
    recovery::keep_system_errno(handle(), e);
    recovery::note_damage(handle(), e.sqlite_code, sql);
    return fail(std::move(e));
  }
  return {};
}

Result<Transaction> Connection::transaction() {
  // Cached: every index write begins and commits one, and parsing them each time shows.
  if (auto s = execute_cached("BEGIN DEFERRED"); !s) return std::unexpected(std::move(s.error()));
  return Transaction(this);
}

Status Connection::ensure_function(std::string_view name, int n_args, int flags, void* user_data,
                                   void (*func)(sqlite3_context*, int, sqlite3_value**),
                                   void (*destroy)(void*)) {
  auto key = std::make_pair(std::string(name), n_args);
  if (impl_->functions.contains(key)) {
    if (destroy != nullptr) destroy(user_data);
    return {};
  }
  // sqlite3_create_function_v2 calls `destroy` itself when it fails.
  int rc = sqlite3_create_function_v2(handle(), key.first.c_str(), n_args, flags, user_data, func,
                                      nullptr, nullptr, destroy);
  if (rc != SQLITE_OK) return fail(sqlite_error(handle(), rc));
  impl_->functions.insert(std::move(key));
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(handle()); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(other.active_) {
  other.active_ = false;
}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  if (!active_) return fail_text("transaction is no longer active");
  auto s = conn_->execute_cached("COMMIT");
  if (!s) return fail(std::move(s.error()));  // still active: the destructor rolls back
  active_ = false;
  return {};
}

Status Transaction::rollback() {
  if (!active_) return {};
  active_ = false;
  if (!conn_->in_transaction()) return {};  // SQLite already rolled back (e.g. after IOERR)
  auto s = conn_->execute_cached("ROLLBACK");
  if (!s) return fail(std::move(s.error()));
  return {};
}

}  // namespace db
