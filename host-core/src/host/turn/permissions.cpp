#include "turn/permissions.h"

#include "tools/confinement/sandbox_policy.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "text/chars.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace permissions {

using json = nlohmann::json;

std::string_view to_string(Risk r) {
  switch (r) {
    case Risk::Low:
      return "low";
    case Risk::Medium:
      return "medium";
    case Risk::High:
      return "high";
  }
  return "medium";
}

std::string_view to_string(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::AllowOnce:
      return "allow-once";
    case PermissionDecision::AllowSession:
      return "allow-session";
    case PermissionDecision::Deny:
      return "deny";
    case PermissionDecision::AllowAlways:
      return "allow-always";
  }
  return "deny";
}

std::optional<PermissionDecision> parse_decision(std::string_view text) {
  if (text == "allow-once") return PermissionDecision::AllowOnce;
  if (text == "allow-session") return PermissionDecision::AllowSession;
  if (text == "deny") return PermissionDecision::Deny;
  if (text == "allow-always") return PermissionDecision::AllowAlways;
  return std::nullopt;
}

json to_json(const PermissionRequest& r) {
  json out = json::object();
  out["requestId"] = r.request_id;
  out["sessionId"] = r.session_id;
  out["toolCallId"] = r.tool_call_id;
  out["toolName"] = r.tool_name;
  out["risk"] = std::string(to_string(r.risk));
  out["argsPreview"] = r.args_preview;
  out["reason"] = r.reason;
  if (r.command_shell_id) out["commandShellId"] = *r.command_shell_id;
  if (r.leaves_sandbox) out["leavesSandbox"] = true;
  if (!r.confined.empty()) {
    json confined = json::array();
    for (const tools::confinement::Finding& f : r.confined)
      confined.push_back(tools::confinement::to_json(f));
    out["confined"] = std::move(confined);
  }
  if (r.host) {
    out["kind"] = "host";
    out["host"] = r.host->host;
    out["port"] = r.host->port;
    out["command"] = r.host->command;
  }
  return out;
}

json to_json(const PendingPermission& p) {
  json out = to_json(p.request);
  out["createdAt"] = db::ms_to_ts(p.created_at_ms);
  return out;
}

json preview_value(const json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // Short strings (most of them) are copied without counting every character.
      if (s.size() <= kPreviewMaxChars) return value;
      const size_t chars = text::char_count(s);
      if (chars <= kPreviewMaxChars) return value;
      std::string cut(text::clip_chars(s, kPreviewMaxChars));
      cut += fmt::format("\u2026 (+{} chars)", chars - kPreviewMaxChars);
      return cut;
    }
    case json::value_t::array: {
      json out = json::array();
      out.get_ref<json::array_t&>().reserve(value.size());
      for (const auto& v : value) out.push_back(preview_value(v));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, v] : value.items()) out[k] = preview_value(v);
      return out;
    }
    default:
      return value;
  }
}

PermissionManager::Created PermissionManager::create_request_with_risk_and_shell(
    const json& args, std::string session_id, std::string tool_call_id, std::string tool_name,
    std::string reason, std::optional<std::string_view> declared_risk,
    std::optional<std::string> command_shell_id,
    std::vector<tools::confinement::Finding> confined) {
  prune_abandoned();
  PermissionRequest request;
  request.request_id = text::new_uuid_v4();
  request.session_id = std::move(session_id);
  request.tool_call_id = std::move(tool_call_id);
  request.risk = tool_risk_with_declared(tool_name, declared_risk);
  request.tool_name = std::move(tool_name);
  request.args_preview = preview_value(args);
  request.reason = std::move(reason);
  request.command_shell_id = std::move(command_shell_id);
  request.leaves_sandbox = request.tool_name == "Bash" && tools::leaves_sandbox(args);
  request.confined = std::move(confined);
  auto [tx, rx] = runtime::make_oneshot<PermissionDecision>();
  Pending entry{std::move(tx), request, db::now_ms(), ++sequence_};
  // Random ids do not repeat; should one ever, the newer request replaces the older, whose
  // waiter then sees its channel closed (a denial).
  pending_.insert_or_assign(request.request_id, std::move(entry));
  return Created{std::move(request), std::move(rx)};
}

PermissionManager::Created PermissionManager::create_host_request(
    std::string session_id, std::string tool_call_id, std::optional<std::string> command_shell_id,
    HostAsked host, std::string reason) {
  prune_abandoned();
  PermissionRequest request;
  request.request_id = text::new_uuid_v4();
  request.session_id = std::move(session_id);
  request.tool_call_id = std::move(tool_call_id);
  request.tool_name = "Bash";
  request.risk = Risk::High;
  host.command = preview_value(json(std::move(host.command))).get<std::string>();
  request.args_preview = json{{"command", host.command}};
  request.reason = std::move(reason);
  request.command_shell_id = std::move(command_shell_id);
  request.host = std::move(host);
  auto [tx, rx] = runtime::make_oneshot<PermissionDecision>();
  Pending entry{std::move(tx), request, db::now_ms(), ++sequence_};
  pending_.insert_or_assign(request.request_id, std::move(entry));
  return Created{std::move(request), std::move(rx)};
}

std::vector<PendingPermission> PermissionManager::pending_requests(
    std::optional<std::string_view> session_id) {
  prune_abandoned();
  std::vector<const Pending*> picked;
  for (const auto& [id, p] : pending_) {
    if (!session_id || p.request.session_id == *session_id) picked.push_back(&p);
  }
  std::sort(picked.begin(), picked.end(), [](const Pending* a, const Pending* b) {
    return std::tie(a->created_at_ms, a->sequence) < std::tie(b->created_at_ms, b->sequence);
  });
  std::vector<PendingPermission> out;
  out.reserve(picked.size());
  for (const Pending* p : picked) out.push_back(PendingPermission{p->request, p->created_at_ms});
  return out;
}

Status PermissionManager::resolve(std::string_view request_id, PermissionDecision decision) {
  prune_abandoned();
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return fail("NOT_FOUND", "");
  // Out of the map before the answer goes: an entry is answered at most once.
  Pending entry = std::move(it->second);
  pending_.erase(it);
  // Only a host may be allowed for good: a tool call is never asked that way.
  if (decision == PermissionDecision::AllowAlways && !entry.request.host)
    decision = PermissionDecision::Deny;
  entry.reply.send(decision);  // a waiter that left meanwhile simply does not get it
  return {};
}

bool PermissionManager::cancel_for_tool(std::string_view session_id,
                                        std::string_view tool_call_id) {
  prune_abandoned();
  auto found = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const PermissionRequest& r = it->second.request;
    if (r.session_id != session_id || r.tool_call_id != tool_call_id) continue;
    if (found == pending_.end() || it->second.sequence < found->second.sequence) found = it;
  }
  if (found == pending_.end()) return false;
  Pending entry = std::move(found->second);
  pending_.erase(found);
  entry.reply.send(PermissionDecision::Deny);
  return true;
}

bool PermissionManager::deny(std::string_view request_id) {
  prune_abandoned();
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  Pending entry = std::move(it->second);
  pending_.erase(it);
  entry.reply.send(PermissionDecision::Deny);
  return true;
}

bool PermissionManager::contains(std::string_view request_id) const {
  return pending_.find(request_id) != pending_.end();
}

void PermissionManager::prune_abandoned() {
  std::erase_if(pending_, [](const auto& entry) { return !entry.second.reply.receiver_alive(); });
}

}  // namespace permissions
