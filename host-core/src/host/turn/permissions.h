// The permission manager: whether one tool call may run without asking the user, the requests
// that wait for the user's answer, and the hand-over of each answer to the call that waits.
//
// Decisions (pure, permission_rules.cpp):
//   - risk of a call (`tool_risk_with_declared`): Read, Glob, Grep, TodoWrite, ScheduledTaskList
//     low; Edit, Write, Bash, ComputerUse, GenerateImages high; a "plugin_" tool its declared
//     risk ("high" high, "low" low, any other text medium, compared exactly); everything else,
//     "plugin_" tools without a declared risk included, medium. A declared risk on any other
//     tool is ignored.
//   - the tools a plan or goal session may run (`plan_mode_allows`);
//   - the automatic decision (`evaluate_auto_with_permission_mode_and_risk_and_path`), in order:
//     the plan/goal gate (deny), a Bash call that asks to leave the shell sandbox (deny in a
//     plan or goal session, else ask: never "auto", never a session grant), a file-tool call that
//     touches what the session's shell sandbox denies or protects
//     (tools/confinement/confinement.h; the same: deny in a plan or goal session, else ask),
//     then for an external path: "auto" allow-once, a session grant allow-session, else ask;
//     otherwise: low risk allow-once, "accept-edits" with Edit/Write allow-once, "auto"
//     allow-once, a session grant allow-session, else ask.
//   - the reason shown with a request (`reason_for`) and the error code of a refused call
//     (`denial_code`).
//
// Requests (this file): each has a random UUID v4 id, a sequence number (the first request of
// the process has 1) and its creation time; the waiting call holds the receiving end of a
// one-shot channel, the manager the sending end. Each request is answered at most once: its
// entry is removed before its sender is used.
//
// Abandoned requests: a request whose waiting call has gone (its receiver was dropped, for
// example when the call's request budget ran out) is removed at the start of every operation
// of the manager, so it is never listed and answering it gives "NOT_FOUND". The host's registry
// of pipeline requests (app/state_registries.h) drops such ids at its next operation.
//
// Thread safety: none of its own. It lives in the application state and every operation runs
// while the caller holds the state lock; sending an answer never blocks. The receiving end
// handed out is waited on without the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "runtime/oneshot.h"
#include "tools/confinement/confinement.h"

namespace permissions {

enum class Risk { Low, Medium, High };
// AllowAlways answers a host request only (stored in the project's allowed hosts); a tool call
// answered so is denied, as any word that is not its own.
enum class PermissionDecision { AllowOnce, AllowSession, Deny, AllowAlways };

// "low", "medium", "high".
std::string_view to_string(Risk r);
// "allow-once", "allow-session", "deny", "allow-always".
std::string_view to_string(PermissionDecision d);
// The risk word of a tool that declares none, as the tool catalogue shows it.
std::string tool_risk_word(std::string_view tool_name);
// Exactly one of the four decision words; anything else is none.
std::optional<PermissionDecision> parse_decision(std::string_view text);

// Session id -> the tool names the user allowed for the rest of that session, in the order the
// allow-session decisions were taken (a name may repeat). Held by the application state.
using SessionGrants = std::unordered_map<std::string, std::vector<std::string>>;

// Appends the tool to the session's list (created when missing); called every time a call
// proceeds under allow-session, also when that came from the list itself.
void record_session_grant(SessionGrants& grants, std::string_view session_id,
                          std::string_view tool_name);
bool has_session_grant(const SessionGrants& grants, std::string_view session_id,
                       std::string_view tool_name);

// What a host request asks: may the command of a Bash call reach this host and port through
// the filtering proxy (its `shellSandbox.network` is "ask" and neither host list names it).
struct HostAsked {
  std::string host;  // normalised, as the client asked for it
  uint16_t port = 0;
  std::string command;  // the call's command line, previewed
};

// One request as announced to the desktop (notification `permissions.request`).
struct PermissionRequest {
  std::string request_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  Risk risk = Risk::Medium;
  nlohmann::json args_preview;
  std::string reason;
  std::optional<std::string> command_shell_id;
  // A Bash call whose args.sandbox is "none": allowed, it runs outside the shell sandbox.
  bool leaves_sandbox = false;
  // A file-tool call: the paths it touches that the shell sandbox denies or protects (why the
  // user is asked whatever the mode or the session's grants).
  std::vector<tools::confinement::Finding> confined;
  // A host request (kind "host"): the connection it holds; none for a tool call's request.
  std::optional<HostAsked> host;
};

// A waiting request as listed to the desktop: the request and its creation time.
struct PendingPermission {
  PermissionRequest request;
  int64_t created_at_ms = 0;
};

// Notification params: requestId, sessionId, toolCallId, toolName, risk, argsPreview, reason,
// commandShellId only when present, leavesSandbox (true) only when the call leaves the sandbox,
// confined (tools::confinement::to_json of each) only when it is not empty, and for a host
// request kind "host", host, port and command.
nlohmann::json to_json(const PermissionRequest& r);
// As above plus createdAt (RFC 3339 UTC with milliseconds and Z).
nlohmann::json to_json(const PendingPermission& p);

// The inputs of the automatic decision.
struct AutoDecisionInput {
  std::string_view session_id;
  std::string_view tool_name;
  std::string_view session_mode;     // the stored mode, normalised ("agent", "plan", "goal")
  std::string_view permission_mode;  // the effective permission mode (permission_mode.h)
  std::optional<std::string_view> declared_risk;
  const std::vector<std::string>* plan_safe_actions = nullptr;  // null: absent
  bool external_path = false;  // the call reaches outside the workspace and scratch folder
  bool leaves_sandbox = false; // a Bash call with args.sandbox "none"
  bool confined = false;       // a file-tool call touching what the shell sandbox confines
};

class PermissionManager {
 public:
  PermissionManager() = default;
  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;
  PermissionManager(PermissionManager&&) = default;
  PermissionManager& operator=(PermissionManager&&) = default;

