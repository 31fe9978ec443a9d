// The application state of serve mode: the one object owning the host's long-lived resources
// (database, secret store, plug-in manager, capability registries, permission manager, tool
// budget, hashline store and the small registries that connect requests with each other),
// shared by the serve loop, every request and the background sync loop behind one FairMutex
// (granted in arrival order).
//
// Locking rule: every field is read and written only while the SharedState's lock is held,
// except the shared handles `config_sync_lock`, `config_sync_running`, `tool_budget` and
// `hashline`, which a task may copy under the lock and use after releasing it (each has its own
// synchronisation). The secret store, the audit log and the database have no locks of their
// own and are reached under this one.
//
// `handshake_done` and `shutting_down` each change once, under the lock, through
// mark_handshake_done() and shutdown(), which also set their mirrors in `gate_flags`; the
// dispatcher's gate reads the mirrors through SharedState without queueing for the lock (its
// answers are those of a locked read: a flag set before the gate looks is seen).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/capability_registries.h"
#include "db/model.h"
#include "db/time_budget.h"
#include "error.h"
#include "plugins/registry.h"
#include "runtime/cancel.h"
#include "runtime/condvar.h"
#include "runtime/fair_mutex.h"
#include "runtime/handoff.h"
#include "runtime/oneshot.h"
#include "secrets/store.h"
#include "app/state_registries.h"
#include "app/transcript_check.h"
#include "tools/hashline/store.h"
#include "tools/workspace.h"
#include "turn/host_grants.h"
#include "turn/permissions.h"
#include "tools/tool_budget.h"

namespace state {

// The two flags of the dispatcher's gate, mirrored for reading without the state lock, and the
// wait for the first of them. Thread safety: every member may be used from any thread.
struct GateFlags {
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> shutting_down{false};

  // Sets `handshake_done` and wakes every wait_for_handshake().
  void set_handshake_done();
  // Returns once `handshake_done` is set. A kit wait (runtime/condvar.h): throws
  // runtime::Cancelled when the calling thread's context gives up first.
  void wait_for_handshake() const;

 private:
  mutable std::mutex mu_;  // orders the flag's setting with a waiter's look at it
  mutable runtime::CondVar handshake_set_{runtime::Handoff::kNo};
};

struct AppState {
  std::filesystem::path data_root;
  db::model::Database db;
  secrets::SecretStore secrets;
  workspace::WorkspaceState workspace;
  permissions::PermissionManager permissions;
  plugins::registry::PluginManager plugins;
  mcp_servers::McpServerRegistry mcp_servers;
  user_skills::UserSkillRegistry skills;
  user_subagents::UserSubagentRegistry subagents;
  // Held by a configuration-sync run for its whole length, after the state lock is released.
  std::shared_ptr<runtime::FairMutex> config_sync_lock;
  // True while a configuration-sync run is in progress; read without the state lock.
  std::shared_ptr<std::atomic<bool>> config_sync_running;
  // Monotonic instant at which open() ran; uptime is measured from it.
  runtime::TimePoint started_at;
  // Session id -> session-wide permission grants.
  permissions::SessionGrants session_grants;
  // Session id -> the hosts its commands may reach, or not, as the user answered for the session.
  permissions::HostGrants host_grants;
  // Execution id -> the waiting plug-in tool call's channel for the desktop's result.
  std::unordered_map<std::string, runtime::OneShotSender<nlohmann::json>> plugin_executions;
  RateWindow plugin_import_rate;
  RateWindow plugin_import_batch_rate;
  RateWindow plugin_delete_rate;
  std::shared_ptr<tool_budget::ToolBudget> tool_budget;
  // How long a tool call waits for tool capacity before it is refused (tests shorten it).
  std::chrono::milliseconds tool_admission_timeout = tool_budget::kPipelineTimeout;
  // How long a host request waits for the user's answer (tests shorten it).
  std::chrono::milliseconds host_answer_timeout = permissions::kHostAnswerTimeout;
  // Running Bash calls' cancellation watches and the tombstones of aborts that came first.
  BashCancellations bash_cancellations;
  // Permission request id -> (session id, tool call id) of the waiting call.
  PendingPermissions pending_permissions;
  std::shared_ptr<tools::hashline::store::HashlineStore> hashline;
  // Set by the first matching `app.handshake`; never cleared.
  bool handshake_done = false;
  // Set by shutdown(); never cleared.
  bool shutting_down = false;
  // Mirrors of the two flags above, readable without the lock.
  std::shared_ptr<GateFlags> gate_flags = std::make_shared<GateFlags>();
  // What this start found damaged or missing in the data root and what it did about it (the
  // database recovered, a missing machine key), as `app.health` answers it under
  // "dataRecovery"; null when there was nothing to say.
  nlohmann::json data_recovery;

