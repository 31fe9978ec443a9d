// The small in-memory registries of the application state that tie requests to each other:
// sliding rate windows for the plug-in session methods, the permission requests that wait for
// the desktop, and the cancellation switches of running Bash / GenerateImages calls with the
// tombstones of aborts that overtook their call. Nothing is persisted; a restart starts empty.
//
// Thread safety: none of their own. They live inside the application state and every operation
// runs while the caller holds the state lock; none of them locks or waits. The one piece shared
// across threads is the cancellation watch, whose receiving side the running call reads
// without the lock (the watch itself is thread-safe).
//
// Time: each registry reads a monotonic clock through a NowFn (steady_clock by default), so
// tests can move time without sleeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "runtime/cancel.h"
#include "runtime/watch.h"
#include "turn/permissions.h"

namespace state {

using NowFn = std::function<runtime::TimePoint()>;
runtime::TimePoint steady_now();

// An instant counts in a window, and a tombstone lives, while less than this has passed.
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::chrono::seconds kTombstoneMaxAge{60};
// Tombstones left after each pruning (an abort prunes, then adds its own: up to 1025 between
// calls).
inline constexpr size_t kMaxTombstones = 1024;

// Limits per plug-in id per window.
inline constexpr uint32_t kPluginImportLimit = 10;
inline constexpr uint32_t kPluginImportBatchLimit = 5;
inline constexpr uint32_t kPluginDeleteLimit = 20;

// One sliding window: key -> instants of the recent accepted calls.
class RateWindow {
 public:
  explicit RateWindow(NowFn now = steady_now) : now_(std::move(now)) {}

  // True, recording now, when fewer than `limit` (at least 1) calls of `key` fall inside the
  // window; false, recording nothing, otherwise. Keys are never removed, lists only pruned.
  bool allowed(std::string_view key, uint32_t limit);

  // Instants recorded for the key (pruned lazily, so possibly stale ones too).
  size_t recorded(std::string_view key) const;

 private:
  NowFn now_;
  std::unordered_map<std::string, std::deque<runtime::TimePoint>> calls_;
};

// (session id, tool call id), compared exactly.
struct ToolCallKey {
  std::string session_id;
  std::string tool_call_id;
  bool operator==(const ToolCallKey&) const = default;
};

struct ToolCallKeyHash {
  size_t operator()(const ToolCallKey& k) const;
};

// Permission request id -> the tool call it belongs to. The waiting itself belongs to the
// PermissionManager; this map lets the host find a request by its tool call. Every operation
// that is given the manager first drops the ids the manager no longer holds (requests whose
// waiting call went away), so the map does not grow with abandoned calls.
class PendingPermissions {
 public:
  // Inserts, replacing an entry with the same request id.
  void register_request(permissions::PermissionManager& manager, std::string request_id,
                        std::string session_id, std::string tool_call_id);

  // Passes the decision to the manager, then forgets the request id whatever the manager
  // answered; returns the manager's result ("NOT_FOUND" when it held no such request).
  Status resolve(permissions::PermissionManager& manager, std::string_view request_id,
                 permissions::PermissionDecision decision);

  // Removes one entry for the pair and lets the manager deny its waiter; returns the manager's
  // answer. False, without calling the manager, when no entry has the pair.
  bool cancel_for_tool(permissions::PermissionManager& manager, std::string_view session_id,
                       std::string_view tool_call_id);

  // Shutdown: every listed request is removed from the manager and its waiter, when it still
  // waits, is answered with deny; then the map is emptied.
  void deny_all(permissions::PermissionManager& manager);

  // Drops the entries whose request the manager no longer holds.
  void prune(permissions::PermissionManager& manager);

  bool contains(std::string_view request_id) const;
  size_t size() const { return pending_.size(); }

 private:
  std::unordered_map<std::string, ToolCallKey> pending_;
};

// Cancellation switches of running calls and abort tombstones.
class BashCancellations {
 public:
  explicit BashCancellations(NowFn now = steady_now) : now_(std::move(now)) {}

  // Registers a running call and returns the receiving side of its cancellation watch, which
  // starts true when an abort tombstone for the pair was waiting (the call is cancelled before
  // it begins). Errors: "HOST_SHUTTING_DOWN" while `shutting_down`; "TOOL_BUSY" when the pair
  // is registered already (the first registration stays). Prunes tombstones first (except when
  // shutting down).
  Result<runtime::WatchReceiver<bool>> register_call(std::string_view session_id,
                                                     std::string_view tool_call_id,
                                                     bool shutting_down);

  struct AbortOutcome {
    bool aborted = false;  // a watched registration was switched to true
    bool queued = false;   // a tombstone was stored for a later registration
  };
  // Prunes tombstones; switches a watched registration to true, or else stores a tombstone
  // with the current instant (a registration whose receiver is gone stays until cleared).
  AbortOutcome abort_or_queue(std::string_view session_id, std::string_view tool_call_id);

  // Drops the registration (a waiting receiver learns no change will come) and the tombstone.
  void clear(std::string_view session_id, std::string_view tool_call_id);

  // Drops tombstones 60 s old or older, then the oldest while more than 1024 remain.
  void prune_tombstones();

  // Shutdown: switches every watched registration to true, then empties the registrations.
  void cancel_all();
  // Shutdown: empties the tombstones.
  void clear_tombstones() { tombstones_.clear(); }

  bool is_registered(std::string_view session_id, std::string_view tool_call_id) const;
  bool has_tombstone(std::string_view session_id, std::string_view tool_call_id) const;
  size_t registration_count() const { return running_.size(); }
  size_t tombstone_count() const { return tombstones_.size(); }

 private:
  NowFn now_;
  std::unordered_map<ToolCallKey, runtime::WatchSender<bool>, ToolCallKeyHash> running_;
  std::unordered_map<ToolCallKey, runtime::TimePoint, ToolCallKeyHash> tombstones_;
};

}  // namespace state
