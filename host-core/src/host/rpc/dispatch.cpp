#include "rpc/dispatch.h"

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/change_stamp.h"
#include "db/projects.h"
#include "rpc/config_sync_rpc.h"
#include "rpc/error_mappers.h"
#include "rpc/method_table.h"
#include "rpc/scheduled_rpc.h"
#include "sessions/collaboration/operations.h"

namespace rpc {

namespace {

using Value = nlohmann::json;

std::unique_ptr<TestingHooks>& hooks_slot() {
  static std::unique_ptr<TestingHooks> hooks;
  return hooks;
}

// A non-negative integer gives its low 32 bits; anything else (absent, negative, a fraction, a
// string) counts as 0.
uint32_t protocol_version_of(const Value& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("protocolVersion");
  if (it == params.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  const int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint32_t>(v);
}

// The project id stored under app/currentProjectId: a JSON integer, or a string holding a
// decimal signed 64-bit integer (optional sign).
std::optional<int64_t> stored_project_id(const Value& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  int64_t out = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return out;
}

// The folder of the last project, none when no usable project is remembered; fails only when
// the database cannot be read.
Result<std::optional<std::string>> last_workspace_folder(db::model::Database& db) {
  auto stored = db.kv_get("app", "currentProjectId");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>();
  auto id = stored_project_id(**stored);
  if (!id) return std::optional<std::string>();
  auto path = db::repositories::project_path(db, *id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path || (*path)->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(**path));
}

// What the handshake last read about the last project, kept until anything is committed to the
// database (see db/change_stamp.h): the desktop handshakes often and the answer rarely changes.
// It belongs to one state, held weakly so that a state opened later in the process (tests open
// many) can never be answered from another's database; it has its own mutex because two states
// have two locks.
struct LastWorkspaceMemo {
  std::mutex mu;
  std::weak_ptr<const state::SharedState> owner;
  db::CommittedMemo<std::optional<std::string>> folder;
};

LastWorkspaceMemo& last_workspace_memo() {
  static LastWorkspaceMemo memo;
  return memo;
}

bool same_owner(const std::weak_ptr<const state::SharedState>& a,
                const state::SharedStateHandle& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Reopens the workspace of the last project; every failure leaves the workspace as it is. The
// folder itself is opened anew each time, since the file system may have changed under it.
// Called with the state's lock held.
void restore_last_workspace(const state::SharedStateHandle& handle, state::AppState& st) {
  Result<std::optional<std::string>> folder = std::optional<std::string>();
  {
    LastWorkspaceMemo& memo = last_workspace_memo();
    std::lock_guard lk(memo.mu);
    if (!same_owner(memo.owner, handle)) {
      memo.owner = handle;
      memo.folder = {};
    }
    folder = memo.folder.get(st.db.conn, [&] { return last_workspace_folder(st.db); });
  }
  if (!folder || !*folder) return;
  st.workspace.set(**folder);
}

// The answer never changes; building it once spares every handshake the initializer lists.
const Value& handshake_answer() {
  static const Value answer{
      {"capabilities",
       {"tools", "sessions", "providers", "secrets", "plugins", "permissions", "scheduled",
        "artifacts", "plans", "search", "turns", "notifications"}},
      {"protocolVersion", kProtocolVersion},
      {"version", std::string(kHostVersion)}};
  return answer;
}

HandlerResult handshake(const state::SharedStateHandle& state, const Value& params) {
  uint32_t client = protocol_version_of(params);
  if (client != kProtocolVersion)
    return std::unexpected(rpc_err(1011,
                                   "protocol mismatch: client=" + std::to_string(client) +
                                       " host=" + std::to_string(kProtocolVersion),
                                   "PROTOCOL_MISMATCH"));
  auto st = state->lock();
  st->mark_handshake_done();
  restore_last_workspace(state, *st);
  return handshake_answer();
}

// The two flags each change once, under the state lock; their mirrors give the answers of a
// locked read without queueing every request behind the lock one extra time.
std::optional<JsonRpcError> gate(const state::SharedStateHandle& state) {
  if (!state->handshake_done()) return rpc_err(1001, "handshake required", "UNAUTHORIZED");
  if (state->shutting_down()) return rpc_err(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
  return std::nullopt;
}

constexpr std::string_view kCollaborationPrefix = "session.collaboration.";

HandlerResult collaboration(const state::SharedStateHandle& state, std::string_view method,
                            const Value& params) {
  auto st = state->lock();
  auto result = session_collaboration::handle(st->db, method, params);
  if (!result) return std::unexpected(session_collaboration_rpc_err(std::move(result.error())));
  return std::move(*result);
}

HandlerResult config_sync_family(const state::SharedStateHandle& state, Outgoing& out,
                                 std::string_view method, const Value& params) {
  auto result = config_sync_rpc::handle(params, state, method, out);
  if (!result) return std::unexpected(config_sync_rpc_err(result.error()));
  return std::move(*result);
}

// The owner answers with finished error objects, unknown names of the family included.
HandlerResult scheduled_family(const state::SharedStateHandle& state, std::string_view method,
                               Value params) {
  auto st = state->lock();
  return scheduled_rpc::handle(*st, method, std::move(params));
}

}  // namespace

// Order of checks: `app.handshake` is answered at once (no gate, so it works also while the host
// shuts down; what it reads of the last project is kept until anything is committed to the
// database, see db/change_stamp.h); every other method first passes the gate (which reads the
// state's mirrored flags, see app/state.h, so it does not queue for the state lock), then is
// matched by name:
//  - a name of at least 22 bytes beginning "session.collaboration." goes whole to the
//    collaboration operations, under the state lock, their failures through
//    session_collaboration_rpc_err;
//  - a name beginning "configSync." goes whole to config_sync_rpc::handle, its failures through
//    config_sync_rpc_err;
//  - then the exact names of the method table;
//  - then a name beginning "scheduled." goes whole to scheduled_rpc::handle with the state locked
//    for the whole call, its error objects passed on unchanged;
//  - then the testing hooks' methods, when a testing host installed them;
//  - an unknown name is -32601.
// The owners of the three families answer every name under their prefix, unknown ones included.
HandlerResult handle_request(const state::SharedStateHandle& state, Outgoing& out,
                             std::string_view method, Value params) {
  if (method == "app.handshake") return handshake(state, params);
  if (auto refused = gate(state)) return std::unexpected(std::move(*refused));
  if (method.size() >= kCollaborationPrefix.size() && method.starts_with(kCollaborationPrefix))
    return collaboration(state, method, params);
  if (method.starts_with(kConfigSyncPrefix)) return config_sync_family(state, out, method, params);
  if (Handler handler = find_method(method)) return handler(state, out, params);
  if (method.starts_with(kScheduledPrefix))
    return scheduled_family(state, method, std::move(params));
  if (const TestingHooks* hooks = testing_hooks(); hooks && hooks->methods) {
    if (auto r = hooks->methods(method, params, out)) return std::move(*r);
  }
  return std::unexpected(rpc_err(-32601, "method not found: " + std::string(method), "NOT_FOUND"));
}

void install_testing_hooks(TestingHooks hooks) {
  hooks_slot() = std::make_unique<TestingHooks>(std::move(hooks));
}

const TestingHooks* testing_hooks() { return hooks_slot().get(); }

}  // namespace rpc
