#include "db/write_ahead.h"

#include <string_view>

#include "db/wal_batching.h"

namespace db {

Status write_ahead(Connection& conn) {
  if (!conn.is_open()) return fail_text("database connection is closed");
  if (!conn.in_transaction()) return fail_text("no transaction to write ahead");
  for (std::string_view sql : {"SAVEPOINT write_ahead", "RELEASE write_ahead"}) {
    auto done = conn.execute_cached(sql);
    if (!done) return fail(std::move(done.error()));
  }
  const int rc = sqlite3_db_cacheflush(conn.handle());
  if (rc != SQLITE_OK) return fail(sqlite_error(conn.handle(), rc));
  // Through the batching VFS the frames are only gathered so far; hand them to the file now,
  // while the caller still waits, rather than at the commit.
  return flush_wal_writes(conn);
}

}  // namespace db