  // Sets `handshake_done` and its mirror, and the first time, when this start delivers a
  // database recovery's report, removes it from the database (db::recovery::clear_report): a
  // start cut short before its handshake leaves it to the next. Called with the lock held.
  void mark_handshake_done();

  // Counts, under "dataRecovery" / "transcripts", a session whose row and index were brought in
  // line with its transcript (sessions/transcript_follow.h), listing the first 20. Called with the
  // lock held.
  void note_transcript_followed(const std::string& session_id);

  // Opens every resource for a data root whose folders already exist, in this order: the
  // database (migrated, maintained; recovered first when it is damaged, or the recovery an
  // earlier start was cut short in finished, db/recovery.h, whose report this start delivers
  // until one has answered the handshake: the
  // message rows of sessions that lost their row are dropped before the orphaned-session sweep
  // rebuilds those sessions from their transcripts, and rows whose parent stayed lost are settled
  // after it, when it ran whole; when it did not, they are kept and a later start whose sweep runs
  // whole settles them), scheduled-task recovery, the orphaned-session sweep and the
  // pass over unfinished replies (warn and go on), the secret store, the settings'
  // proxy/policy/market channel (unreadable settings count as none), the plug-in manager, plug-in
  // provider reconciliation (warn and go on), the capability registries. Fails with the first fatal
  // step's error.
  static Result<AppState> open(const std::filesystem::path& data_root);

  // Marks the host as shutting down (the flag and its mirror); cancels running Bash calls, denies
  // pending permission requests, drops abort tombstones and closes plug-in execution waiters.
  // Session grants and rate windows stay. Called once, by the serve loop, with the lock held.
  // Cannot fail.
  void shutdown();
};

// The state behind its lock (granted in arrival order), with lock-free reads of the two flags
// that the dispatcher's gate checks and of the database's read-only connections, and the queue of
// sessions handed over to the background transcript check.
class SharedState : public runtime::FairGuarded<AppState> {
 public:
  explicit SharedState(AppState state);

  bool handshake_done() const { return flags_->handshake_done.load(std::memory_order_acquire); }
  // Returns once the handshake is done; throws runtime::Cancelled when the calling thread's
  // context gives up first (GateFlags::wait_for_handshake).
  void wait_for_handshake() const { flags_->wait_for_handshake(); }
  bool shutting_down() const { return flags_->shutting_down.load(std::memory_order_acquire); }

  // The database's read-only connections (db/read_pool.h), reached without the lock: a read that
  // runs on one of them holds up no other request. Null when the database has none.
  const std::shared_ptr<db::ReadPool>& readers() const { return readers_; }

  // Sessions handed over to the background transcript check (app/transcript_check.h), reached
  // without the lock by a request that must not wait for it.
  TranscriptChecks& transcript_checks() const { return *transcript_checks_; }

  // Runs `read` (a function of a db::Connection& that answers a Result) in one read transaction
  // on a read-only connection, without the lock; on the database's own connection under the lock
  // when there are no read-only connections. A read may scan the history for long: meanwhile the
  // thread gives up its turn among the request threads (runtime/handoff.h), so queued requests
  // start at once on another one instead of after the scheduler notices a job that computes for
  // long. A failure to take a connection is the answer.
  //
  // The read stops where the calling thread's request gives up (runtime/cancel.h): a request
  // already cancelled or past its deadline reads nothing, and one that gives up during the read
  // has its running statement cut off (db/time_budget.h); either way this throws
  // runtime::Cancelled, as every wait of the kit does, instead of answering the cut-off read.
  template <class F>
  std::invoke_result_t<F&, db::Connection&> read_snapshot(F&& read) {
    runtime::check_current();
    if (readers_) {
      auto lease = readers_->lease();
      if (!lease) return std::unexpected(std::move(lease.error()));
      runtime::HandoffScope scanning;
      auto answer = read(lease->conn());
      if (!answer && lease->stopped()) runtime::check_current();
      return answer;
    }
    auto held = lock();
    db::TimeBudget watch(held->db.conn, runtime::current_ctx_shared());
    auto answer = read(held->db.conn);
    if (!answer && watch.stopped()) runtime::check_current();
    return answer;
  }

 private:
  std::shared_ptr<const GateFlags> flags_;
  std::shared_ptr<db::ReadPool> readers_;
  std::shared_ptr<TranscriptChecks> transcript_checks_ = std::make_shared<TranscriptChecks>();
};
// Copies go to every request and to background tasks; the state lives until the last is gone.
using SharedStateHandle = std::shared_ptr<SharedState>;

}  // namespace state
