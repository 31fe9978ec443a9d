#include "db/wal_checkpointer.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/condvar.h"
#include "runtime/thread.h"

namespace db {

struct WalCheckpointer::Shared {
  Options options;
  LogForcing forcing;
  // The thread's own connection: used by nobody else, closed only after the thread is joined.
  Connection conn;
  std::mutex mu;
  // Not a request thread: nothing to hand off, and waits have no request context.
  runtime::CondVar cv{runtime::Handoff::kNo};
  // Where a committing thread at the cap waits for the thread's checkpoint to end (a request
  // thread: it hands off its turn while it sleeps).
  runtime::CondVar attempt_done{runtime::Handoff::kYes};
  bool in_attempt = false;  // the thread is running a checkpoint
  bool wanted = false;      // a commit found the log at wake_pages or more since the last attempt
  bool stopping = false;    // set once by stop()
  bool joined = false;
  std::atomic<uint64_t> background{0};
  std::atomic<uint64_t> inline_runs{0};
  std::atomic<uint64_t> busy{0};
  std::atomic<uint64_t> failed{0};
  bool failing = false;  // the thread's last attempt failed (to log a run of failures once)
  // A commit since the thread's last force of the log (forcing.log); set on the commit's
  // path without the lock, taken by the thread.
  std::atomic<bool> force_pending{false};
  runtime::TimePoint force_due{};  // under mu: when the pending force is due
  bool force_failing = false;
};

namespace {

// The writer's side: cheap below the wake mark (no lock), a wake-up at most once per attempt of
// the thread, and a checkpoint on this thread only at the cap.
int on_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* shared = static_cast<WalCheckpointer::Shared*>(arg);
  // An attached file keeps SQLite's automatic checkpoint, which this hook replaced.
  if (std::strcmp(schema, "main") != 0) {
    if (pages >= 1000) sqlite3_wal_checkpoint(db, schema);
    return SQLITE_OK;
  }
  if (shared->forcing.log &&
      !shared->force_pending.exchange(true, std::memory_order_acq_rel)) {
    {
      std::lock_guard held(shared->mu);
      shared->force_due = runtime::Clock::now() + shared->forcing.window;
    }
    shared->cv.notify_one();
  }
  if (pages < shared->options.wake_pages) return SQLITE_OK;
  bool wake = false, here = false;
  {
    std::lock_guard held(shared->mu);
    here = pages >= shared->options.cap_pages;
    if (!here && !shared->wanted) shared->wanted = wake = true;
  }
  if (wake) shared->cv.notify_one();
  // The commit has happened whatever follows; an error returned here would be reported as the
  // commit's, so the checkpoint's own result is only counted.
  if (!here) return SQLITE_OK;
  // A passive checkpoint gives up at once while the thread's is running. At the cap this commit
  // waits for that one to end and tries again, so that the log is reset right after it: the
  // bound holds however slow the thread's checkpoint is. Never cancelled: this runs inside
  // SQLite's commit, which an exception must not cross.
  for (int attempt = 0;; ++attempt) {
    const int rc =
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc == SQLITE_BUSY && attempt < 2) {
      std::unique_lock held(shared->mu);
      if (shared->in_attempt) {
        shared->attempt_done.wait(
            held, [&] { return !shared->in_attempt; }, nullptr);
        continue;
      }
    }
    shared->inline_runs.fetch_add(1, std::memory_order_relaxed);
    if (rc == SQLITE_BUSY)
      shared->busy.fetch_add(1, std::memory_order_relaxed);
    else if (rc != SQLITE_OK)
      shared->failed.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }
}

