// Batched writes to the write-ahead log.
//
// SQLite writes each frame of its log with two write calls (the 24-byte frame header, then the
// page), so a commit of twenty pages costs forty system calls, and on the machines the host runs
// on a write call costs far more than copying its four kilobytes. The batching VFS ("velt-wal")
// sits over the default one. It gathers a connection's writes to its -wal file in memory, in the
// order and at the offsets SQLite makes them, and hands them to the file in one write (one per
// 124 KiB) at the first point where anything could look at them:
//   * a commit: the write of a commit frame's page (the frame whose header holds the database
//     size) sends everything gathered, so a commit is in the file system when its statement
//     returns, exactly as without the batching;
//   * before any other call on the log file (read, size, truncate, sync, control, close) and
//     before the database file's locks and shared-memory calls (map, lock, barrier, unmap),
//     which are how this and other connections learn of new frames;
//   * a write elsewhere than where the gathered bytes end, and when 256 KiB are gathered;
//   * flush_wal_writes.
// What reaches the file, in what order, and what is synced, stay SQLite's own. Bytes not yet
// handed over belong to frames after the last commit, which recovery ignores; a crash loses them
// as it would lose frames the transaction had not written yet.
// Frame headers that SQLite rewrites in place (re-checksumming after it overwrote a page of the
// same transaction; it reads each frame just before) go straight to the file, since the last of
// them can complete a commit.
//
// Failures: when handing the bytes over fails, the call that triggered it fails with the write's
// error (SQLite then rolls the transaction back) and the gathered bytes are dropped with it.
// Only the shared-memory barrier cannot report an error; the bytes then stay gathered for the
// next attempt, whose failure is reported. Files other than a main database and its log are the
// default VFS's, untouched.
//
// Thread safety: a file belongs to one connection, and SQLite calls a connection's files from one
// thread at a time; the VFS itself is registered once per process and immutable after.
#pragma once

#include <filesystem>

#include "db/connection.h"
#include "error.h"

namespace db {

// What to give Connection::open so that `file` is opened through the batching VFS: a URI naming
// the file and the VFS. Registers the VFS (over the default one) on first use. Failure:
// SQLite's refusal to register it.
Result<std::filesystem::path> wal_batching_uri(const std::filesystem::path& file);

// Hands the log writes gathered for `conn`'s main database to the file now. A no-op for a
// connection not opened through the batching VFS or with nothing gathered. On failure the bytes
// stay gathered (nothing has told SQLite they were lost) and the error is returned.
Status flush_wal_writes(Connection& conn);

}  // namespace db
