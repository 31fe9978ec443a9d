#include "rpc/tool_pipeline.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "db/audit_log.h"
#include "app/command_shell.h"
#include "app/settings.h"
#include "rpc/host_permission.h"
#include "rpc/permission_round_trip.h"
#include "rpc/plugin_tools.h"
#include "rpc/scheduled_tools.h"
#include "rpc/todos.h"
#include "scheduled/runs.h"
#include "rpc/tool_confinement.h"
#include "rpc/tool_control.h"
#include "rpc/tool_workspace.h"
#include "common/egress/host_pattern.h"
#include "common/scratch.h"
#include "sessions/rows.h"
#include "sessions/vocabulary.h"
#include "text/utf8.h"
#include "tools/dispatch.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/workspace.h"
#include "turn/artifacts.h"
#include "turn/host_grants.h"
#include "turn/permission_mode.h"
#include "turn/review.h"

namespace rpc {

namespace fs = std::filesystem;
using nlohmann::json;
using permissions::PermissionDecision;

namespace {

JsonRpcError shutting_down() {
  return rpc_err(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
}

// Forgets the call's cancellation registration (and a tombstone of its pair) however the call
// ends, so a later call with the same ids can register.
class CancellationRegistration {
 public:
  CancellationRegistration(const state::SharedStateHandle& state,
                           const tools::ToolsExecuteParams& call)
      : state_(state), call_(call) {}
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { clear_bash_cancellation(state_, call_); }

 private:
  const state::SharedStateHandle& state_;
  const tools::ToolsExecuteParams& call_;
};

// Denies the call's permission request when the call is dropped while the request is open (an
// answered or cancelled request is gone already, so this changes nothing then).
class OpenRequest {
 public:
  OpenRequest(const state::SharedStateHandle& state, const tools::ToolsExecuteParams& call)
      : state_(state), call_(call) {}
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
  ~OpenRequest() {
    if (armed_) cancel_pending_permission(state_, call_);
  }
  void arm() { armed_ = true; }
  void settle() { armed_ = false; }

 private:
  const state::SharedStateHandle& state_;
  const tools::ToolsExecuteParams& call_;
  bool armed_ = false;
};

// Discards a prepared review snapshot unless the call reached its review step.
class PreparedChange {
 public:
  PreparedChange() = default;
  PreparedChange(const PreparedChange&) = delete;
  PreparedChange& operator=(const PreparedChange&) = delete;
  ~PreparedChange() {
    if (change) review::discard_change(*change);
  }
  std::optional<review::PendingChange> change;
};

// An Edit or Write inside the session's own scratch folder runs without asking, but only when
// the path really lies there: the scratch folder, or a folder in it, may be a link to somewhere
// else (the file tools follow it), so the real location of the path, links resolved through its
// deepest existing ancestor, must be inside the canonical scratch folder.
bool scratch_edit_allowed(const fs::path& data_root, std::string_view session_id,
                          const json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return false;
  const fs::path path = it->get<std::string>();
  std::optional<fs::path> scratch_dir = scratch::session_dir(data_root, session_id);
  if (!scratch_dir || !workspace::lexically_inside(*scratch_dir, path)) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return false;
  auto real = workspace::resolve_with_existing_ancestor(workspace::normalize_lexical(path));
  if (!real) return false;
  return workspace::path_is_within(root / "scratch" / std::string(session_id), *real);
}

json admission_refused(const tools::ToolsExecuteParams& call, const ToolCallContext& ctx,
                       const tool_budget::AdmissionError& error) {
  spdlog::warn("tool admission rejected tool={} session_id={} code=HOST_OVERLOADED", call.tool_name,
               call.session_id);
  tools::ToolsExecuteResult result;
  result.tool_call_id = call.tool_call_id;
  result.ok = false;
  result.is_error = true;
  result.content = json{{"error", error.message()}, {"code", "HOST_OVERLOADED"}};
  result.duration_ms = tools::elapsed_ms(ctx.start);
  result.denied = false;
  result.error_code = "HOST_OVERLOADED";
  result.command_shell_id = ctx.command_shell_id;
  return tools::to_json(result);
}

// Records the artifact of a successful Edit or Write inside the workspace. Failures ignored.
void record_artifact(state::AppState& st, const tools::ToolsExecuteParams& call,
                     const ToolCallContext& ctx, const tools::ToolsExecuteResult& outcome) {
  if (!outcome.ok || (call.tool_name != "Edit" && call.tool_name != "Write")) return;
  if (!outcome.content.is_object()) return;
  auto root = outcome.content.find("root");
  auto path = outcome.content.find("path");
  if (root == outcome.content.end() || *root != "workspace" || path == outcome.content.end() ||
      !path->is_string())
    return;
  const fs::path written = path->get<std::string>();
  const fs::path full = ctx.workspace ? fs::path(*ctx.workspace) / written : written;
  (void)artifacts::record_on(st.db.conn, call.session_id, text::to_utf8_lossy(full.native()),
                             call.tool_name == "Write" ? "write" : "edit", call.turn_id);
}

void write_audit(state::AppState& st, const tools::ToolsExecuteParams& call,
                 const ToolCallContext& ctx, const tools::ToolsExecuteResult& outcome) {
  const uint64_t total = tools::elapsed_ms(ctx.start);
  uint64_t spent = ctx.permission_wait_ms + outcome.duration_ms;
  if (spent < ctx.permission_wait_ms) spent = UINT64_MAX;
  json payload = {{"toolName", call.tool_name},
                  {"toolCallId", call.tool_call_id},
                  {"externalPathPermission", ctx.external_path_permission},
                  {"ok", outcome.ok},
                  {"durationMs", outcome.duration_ms},
                  {"errorCode", outcome.error_code ? json(*outcome.error_code) : json(nullptr)},
                  {"prompted", ctx.prompted},
                  {"permissionWaitMs", ctx.permission_wait_ms},
                  {"overheadMs", total > spent ? total - spent : 0},
                  {"totalMs", total}};
  if (outcome.command_shell_id) payload["commandShellId"] = *outcome.command_shell_id;
  (void)audit::append_to(st.db.conn, "tool_execute", call.session_id, std::move(payload));
}

// Where the permission step starts from: the request put to the user (with its answer), or the
// automatic decision.
struct PermissionStart {
  std::optional<permissions::PermissionRequest> request;
  std::optional<runtime::OneShotReceiver<PermissionDecision>> answer;
  std::optional<PermissionDecision> automatic;
};

// Under the state lock: the permission mode, the call's workspace and scratch folder, whether
// the call reaches outside them, then the automatic decision, or a permission request
// registered for the user (arming `open_request` while the lock is still held).
std::expected<PermissionStart, JsonRpcError> start_permission(const state::SharedStateHandle& state,
                                                              const tools::ToolsExecuteParams& call,
                                                              ToolCallContext& ctx,
                                                              OpenRequest& open_request) {
  PermissionStart start;
  auto st = state->lock();
  if (st->shutting_down) return std::unexpected(shutting_down());
  auto mode = permissions::effective_permission_mode(
      st->db, call.session_id,
      call.permission_scope ? std::optional<std::string_view>(*call.permission_scope)
                            : std::nullopt,
      ctx.settings ? &*ctx.settings : nullptr);
  if (!mode) return std::unexpected(internal(mode.error()));
  ctx.permission_mode = mode->value_or("ask");
  auto workspace = resolve_tool_workspace_for_call(*st, call.session_id, call.args);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  ctx.workspace = std::move(*workspace);
  ctx.scratch_dir = scratch::session_dir(st->data_root, call.session_id);
  ctx.external_path_permission =
      requires_external_path_permission(ctx.workspace, ctx.scratch_dir, call.tool_name, call.args);
  const permissions::AutoDecisionInput input{
      .session_id = call.session_id,
      .tool_name = call.tool_name,
      .session_mode = ctx.session_mode,
      .permission_mode = ctx.permission_mode,
      .declared_risk =
          call.declared_risk ? std::optional<std::string_view>(*call.declared_risk) : std::nullopt,
      .plan_safe_actions = call.plan_safe_actions ? &*call.plan_safe_actions : nullptr,
      .external_path = ctx.external_path_permission,
      .leaves_sandbox = call.tool_name == "Bash" && tools::leaves_sandbox(call.args),
      .confined = !ctx.confined.empty(),
  };
  start.automatic =
      permissions::PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
          input, st->session_grants);
  if (!start.automatic && !input.confined && !sessions::is_contract_mode(ctx.session_mode) &&
      (call.tool_name == "Edit" || call.tool_name == "Write") &&
      scratch_edit_allowed(st->data_root, call.session_id, call.args))
    start.automatic = PermissionDecision::AllowOnce;
  if (!start.automatic) {
    std::string reason =
        input.confined
            ? tools::confinement::reason(ctx.confined.front(), ctx.confinement->policy->level())
            : std::string(permissions::reason_for(call.tool_name, ctx.external_path_permission));
    auto created = st->permissions.create_request_with_risk_and_shell(
        call.args, call.session_id, call.tool_call_id, call.tool_name, std::move(reason),
        input.declared_risk, ctx.command_shell_id, ctx.confined);
    st->pending_permissions.register_request(st->permissions, created.request.request_id,
                                             call.session_id, call.tool_call_id);
    start.request = std::move(created.request);
    start.answer = std::move(created.answer);
    ctx.prompted = true;
    open_request.arm();
  }
  return start;
}

// A file tool's confinement by the session's shell sandbox (ctx.confinement, ctx.confined). A
// value is the call's answer: SANDBOX_UNAVAILABLE as a tool result when the setting cannot be
// trusted, or a storage failure.
std::optional<HandlerResult> confine(const state::SharedStateHandle& state,
                                     const tools::ToolsExecuteParams& call, ToolCallContext& ctx) {
  auto confined =
      confine_call(state, call.session_id, ctx.session_mode, call.tool_name, call.args);
  if (!confined) {
    if (code_of(confined.error()) != "SANDBOX_UNAVAILABLE")
      return HandlerResult(std::unexpected(internal(confined.error())));
    return tools::to_json(tools::tool_error_result(
        call.tool_call_id,
        tools::ToolError("SANDBOX_UNAVAILABLE", std::string(confined.error().description())),
        call.args, ctx.start));
  }
  if (*confined && (*confined)->policy->confines()) {
    ctx.confinement.emplace();
    ctx.confinement->policy = std::move((*confined)->policy);
    ctx.confined = std::move((*confined)->findings);
  }
  return std::nullopt;
}

// The permission step, through the wait for the user's answer when there is one. A value is the
// call's answer (a refusal, or a failure); none lets the call go on. A grant for the session is
// recorded under the state lock.
std::optional<HandlerResult> decide_permission(const state::SharedStateHandle& state, Outgoing& out,
                                               const tools::ToolsExecuteParams& call,
                                               ToolCallContext& ctx) {
  if (auto refused = confine(state, call, ctx)) return refused;
  OpenRequest open_request(state, call);  // before any lock guard of this scope
  auto start = start_permission(state, call, ctx, open_request);
  if (!start) return HandlerResult(std::unexpected(std::move(start.error())));
  const PermissionOutcome permission =
      run_permission_phase(state, out, call, ctx, start->request, start->answer, start->automatic);
  open_request.settle();
  if (permission == PermissionOutcome::kDeny || permission == PermissionOutcome::kAborted)
    return HandlerResult(refuse_call(state, call, ctx, permission == PermissionOutcome::kAborted));
  if (permission == PermissionOutcome::kAllowSession) {
    auto st = state->lock();
    permissions::record_session_grant(st->session_grants, call.session_id, call.tool_name);
  }
  // Only what the user was shown: a path that changes before the tool reaches it is refused.
  if (ctx.confinement)
    for (const tools::confinement::Finding& f : ctx.confined)
      ctx.confinement->allowed.push_back(f.path);
  return std::nullopt;
}

// A place in the host-wide tool budget, waited for up to the configured admission time-out
// without the state lock.
std::expected<tool_budget::ToolPermit, tool_budget::AdmissionError> admit(
    const state::SharedStateHandle& state, const tools::ToolsExecuteParams& call) {
  std::shared_ptr<tool_budget::ToolBudget> budget;
  std::chrono::milliseconds admission_timeout;
  {
    auto st = state->lock();
    budget = st->tool_budget;
    admission_timeout = st->tool_admission_timeout;
  }
  return budget->acquire_with_timeout(call.session_id, call.tool_name, admission_timeout);
}

// Takes the review snapshot of the files the call may change (a failure is only logged, and the
// call goes on without one). Hands back the hashline store for the run; the state lock only
// while the data root and the store are read.
std::shared_ptr<tools::hashline::store::HashlineStore> prepare_review(
    const state::SharedStateHandle& state, const tools::ToolsExecuteParams& call,
    const ToolCallContext& ctx, const std::optional<fs::path>& workspace,
    PreparedChange& prepared) {
  fs::path data_root;
  std::shared_ptr<tools::hashline::store::HashlineStore> hashline;
  {
    auto st = state->lock();
    data_root = st->data_root;
    hashline = st->hashline;
  }
  if (auto change = review::prepare_change(data_root, call.session_id, call.tool_call_id, workspace,
                                           ctx.scratch_dir, call.tool_name, call.args);
      !change) {
    spdlog::warn("review snapshot preparation failed session_id={} tool_call_id={} error={}",
                 call.session_id, call.tool_call_id, change.error().message);
  } else {
    prepared.change = std::move(*change);
  }
  return hashline;
}

// Who is asked about a filtered command's hosts in no list: the user, unless the session is a
// plan or goal session (nobody approves a plan's commands one by one) or a scheduled task's run
// goes on in it (nobody is there to answer).
HostAskOptions host_ask_options(const tools::ToolsExecuteParams& call, const ToolCallContext& ctx,
                                const std::optional<std::string>& project_path,
                                const std::optional<std::string>& run_id,
                                std::chrono::milliseconds answer_timeout) {
  HostAskOptions o;
  o.answer_timeout = answer_timeout;
  o.session_id = call.session_id;
  o.tool_call_id = call.tool_call_id;
  o.command_shell_id = ctx.command_shell_id;
  if (auto it = call.args.find("command"); it != call.args.end() && it->is_string())
    o.command = it->get<std::string>();
  o.project_path = project_path;
  o.run_id = run_id;
  if (sessions::is_contract_mode(ctx.session_mode)) {
    o.ask = false;
    o.no_ask_why = "a " + ctx.session_mode + " session does not ask";
  } else if (run_id) {
    o.ask = false;
    o.no_ask_why = "a scheduled run does not ask";
  }
  return o;
}

// A Bash call's shell, checked again just before the run with the settings read afresh (they
// may have changed while the call waited for the user or the budget), its sandbox from the same
// read, and its execution options. A value is the refusal; none lets the call go on, with `bash`
// set for a Bash call.
std::optional<HandlerResult> bash_options(const state::SharedStateHandle& state, Outgoing& out,
                                          const tools::ToolsExecuteParams& call,
                                          ToolCallContext& ctx,
                                          std::optional<tools::BashExecutionOptions>& bash) {
  if (call.tool_name != "Bash") return std::nullopt;
  fs::path data_root;
  std::optional<std::string> unreadable;
  std::optional<std::string> project_path;
  std::vector<std::string> project_hosts;
  std::optional<std::string> run_id;
  std::chrono::milliseconds host_answer_timeout;
  {
    auto st = state->lock();
    host_answer_timeout = st->host_answer_timeout;
    auto settings = st->db.read_app_settings(unreadable);
    if (!settings) return HandlerResult(std::unexpected(internal(settings.error())));
    ctx.settings = std::move(*settings).value_or(nullptr);
    data_root = st->data_root;
    auto project = resolve_persisted_project_workspace(*st, call.session_id);
    if (!project) return HandlerResult(std::unexpected(std::move(project.error())));
    project_path = std::move(*project);
    if (project_path) {
      auto hosts = permissions::project_allowed_hosts(st->db, *project_path);
      if (!hosts) return HandlerResult(std::unexpected(internal(hosts.error())));
      project_hosts = std::move(*hosts);
    }
    auto run = scheduled::running_run_of_session(st->db, call.session_id);
    if (!run) return HandlerResult(std::unexpected(internal(run.error())));
    run_id = std::move(*run);
  }
  const std::optional<json>& stored = ctx.settings;
  auto shell = check_command_shell(stored, call, ctx.start);
  if (!shell) return tools::to_json(shell.error());
  ctx.command_shell_id = *shell;
  // A stored setting that fails its checks, or settings that cannot be read, confine nothing
  // for sure: the call does not run.
  const Result<tools::SandboxSetting> read = stored_sandbox_setting(stored, unreadable, data_root);
  if (!read)
    return tools::to_json(shell_failure_result(
        call, "SANDBOX_UNAVAILABLE", read.error().description(), ctx.command_shell_id, ctx.start));
  const tools::SandboxSetting& setting = *read;
  tools::BashExecutionOptions::Sandbox sandbox;
  sandbox.level =
      tools::sandbox_level(setting, ctx.session_mode, tools::leaves_sandbox(call.args));
  sandbox.network = sandbox.level == "workspace-write" || sandbox.level == "read-only"
                        ? setting.network
                        : true;
  sandbox.network_ask = (sandbox.level == "workspace-write" || sandbox.level == "read-only") &&
                        setting.network_ask;
  sandbox.allowed_hosts = setting.allowed_hosts;
  sandbox.denied_hosts = setting.denied_hosts;
  if (sandbox.network_ask) {
    // What the user allowed for good in this project is answered by the asker, as the user's
    // answers are (never a pattern naming the host); the setting's denied hosts win over it.
    HostAskOptions asking = host_ask_options(call, ctx, project_path, run_id, host_answer_timeout);
    asking.project_hosts = std::move(project_hosts);
    auto asker = HostAsker::make(state, out, std::move(asking));
    if (!asker)
      return tools::to_json(shell_failure_result(call, "SANDBOX_UNAVAILABLE",
                                                 asker.error().description(),
                                                 ctx.command_shell_id, ctx.start));
    sandbox.questions = std::move(*asker);
  }
  if (ctx.workspace && (sandbox.level == "workspace-write" || sandbox.level == "read-only")) {
    auto runner = tools::build_runner_sandbox(
        sandbox.level, setting,
        {fs::path(*ctx.workspace), ctx.scratch_dir, data_root, /*make_empty_paths=*/true});
    if (!runner) {
      tools::ToolsExecuteResult refused =
          shell_failure_result(call, "SANDBOX_UNAVAILABLE", runner.error().description(),
                               ctx.command_shell_id, ctx.start);
      return tools::to_json(refused);
    }
    sandbox.runner = std::move(*runner);
  }
  bash.emplace();
  bash->sandbox = std::move(sandbox);
  bash->timeout_ms = ctx.effective_timeout_ms;
  bash->session_id = call.session_id;
  bash->tool_call_id = call.tool_call_id;
  bash->command_shell_id = *ctx.command_shell_id;
  bash->cancellation = ctx.cancellation;
  bash->notifications = out;
  return std::nullopt;
}

// Runs the tool where it lives: TodoWrite in the host's state, a desktop tool through the
// desktop, a scheduled-task tool under the state lock, any other in the host with the permit.
std::expected<tools::ToolsExecuteResult, JsonRpcError> run_tool(
    const state::SharedStateHandle& state, Outgoing& out, const tools::ToolsExecuteParams& call,
    const ToolCallContext& ctx, const std::optional<fs::path>& workspace,
    const std::shared_ptr<tools::hashline::store::HashlineStore>& hashline,
    const std::optional<tools::BashExecutionOptions>& bash, tool_budget::ToolPermit& permit) {
  tools::ToolsExecuteResult outcome;
  if (call.tool_name == "TodoWrite") {
    auto written = todos::execute_write(state, out, call, ctx.start);
    if (!written) return std::unexpected(std::move(written.error()));
    outcome = std::move(*written);
  } else if (tools::is_desktop_dispatched(call.tool_name)) {
    outcome = execute_plugin_tool(state, out, call, ctx);
  } else if (scheduled_tools::recognizes(call.tool_name)) {
    auto st = state->lock();
    outcome = scheduled_tools::execute(*st, call);
  } else {
    outcome = tools::execute_tool_with_path_access(
        call, workspace, ctx.scratch_dir, ctx.external_path_permission,
        tools::hashline::store::HashlineContext{call.session_id, hashline}, bash ? &*bash : nullptr,
        &permit, ctx.confinement ? &*ctx.confinement : nullptr);
  }
  outcome.tool_call_id = call.tool_call_id;
  return outcome;
}

// A successful call keeps its review snapshot as the change's record, shown in the result;
// otherwise the guard discards it.
void review_outcome(const tools::ToolsExecuteParams& call, PreparedChange& prepared,
                    tools::ToolsExecuteResult& outcome) {
  if (!prepared.change || !outcome.ok) return;
  auto change = review::finalize_change(*prepared.change);
  if (!change) {
    spdlog::warn("review snapshot finalization failed session_id={} tool_call_id={} error={}",
                 call.session_id, call.tool_call_id, change.error().message);
  } else {
    if (outcome.content.is_object()) outcome.content["review"] = change->to_json();
    prepared.change.reset();  // kept: it is the change's record now
  }
}

// Under the state lock: the artifact and the audit row, then the answer.
HandlerResult record_and_answer(const state::SharedStateHandle& state,
                                const tools::ToolsExecuteParams& call, const ToolCallContext& ctx,
                                const tools::ToolsExecuteResult& outcome) {
  auto st = state->lock();
  record_artifact(*st, call, ctx, outcome);
  write_audit(*st, call, ctx, outcome);
  return tools::to_json(outcome);
}

// Everything after the entry checks: decided, admitted, prepared for review, run, reviewed,
// recorded and answered. The guards that undo an abandoned call come before any lock guard of
// their scope.
HandlerResult run_pipeline(const state::SharedStateHandle& state, Outgoing& out,
                           const tools::ToolsExecuteParams& call, ToolCallContext& ctx) {
  if (auto refused = decide_permission(state, out, call, ctx)) return std::move(*refused);
  auto permit = admit(state, call);
  if (!permit) return admission_refused(call, ctx, permit.error());

  const std::optional<fs::path> workspace =
      ctx.workspace ? std::optional<fs::path>(*ctx.workspace) : std::nullopt;
  PreparedChange prepared;
  const auto hashline = prepare_review(state, call, ctx, workspace, prepared);
  std::optional<tools::BashExecutionOptions> bash;
  if (auto refused = bash_options(state, out, call, ctx, bash)) return std::move(*refused);

  auto outcome = run_tool(state, out, call, ctx, workspace, hashline, bash, *permit);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  review_outcome(call, prepared, *outcome);
  return record_and_answer(state, call, ctx, *outcome);
}

}  // namespace

HandlerResult tools_execute(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  ToolCallContext ctx;
  ctx.start = std::chrono::steady_clock::now();
  auto call = tools::read_tools_execute_params(params);
  if (!call) return std::unexpected(rpc_err(1002, call.error().message, "INVALID_PARAMS"));
  const bool bash = call->tool_name == "Bash";
  ctx.effective_timeout_ms =
      bash ? std::optional<uint64_t>(call->timeout_ms.value_or(tools::kBashDefaultTimeoutMs))
           : call->timeout_ms;

  if (bash) {
    {
      auto st = state->lock();
      auto settings = read_settings(st->db);
      if (!settings) return std::unexpected(std::move(settings.error()));
      ctx.settings = std::move(*settings).value_or(nullptr);
    }
    auto shell = check_command_shell(ctx.settings, *call, ctx.start);
    if (!shell) return tools::to_json(shell.error());
    ctx.command_shell_id = *shell;
  }
  {
    auto st = state->lock();
    if (st->shutting_down) return std::unexpected(shutting_down());
    auto mode = sessions::session_mode(st->db, call->session_id);
    if (!mode) return std::unexpected(internal(mode.error()));
    if (!*mode) return std::unexpected(rpc_err(1007, "session not found", "SESSION_NOT_FOUND"));
    ctx.session_mode = std::move(**mode);
  }

  std::optional<CancellationRegistration> registration;
  if (bash || call->tool_name == "GenerateImages") {
    Result<runtime::WatchReceiver<bool>> watch = fail_text("");
    {
      auto st = state->lock();
      watch = st->bash_cancellations.register_call(call->session_id, call->tool_call_id,
                                                   st->shutting_down);
    }
    if (!watch) {
      // The registration of the call already running stays untouched.
      const std::string code = watch.error().code;
      const char* message = code == "TOOL_BUSY"
                                ? "another Bash call is already active for this tool call ID"
                                : "host is shutting down";
      return tools::to_json(
          shell_failure_result(*call, code, message, ctx.command_shell_id, ctx.start));
    }
    registration.emplace(state, *call);
    ctx.cancellation = std::move(*watch);
  }
  return run_pipeline(state, out, *call, ctx);
}

}  // namespace rpc
