// Checkpoints of the database's write-ahead log, away from the thread that commits.
//
// In WAL mode every commit appends its pages to the -wal file; a checkpoint copies them back into
// the main file (syncing the log first and the main file after) so that the log can start over.
// Left alone, SQLite runs that checkpoint on the committing connection right after the commit
// that takes the log past 1000 pages, so one request in a few dozen pays two fdatasyncs for the
// pages of all the others. The checkpointer hands that work to a thread of its own
// ("velt-walckpt") with a second connection to the same file: a commit only looks at the log's
// size and, from `wake_pages` on, wakes the thread, which runs a PASSIVE checkpoint. A passive
// checkpoint never waits for a lock and never holds up the writer; pages committed while it runs
// are left for the next one. Rounds are at least `retry_gap` apart, so that a run of commits
// costs one round per gap instead of one per commit; a round that left frames behind is followed
// by another even unasked.
//
// The bound: should the log still reach `cap_pages` (the thread is behind or its checkpoints
// fail), the committing thread runs a passive checkpoint itself, as SQLite would, first waiting
// for a checkpoint of the thread's that is running (a passive one would give up beside it). With
// no reader holding an old snapshot, the log then starts over with the next commit, so it never
// holds more than `cap_pages` plus one commit's pages. After `stop` commits checkpoint themselves
// from `wake_pages` on, like SQLite's automatic checkpoint.
//
// Durability is SQLite's own and unchanged: whichever connection runs it, a checkpoint syncs the
// log before copying pages and the main file after; a crash at any point leaves a database that
// opens (the log is replayed). Commits keep the writer's `synchronous` setting. With a
// LogForcing, the thread also bounds how long a commit stays off the device: the first commit
// after a force schedules one `window` later (an atomic flag on the commit's path, no
// lock), which shares its device round with any request's force (db/log_force.h).
//
// Lifetime: `start` installs the size check as the writer connection's WAL hook; `stop` (also run
// by the destructor) wakes the thread, lets a running checkpoint end, joins the thread, closes
// the second connection (so no checkpoint can run on a closed connection) and gives the writer
// SQLite's automatic checkpoint back at `wake_pages`. The writer connection must stay open until
// `stop` has returned: an owner declares the checkpointer after the connection it serves.
//
// Thread safety: `start`, `stop` and the destructor use the writer connection, so they are called
// by whoever may use it at that moment (in the host: under the application state's lock);
// `stats` and `running` from any thread. The hook runs on whichever thread commits on the writer
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "db/connection.h"
#include "db/log_force.h"
#include "error.h"

namespace db {

class WalCheckpointer {
 public:
  struct Options {
    int wake_pages = 1000;  // log size (pages) from which a commit wakes the thread
    int cap_pages = 16000;  // log size from which the committing thread checkpoints itself
    // The least time between two of the thread's rounds (see the .cpp).
    std::chrono::milliseconds retry_gap{20};
  };
  // When `log` is set, the thread also forces it (LogForce::force) at most `window` after any
  // commit, so that a commit whose request did not force it (a transcript append's index row, a
  // usage counter) is on the device within that time.
  struct LogForcing {
    std::shared_ptr<LogForce> log;
    std::chrono::milliseconds window{1000};
  };
  struct Stats {
    uint64_t background = 0;  // checkpoints completed by the thread
    uint64_t inline_ = 0;     // checkpoints run on the committing thread at the cap
    uint64_t busy = 0;        // attempts that found the checkpoint lock taken (tried again later)
    uint64_t failed = 0;      // attempts of either kind that failed otherwise
  };

  // Opens a second connection to the writer's database file (in WAL mode), starts the thread and
  // installs the hook on `writer`. Failures: "database has no file to checkpoint" (an in-memory or
  // temporary database), SQLite's error opening the connection, or the system's refusal of a
  // thread; `writer` is then left as it was.
  static Result<std::unique_ptr<WalCheckpointer>> start(Connection& writer, Options options,
                                                        LogForcing forcing);
  static Result<std::unique_ptr<WalCheckpointer>> start(Connection& writer, Options options) {
    return start(writer, options, LogForcing{});
  }
  static Result<std::unique_ptr<WalCheckpointer>> start(Connection& writer) {
    return start(writer, Options{});
  }

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Ends the thread as described above. Safe to call more than once.
  void stop();
  bool running() const;
  Stats stats() const;

  struct Shared;

 private:
  WalCheckpointer(sqlite3* writer, std::shared_ptr<Shared> shared, std::thread thread);
  sqlite3* writer_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace db
