#include "turn/permissions.h"

#include <utility>

namespace permissions {

std::string_view to_string(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::AllowOnce:
      return "allow-once";
    case PermissionDecision::AllowSession:
      return "allow-session";
    case PermissionDecision::Deny:
      return "deny";
  }
  return "deny";
}

std::optional<PermissionDecision> parse_decision(std::string_view text) {
  if (text == "allow-once") return PermissionDecision::AllowOnce;
  if (text == "allow-session") return PermissionDecision::AllowSession;
  if (text == "deny") return PermissionDecision::Deny;
  return std::nullopt;
}

runtime::OneShotReceiver<PermissionDecision> PermissionManager::add_pending(
    std::string request_id, std::string session_id, std::string tool_call_id) {
  auto [tx, rx] = runtime::make_oneshot<PermissionDecision>();
  pending_.insert_or_assign(
      std::move(request_id),
      PendingPermission{std::move(session_id), std::move(tool_call_id), std::move(tx)});
  return std::move(rx);
}

Status PermissionManager::resolve(std::string_view request_id, PermissionDecision decision) {
  std::optional<PendingPermission> entry = remove(request_id);
  if (!entry) return fail("NOT_FOUND", "");
  // A waiter that has given up simply does not receive it.
  entry->reply.send(decision);
  return {};
}

bool PermissionManager::cancel_for_tool(std::string_view session_id,
                                        std::string_view tool_call_id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.session_id != session_id || it->second.tool_call_id != tool_call_id) continue;
    PendingPermission entry = std::move(it->second);
    pending_.erase(it);
    entry.reply.send(PermissionDecision::Deny);
    return true;
  }
  return false;
}

std::optional<PendingPermission> PermissionManager::remove(std::string_view request_id) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  PendingPermission entry = std::move(it->second);
  pending_.erase(it);
  return entry;
}

bool PermissionManager::contains(std::string_view request_id) const {
  return pending_.find(request_id) != pending_.end();
}

}  // namespace permissions