void run(const std::shared_ptr<WalCheckpointer::Shared>& shared) {
  // A checkpoint copies only the frames committed before it began, and the log starts over only
  // at a transaction that begins after a checkpoint copied everything. While commits follow each
  // other (an append keeps its transaction open while its transcript line is forced), every one
  // of them past the wake mark asks again; answering each at once would cost two device flushes
  // per commit, in the way of the commits' own syncs. So rounds are at least `retry_gap` apart,
  // and a round that left frames behind (or found the lock taken) is followed by one more even
  // unasked, so that a quiet moment finishes the log and lets it start over.
  runtime::TimePoint next_allowed{};
  bool behind = false;
  for (;;) {
    bool force_now = false;
    {
      std::unique_lock held(shared->mu);
      for (;;) {
        if (shared->stopping) return;
        const auto now = runtime::Clock::now();
        const bool forcing = shared->force_pending.load(std::memory_order_acquire);
        if (forcing && now >= shared->force_due) {
          force_now = true;
          break;
        }
        const bool due = shared->wanted || behind;
        if (due && now >= next_allowed) break;
        // The earliest of what is waited for; a commit that schedules a force or asks for a
        // checkpoint wakes the wait.
        std::optional<runtime::TimePoint> until;
        if (due) until = next_allowed;
        if (forcing && (!until || shared->force_due < *until)) until = shared->force_due;
        const bool pending_force = forcing;
        auto woken = [&] {
          return shared->stopping || (!due && shared->wanted) ||
                 (!pending_force && shared->force_pending.load(std::memory_order_acquire));
        };
        if (until) {
          (void)shared->cv.wait_until(held, *until, woken, nullptr);
        } else {
          shared->cv.wait(held, woken, nullptr);
        }
      }
      if (!force_now) {
        shared->wanted = false;
        shared->in_attempt = true;
      }
    }
    if (force_now) {
      // Cleared before the force: a commit from here on schedules the next one.
      shared->force_pending.store(false, std::memory_order_release);
      auto forced = shared->forcing.log->force();
      if (!forced && !shared->force_failing)
        spdlog::warn("background force of the database log failed error={}",
                     shown_text(forced.error()));
      shared->force_failing = !forced;
      continue;
    }
    int log_frames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(shared->conn.handle(), "main",
                                             SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    {
      std::lock_guard held(shared->mu);
      shared->in_attempt = false;
    }
    shared->attempt_done.notify_all();
    behind = rc == SQLITE_BUSY || (rc == SQLITE_OK && copied < log_frames);
    next_allowed = runtime::Clock::now() + shared->options.retry_gap;
    if (rc == SQLITE_OK) {
      shared->background.fetch_add(1, std::memory_order_relaxed);
      shared->failing = false;
      continue;
    }
    // Another checkpoint held the lock (or a commit was changing the log's index): tried again
    // after the gap.
    if (rc == SQLITE_BUSY) {
      shared->busy.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    shared->failed.fetch_add(1, std::memory_order_relaxed);
    if (!shared->failing) {
      // The cap keeps the log bounded meanwhile; one line per run of failures is enough.
      spdlog::warn("background WAL checkpoint failed error={}",
                   sqlite_error(shared->conn.handle(), rc).message);
      shared->failing = true;
    }
  }
}

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(Connection& writer,
                                                                Options options,
                                                                LogForcing forcing) {
  const char* file = writer.is_open() ? sqlite3_db_filename(writer.handle(), "main") : nullptr;
  if (file == nullptr || *file == '\0') return fail_text("database has no file to checkpoint");
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->forcing = std::move(forcing);
  // No URI, no creation: the file exists and is the writer's.
  auto conn = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(std::move(conn.error()).context("open the checkpoint connection"));
  shared->conn = std::move(*conn);
  // A checkpoint syncs the log and the main file at either setting; NORMAL only keeps this
  // connection's settings in step with the writer's.
  if (auto s = shared->conn.execute_batch("PRAGMA synchronous = NORMAL;"); !s)
    return fail(std::move(s.error()));
  auto thread = runtime::spawn_thread("velt-walckpt", [shared] { run(shared); });
  if (!thread) return fail(std::move(thread.error()));
  sqlite3_wal_hook(writer.handle(), &on_commit, shared.get());
  return std::unique_ptr<WalCheckpointer>(
      new WalCheckpointer(writer.handle(), std::move(shared), std::move(*thread)));
}

WalCheckpointer::WalCheckpointer(sqlite3* writer, std::shared_ptr<Shared> shared,
                                 std::thread thread)
    : writer_(writer), shared_(std::move(shared)), thread_(std::move(thread)) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() {
  {
    std::lock_guard held(shared_->mu);
    if (shared_->joined) return;
    shared_->stopping = true;
  }
  // From here commits checkpoint themselves again; the hook that points at the shared state is
  // gone before the thread is.
  sqlite3_wal_autocheckpoint(writer_, shared_->options.wake_pages);
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  shared_->conn.close();
  std::lock_guard held(shared_->mu);
  shared_->joined = true;
}

bool WalCheckpointer::running() const {
  std::lock_guard held(shared_->mu);
  return !shared_->stopping;
}

WalCheckpointer::Stats WalCheckpointer::stats() const {
  return Stats{.background = shared_->background.load(std::memory_order_relaxed),
               .inline_ = shared_->inline_runs.load(std::memory_order_relaxed),
               .busy = shared_->busy.load(std::memory_order_relaxed),
               .failed = shared_->failed.load(std::memory_order_relaxed)};
}

}  // namespace db
