// Cheap proof that nothing was committed to the database, for memos of what was read from it.
//
// A `ChangeStamp` is a token of the database file's committed state. Two stamps taken on one
// connection compare equal only when no transaction committed on the file in between: through
// this connection, through another connection of this process, or from another process. Taking
// one costs no system call and no file lock (a read transaction costs two `fcntl` calls for the
// WAL read lock): it copies the header of the WAL index, which every commit in WAL mode rewrites
// (frame count, change counter, salts and checksums) in the shared memory that every connection
// to the file maps, together with the connection's own count of changed rows.
//
// Why the header is enough: a commit becomes visible to readers only when its writer publishes
// the new header, so a reader that starts after a commit always finds a different header. While
// this connection is open in WAL mode it holds a shared lock on the database file, so no other
// connection can take the file out of WAL mode and write around the index. The header is read
// the way SQLite's own readers read it: both copies, with a barrier between; copies that differ
// mean a writer is publishing right now, and then there is no stamp.
//
// `ChangeProbe::take` gives no stamp (the caller must then read the database) when the
// connection is not in WAL mode or has no shared index, when a transaction is open on it (its
// own uncommitted writes are not in the header), or while a writer publishes. Whether the
// connection is in WAL mode is asked once per connection (the host never leaves WAL mode).
//
// `CommittedMemo<T>` keeps one value read from the database together with the stamp taken just
// before the read; it hands the value back as long as the stamp has not changed, and otherwise
// reads again. Taking the stamp before the read makes a commit that races with the read count
// as a change: the memo may read once more than needed, never answer from before a commit.
//
// Thread safety: `take` and `get` use the connection, so the caller must be its only user at
// that moment (in the host: under the application state's lock).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "db/connection.h"
#include "error.h"

namespace db {

struct ChangeStamp {
  sqlite3* connection = nullptr;
  int64_t own_changes = 0;             // sqlite3_total_changes64 of the connection
  std::array<uint32_t, 12> index{};    // the WAL index header (48 bytes)

  bool operator==(const ChangeStamp&) const = default;
};

class ChangeProbe {
 public:
  std::optional<ChangeStamp> take(Connection& conn);

 private:
  sqlite3* checked_ = nullptr;  // the connection whose journal mode was asked
  bool wal_ = false;            // its answer
};

template <class T>
class CommittedMemo {
 public:
  // The kept value when nothing was committed since it was read; otherwise `read()` (a callable
  // giving Result<T>) runs, and its value is kept when it succeeds and a stamp could be taken
  // before it. A failed read keeps nothing and is returned as it is.
  template <class Read>
  Result<T> get(Connection& conn, Read&& read) {
    std::optional<ChangeStamp> now = probe_.take(conn);
    if (now && value_ && stamp_ == now) return *value_;
    Result<T> fresh = std::forward<Read>(read)();
    if (fresh && now) {
      stamp_ = now;
      value_ = *fresh;
    } else {
      clear();
    }
    return fresh;
  }
  void clear() {
    stamp_.reset();
    value_.reset();
  }

 private:
  ChangeProbe probe_;
  std::optional<ChangeStamp> stamp_;
  std::optional<T> value_;
};

}  // namespace db
