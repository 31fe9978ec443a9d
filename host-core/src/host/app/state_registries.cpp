#include "app/state_registries.h"

#include <algorithm>
#include <vector>

namespace state {

namespace {

ToolCallKey key_of(std::string_view session_id, std::string_view tool_call_id) {
  return ToolCallKey{std::string(session_id), std::string(tool_call_id)};
}

// "60 or more whole seconds have passed": 59.999 s still counts, 60.0 s does not.
bool expired(runtime::TimePoint then, runtime::TimePoint now, std::chrono::seconds age) {
  return now - then >= age;
}

}  // namespace

runtime::TimePoint steady_now() { return runtime::Clock::now(); }

size_t ToolCallKeyHash::operator()(const ToolCallKey& k) const {
  size_t h = std::hash<std::string>{}(k.session_id);
  return h ^
         (std::hash<std::string>{}(k.tool_call_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// --- RateWindow ---

bool RateWindow::allowed(std::string_view key, uint32_t limit) {
  const runtime::TimePoint now = now_();
  auto it = calls_.find(std::string(key));
  if (it == calls_.end())
    it = calls_.emplace(std::string(key), std::deque<runtime::TimePoint>{}).first;
  auto& list = it->second;
  if (!list.empty()) {
    std::erase_if(list, [&](runtime::TimePoint t) { return expired(t, now, kRateWindow); });
    if (list.size() >= limit) return false;
  }
  list.push_back(now);
  return true;
}

size_t RateWindow::recorded(std::string_view key) const {
  auto it = calls_.find(std::string(key));
  return it == calls_.end() ? 0 : it->second.size();
}

// --- PendingPermissions ---

void PendingPermissions::register_request(permissions::PermissionManager& manager,
                                          std::string request_id, std::string session_id,
                                          std::string tool_call_id) {
  prune(manager);
  pending_.insert_or_assign(std::move(request_id),
                            ToolCallKey{std::move(session_id), std::move(tool_call_id)});
}

Status PendingPermissions::resolve(permissions::PermissionManager& manager,
                                   std::string_view request_id,
                                   permissions::PermissionDecision decision) {
  prune(manager);
  Status result = manager.resolve(request_id, decision);
  pending_.erase(std::string(request_id));
  return result;
}

bool PendingPermissions::cancel_for_tool(permissions::PermissionManager& manager,
                                         std::string_view session_id,
                                         std::string_view tool_call_id) {
  prune(manager);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.session_id != session_id || it->second.tool_call_id != tool_call_id) continue;
    pending_.erase(it);
    return manager.cancel_for_tool(session_id, tool_call_id);
  }
  return false;
}

void PendingPermissions::deny_all(permissions::PermissionManager& manager) {
  for (const auto& [request_id, key] : pending_) manager.deny(request_id);
  pending_.clear();
}

void PendingPermissions::prune(permissions::PermissionManager& manager) {
  manager.prune_abandoned();
  std::erase_if(pending_, [&](const auto& entry) { return !manager.contains(entry.first); });
}

bool PendingPermissions::contains(std::string_view request_id) const {
  return pending_.contains(std::string(request_id));
}

// --- BashCancellations ---

Result<runtime::WatchReceiver<bool>> BashCancellations::register_call(std::string_view session_id,
                                                                      std::string_view tool_call_id,
                                                                      bool shutting_down) {
  if (shutting_down) return fail("HOST_SHUTTING_DOWN", "");
  prune_tombstones();
  ToolCallKey key = key_of(session_id, tool_call_id);
  if (running_.contains(key)) return fail("TOOL_BUSY", "");
  // An abort that overtook the start of its own call still cancels it.
  bool aborted_early = tombstones_.erase(key) > 0;
  auto [tx, rx] = runtime::make_watch<bool>(aborted_early);
  running_.emplace(std::move(key), std::move(tx));
  return std::move(rx);
}

BashCancellations::AbortOutcome BashCancellations::abort_or_queue(std::string_view session_id,
                                                                  std::string_view tool_call_id) {
  prune_tombstones();
  ToolCallKey key = key_of(session_id, tool_call_id);
  auto it = running_.find(key);
  if (it != running_.end() && it->second.has_receivers()) {
    it->second.send(true);
    return {.aborted = true, .queued = false};
  }
  tombstones_.insert_or_assign(std::move(key), now_());
  return {.aborted = false, .queued = true};
}

void BashCancellations::clear(std::string_view session_id, std::string_view tool_call_id) {
  ToolCallKey key = key_of(session_id, tool_call_id);
  running_.erase(key);
  tombstones_.erase(key);
}

void BashCancellations::prune_tombstones() {
  const runtime::TimePoint now = now_();
  std::erase_if(tombstones_,
                [&](const auto& entry) { return expired(entry.second, now, kTombstoneMaxAge); });
  if (tombstones_.size() <= kMaxTombstones) return;
  std::vector<std::pair<runtime::TimePoint, ToolCallKey>> by_age;
  by_age.reserve(tombstones_.size());
  for (const auto& [key, at] : tombstones_) by_age.emplace_back(at, key);
  size_t excess = tombstones_.size() - kMaxTombstones;
  std::nth_element(by_age.begin(), by_age.begin() + ptrdiff_t(excess - 1), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < excess; ++i) tombstones_.erase(by_age[i].second);
}

void BashCancellations::cancel_all() {
  for (auto& [key, tx] : running_) {
    if (tx.has_receivers()) tx.send(true);
  }
  running_.clear();
}

bool BashCancellations::is_registered(std::string_view session_id,
                                      std::string_view tool_call_id) const {
  return running_.contains(key_of(session_id, tool_call_id));
}

bool BashCancellations::has_tombstone(std::string_view session_id,
                                      std::string_view tool_call_id) const {
  return tombstones_.contains(key_of(session_id, tool_call_id));
}

}  // namespace state
