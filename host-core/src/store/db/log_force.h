// Forcing the database's write-ahead log to the device before a request's answer.
//
// The host's connection commits with `synchronous = NORMAL`: a commit is in the log file when it
// returns, but only a checkpoint forces the log, so a power loss may take the last commits with
// it. Most writes may go that way (a transcript append is forced in its own file, and its index
// row is rebuilt from it); a change the user or the desktop made by hand may not. Rather than
// switching the connection to FULL around those transactions, which would force the log while
// the state lock is held, every commit on the connection *owes* the log (platform/owed_forces.h):
// a commit hook adds it to the committing thread's request scope, and the request's end, after
// the state lock is released, forces it once, with fdatasync on the log file. A request whose
// writes may be lost ends its scope with OwedForces::kFoldersOnly and pays nothing.
//
// One force serves many commits: a force that started after a commit returned covers it, so a
// request that finds such a force running or done waits for it instead of starting its own, and
// requests that end together share one device round. A force that started before the caller's
// commits returned covers nothing of them: the caller starts its own at once, beside it, rather
// than waiting for it to end first (which would cost it two device rounds in a row). Forcing never
// checkpoints and never takes a database lock; a checkpoint that moved the frames into the main
// file has forced them there first. The folder is forced once for each log file it holds (a log
// created since the last force has a new folder entry); a log that no longer exists has nothing
// unforced (the last connection's close checkpointed it and removed it).
//
// Errors: "force database log <path>: <cause>" (the fault seam is asked as FileOp::kSync on the
// log's path), "sync folder <dir>: <cause>".
//
// Thread safety: force() from any thread (its own mutex, never held while the device works; a
// caller may wait for another's force without a request context, so it is never cancelled); the
// hook runs on the committing thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.h"
#include "error.h"
#include "platform/owed_forces.h"
#include "runtime/condvar.h"

namespace db {

class LogForce : public platform::Forcible, public std::enable_shared_from_this<LogForce> {
 public:
  // The log of the database file `db_file` ("<db_file>-wal").
  explicit LogForce(std::filesystem::path db_file);

  // Installs the commit hook on `conn` (whose main file is this log's): each commit owes this
  // object to the committing thread's scope. The connection's only commit hook; the object must
  // outlive the connection or the hook (Database keeps both).
  void attach(Connection& conn);

  Status force() override;

  // Device rounds done so far (for tests and benchmarks).
  uint64_t forces() const { return done_.load(std::memory_order_acquire); }

 private:
  static int on_commit(void* self);

  // One device round: the log's data, and its folder when the log is a file not forced there
  // yet.
  Status force_once();

  std::filesystem::path log_;
  std::mutex mu_;
  runtime::CondVar ended_{runtime::Handoff::kNo};
  // Under mu_: rounds numbered from 1 as they start; the newest that ended well; those running.
  uint64_t started_ = 0;
  uint64_t covered_ = 0;
  std::vector<uint64_t> running_;
  std::atomic<uint64_t> done_{0};
  // Under mu_: the log file whose folder entry was last forced.
  dev_t forced_dev_ = 0;
  ino_t forced_ino_ = 0;
};

}  // namespace db
