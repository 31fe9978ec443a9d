#include "rpc/todos.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "text/chars.h"
#include "text/whitespace.h"

namespace rpc::todos {

namespace {

using nlohmann::json;

constexpr size_t kCurrentChars = 80;

// The item's content on one line: runs of white space become one space; longer than 80
// characters, it keeps 79 and an ellipsis.
std::string one_line(std::string_view content) {
  std::string out;
  for (std::string_view word : text::split_white_space(content)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (text::char_count(out) > kCurrentChars) {
    out = std::string(text::clip_chars(out, kCurrentChars - 1));
    out += "\u2026";
  }
  return out;
}

}  // namespace

Summary summary_of(const ::todos::TodoSnapshot& snapshot) {
  Summary s;
  for (const auto& t : snapshot.todos) {
    if (t.status == "completed") ++s.completed;
    if (t.status == "cancelled") ++s.cancelled;
    if (t.status == "in_progress") ++s.in_progress;
  }
  const uint64_t n = snapshot.todos.size();
  s.total = n > s.cancelled ? n - s.cancelled : 0;
  return s;
}

tools::ToolsExecuteResult success(const tools::ToolsExecuteParams& call,
                                  const ::todos::TodoSnapshot& snapshot, const Summary& summary,
                                  const std::vector<std::string>& warnings,
                                  std::chrono::steady_clock::time_point started) {
  std::string text = fmt::format("Checklist updated: {}/{} completed", summary.completed,
                                 summary.total);
  if (summary.cancelled != 0) text += fmt::format(", {} cancelled", summary.cancelled);
  for (const auto& t : snapshot.todos) {
    if (t.status != "in_progress") continue;
    text += fmt::format("; current: {}", one_line(t.content));
    break;
  }
  for (const auto& w : warnings) text += fmt::format(" [{}]", w);

  tools::ToolsExecuteResult r;
  r.tool_call_id = call.tool_call_id;
  r.ok = true;
  r.content = {{"text", std::move(text)},
               {"revision", snapshot.revision},
               {"summary",
                {{"completed", summary.completed},
                 {"total", summary.total},
                 {"inProgress", summary.in_progress},
                 {"cancelled", summary.cancelled}}},
               {"warnings", warnings}};
  r.duration_ms = tools::elapsed_ms(started);
  return r;
}

tools::ToolsExecuteResult refused(const tools::ToolsExecuteParams& call, std::string_view code,
                                  std::string_view message, bool denied,
                                  std::chrono::steady_clock::time_point started) {
  tools::ToolsExecuteResult r;
  r.tool_call_id = call.tool_call_id;
  r.ok = false;
  r.is_error = true;
  r.content = {{"code", code}, {"error", message}};
  r.duration_ms = tools::elapsed_ms(started);
  r.error_code = std::string(code);
  if (denied) r.denied = true;
  return r;
}

std::expected<json, JsonRpcError> get_from(state::AppState& state, const std::string& session_id) {
  if (text::is_blank(session_id))
    return std::unexpected(rpc_err(1002, "sessionId required", "INVALID_ARGUMENT"));
  if (session_id.starts_with("native-tarn:"))
    return std::unexpected(
        rpc_err(1002, "native Tarn sessions keep no Desktop checklist", "INVALID_ARGUMENT"));
  auto snap = ::todos::get(state.db.conn, session_id);
  if (!snap) return std::unexpected(rpc_err(1000, shown_text(snap.error()), "INTERNAL"));
  if (!*snap) return std::unexpected(rpc_err(1007, "session not found", "NOT_FOUND"));
  return (*snap)->to_json();
}

std::expected<tools::ToolsExecuteResult, JsonRpcError> execute_write(
    const state::SharedStateHandle& state, Outgoing& out, const tools::ToolsExecuteParams& call,
    std::chrono::steady_clock::time_point started) {
  if (call.permission_scope)
    return refused(call, "TOOL_DENIED", "TodoWrite is not available to delegated subagent calls",
                   true, started);
  auto input = ::todos::normalize_input(call.args);
  if (!input) return refused(call, "INVALID_ARGUMENT", input.error().message, false, started);

  Result<std::variant<::todos::TodoSnapshot, ::todos::Refusal>> replaced = fail_text("");
  {
    auto st = state->lock();
    if (st->shutting_down)
      return std::unexpected(rpc_err(1001, "host is shutting down", "HOST_SHUTTING_DOWN"));
    replaced = ::todos::replace_for_turn(st->db.conn, call.session_id, call.turn_id, input->items);
  }
  if (!replaced) return std::unexpected(rpc_err(1000, shown_text(replaced.error()), "INTERNAL"));
  if (auto* refusal = std::get_if<::todos::Refusal>(&*replaced)) {
    switch (*refusal) {
      case ::todos::Refusal::kSessionMissing:
        return refused(call, "NOT_FOUND", "session not found", false, started);
      case ::todos::Refusal::kNotAgentMode:
        return refused(call, "TOOL_DISABLED_IN_PLAN", "TodoWrite requires Agent mode", true,
                       started);
      case ::todos::Refusal::kNoTurn:
        return refused(call, "TOOL_TURN_CANCELLED",
                       "TodoWrite requires the running turn of the calling session", false,
                       started);
      case ::todos::Refusal::kTurnNotRunning:
        return refused(call, "TOOL_TURN_CANCELLED",
                       "the calling turn is no longer running for this session", false, started);
    }
  }
  const auto& snapshot = std::get<::todos::TodoSnapshot>(*replaced);
  send_notification(out, "todos.changed", snapshot.to_json());
  const Summary summary = summary_of(snapshot);
  spdlog::info(
      "session checklist updated session_id={} turn_id={} revision={} completed={} total={} "
      "in_progress={} cancelled={} warnings={}",
      snapshot.session_id, call.turn_id.value_or(""), snapshot.revision, summary.completed,
      summary.total, summary.in_progress, summary.cancelled, input->warnings.size());
  return success(call, snapshot, summary, input->warnings, started);
}

}  // namespace rpc::todos
