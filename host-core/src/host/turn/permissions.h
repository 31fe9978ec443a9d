// Permission requests that wait for the desktop's decision.
//
// This is the smallest manager the host's request registries need: per permission request id
// it keeps the pair (session id, tool call id) and the sending side of a one-shot channel on
// which the waiting tool call receives its PermissionDecision. Requests are kept in request-id
// order, so "the first request of a pair" is well defined.
//
// Thread safety: none of its own. It lives in the application state and is used only while the
// state lock is held; the receiving side handed out may be waited on without the lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "runtime/oneshot.h"

namespace permissions {

enum class PermissionDecision { AllowOnce, AllowSession, Deny };

// "allow-once", "allow-session", "deny".
std::string_view to_string(PermissionDecision d);
std::optional<PermissionDecision> parse_decision(std::string_view text);

struct PendingPermission {
  std::string session_id;
  std::string tool_call_id;
  // Empty once used; a receiver that is gone means the tool call no longer listens.
  runtime::OneShotSender<PermissionDecision> reply;
};

class PermissionManager {
 public:
  PermissionManager() = default;
  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;
  PermissionManager(PermissionManager&&) = default;
  PermissionManager& operator=(PermissionManager&&) = default;

  // Adds a pending request (replacing one with the same id, whose waiter then sees its channel
  // closed) and returns the side on which the tool call waits for the decision.
  runtime::OneShotReceiver<PermissionDecision> add_pending(std::string request_id,
                                                           std::string session_id,
                                                           std::string tool_call_id);

  // Removes the request and, when its tool call still listens, sends it the decision.
  // Fails with "NOT_FOUND" (and changes nothing) when no such request is pending.
  Status resolve(std::string_view request_id, PermissionDecision decision);

  // Removes the first pending request of the pair (request-id order) and answers it with deny.
  // True when one was found.
  bool cancel_for_tool(std::string_view session_id, std::string_view tool_call_id);

  // Removes the request and hands its entry to the caller (none when it is not pending).
  std::optional<PendingPermission> remove(std::string_view request_id);

  bool contains(std::string_view request_id) const;
  size_t size() const { return pending_.size(); }

 private:
  std::map<std::string, PendingPermission, std::less<>> pending_;
};

}  // namespace permissions
