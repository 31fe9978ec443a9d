// Writing a transaction's pages ahead of its commit.
//
// A commit in WAL mode writes every page the transaction changed to the log, a frame (and two
// write calls) each; full-text tables add their pending entries as pages only then. A caller that
// must hold its commit back for a while (until something else is on the device) can have that
// work done while it waits, leaving the commit only its last frame to write.
//
// Thread safety: none of its own; runs on the connection of the caller's transaction.
#pragma once

#include "db/connection.h"
#include "error.h"

namespace db {

// Inside a write transaction: writes what it changed so far to the write-ahead log as
// uncommitted frames. Full-text tables first move their pending entries into pages (they do at a
// savepoint, which is released at once), then every dirty page not in use goes to the log
// (sqlite3_db_cacheflush); through the batching VFS (wal_batching.h) they are handed to the file
// in one write before this returns. Nothing becomes visible or durable before the commit: recovery
// after a crash ignores frames without a commit frame after them, and a rollback discards them.
// Changes made afterwards are written at the commit as usual. Failures: "no transaction to write
// ahead", SQLite's error (the caller then rolls back).
Status write_ahead(Connection& conn);

}  // namespace db
