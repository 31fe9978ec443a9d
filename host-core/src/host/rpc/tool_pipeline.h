// `tools.execute`: one tool call of the agent from its parameters to its result. The call is
// checked (shell, session, busy Bash call), confined (a file tool obeys the session's shell
// sandbox, rpc/tool_confinement.h), decided (permission mode, session grants, or the user through
// `permissions.request`), admitted by the host-wide tool budget, prepared for
// review, run (in the host, as TodoWrite, or in the desktop through `plugins.execute`), reviewed,
// recorded (artifact, audit row) and answered.
//
// A tool's failure is a result (`ok` false, `isError`, `errorCode`). JSON-RPC errors only for
// unreadable parameters (1002 with the reader's text), a host shutting down (1001), an unknown
// session (1007 SESSION_NOT_FOUND), a workspace that cannot be resolved, and storage failures
// (1000).
//
// Locking: the state lock is taken only for short pieces that wait for nothing; never across the
// permission wait, the budget wait, a running tool, a blocking-pool job or the desktop's answer.
// Those waits are kit waits, so the request's budget can drop the call at any of them.
//
// An abandoned call (its request budget ends, or its context is cancelled) leaves nothing behind:
// its cancellation registration and its pending permission request are removed, its desktop
// execution waiter is dropped, its budget place or permit is given back (a file tool's permit
// when its blocking job ends), and a prepared review snapshot is discarded. The guards that do
// this lock the state under a null context, never throw, and are declared before any lock guard
// of their scope, so the lock is released before they run.
//
// Thread safety: runs on a request thread; holds no lock between its steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rpc/handler.h"
#include "runtime/watch.h"
#include "tools/confinement/confinement.h"
#include "tools/tool_call.h"

namespace rpc {

// What one call carries from step to step.
struct ToolCallContext {
  std::chrono::steady_clock::time_point start;
  std::string session_mode;  // the stored mode, normalised
  std::optional<uint64_t> effective_timeout_ms;
  std::optional<std::string> command_shell_id;               // Bash: the effective shell
  // Bash: the stored settings (null when none), read once at the entry for the shell check and
  // the permission mode; read again just before the run.
  std::optional<nlohmann::json> settings;
  std::optional<runtime::WatchReceiver<bool>> cancellation;  // Bash and GenerateImages
  std::string permission_mode;
  std::optional<std::string> workspace;
  std::optional<std::filesystem::path> scratch_dir;
  bool external_path_permission = false;
  // A file tool at a confined sandbox level: the policy the tool obeys and the paths the user
  // allowed for this call (set once the permission step allowed it).
  std::optional<tools::confinement::CallConfinement> confinement;
  // What the call touches that the sandbox denies or protects: the user is asked.
  std::vector<tools::confinement::Finding> confined;
  bool prompted = false;  // a permission request was made
  uint64_t permission_wait_ms = 0;
};

// The whole `tools.execute` request.
HandlerResult tools_execute(const state::SharedStateHandle& state, Outgoing& out,
                            nlohmann::json& params);

}  // namespace rpc