  // --- decisions (pure; permission_rules.cpp) ---
  static Risk tool_risk_with_declared(std::string_view tool_name,
                                      std::optional<std::string_view> declared_risk);
  static bool plan_mode_allows(std::string_view tool_name);
  // None means the user must be asked. Changes nothing.
  static std::optional<PermissionDecision> evaluate_auto_with_permission_mode_and_risk_and_path(
      const AutoDecisionInput& in, const SessionGrants& grants);

  // --- requests ---
  struct Created {
    PermissionRequest request;
    runtime::OneShotReceiver<PermissionDecision> answer;
  };
  // Makes a request (risk from the declared risk, args previewed), stores it and returns it with
  // the end on which the caller waits for the answer. Cannot fail.
  Created create_request_with_risk_and_shell(
      const nlohmann::json& args, std::string session_id, std::string tool_call_id,
      std::string tool_name, std::string reason, std::optional<std::string_view> declared_risk,
      std::optional<std::string> command_shell_id,
      std::vector<tools::confinement::Finding> confined = {});

  // A host request of a running Bash call (toolName "Bash", risk high, argsPreview {command}).
  // Cannot fail.
  Created create_host_request(std::string session_id, std::string tool_call_id,
                              std::optional<std::string> command_shell_id, HostAsked host,
                              std::string reason);

  // The waiting requests (of one session when given), oldest first: by creation time, then by
  // sequence number.
  std::vector<PendingPermission> pending_requests(std::optional<std::string_view> session_id);

  // Removes the request and delivers the decision (a waiter that left meanwhile is not an error);
  // AllowAlways reaches a tool call's request as Deny. Fails with "NOT_FOUND", changing nothing,
  // when no such request waits.
  Status resolve(std::string_view request_id, PermissionDecision decision);

  // Removes the oldest request of the tool call and answers it deny; false when there is none.
  bool cancel_for_tool(std::string_view session_id, std::string_view tool_call_id);

  // Removes the request and answers it deny (shutdown); false when it does not wait.
  bool deny(std::string_view request_id);

  // Drops every request whose waiting call has gone. Every operation above starts with it.
  void prune_abandoned();

  // As of the last operation (no pruning).
  bool contains(std::string_view request_id) const;
  size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    runtime::OneShotSender<PermissionDecision> reply;
    PermissionRequest request;
    int64_t created_at_ms = 0;
    uint64_t sequence = 0;
  };
  std::map<std::string, Pending, std::less<>> pending_;
  uint64_t sequence_ = 0;
};

// The reason shown with a request, first matching row: external path "Accesses a path outside
// the session workspace"; Edit/Write "Modifies files in your workspace"; Bash "Runs a shell
// command in your workspace"; "mcp_" "MCP server tool requires approval"; "plugin_"
// "Plugin-provided tool requires approval"; else "High-risk tool requires approval".
std::string_view reason_for(std::string_view tool_name, bool external_path);

// The error code of a refused call: TOOL_ABORTED when cancelled; in a plan or goal session, for
// a tool the plan list does not hold, EDIT_/WRITE_/PLUGIN_/TOOL_DISABLED_IN_PLAN; else
// TOOL_DENIED.
std::string_view denial_code(std::string_view session_mode, std::string_view tool_name,
                             bool aborted);

// The display copy of a JSON value: strings longer than 2000 characters (Unicode scalar
// values) are cut to 2000 followed by "… (+N chars)"; arrays and objects are copied element by
// element. Values nest at most 128 levels (the JSON reader's limit), so the recursion is bounded.
nlohmann::json preview_value(const nlohmann::json& value);

inline constexpr size_t kPreviewMaxChars = 2000;

}  // namespace permissions
