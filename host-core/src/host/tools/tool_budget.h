// The tool budget: how many tool calls run at once, host-wide, per class of tool and per
// session, with one bounded first-in-first-out queue for the calls that do not fit.
//
// Caps: 16 running calls host-wide; per class reads (Read, Glob, Grep) 8, mutations (Edit,
// Write) 2, shell (Bash) 4, plugins (every other name) 4; per session 4 running calls of which
// at most one mutation. A call that fits starts at once. Otherwise it queues, unless 64 calls
// already wait unadmitted (queue full, reporting 65), and waits at most its time-out. Every
// release and every withdrawal walks the queue once, oldest first, admitting each waiting call
// that fits now (capacity is reserved for it and it is woken); a call that cannot start does not
// hold back later ones that can. An admitted call stays in the queue until its caller claims the
// reservation as a permit or gives it up.
//
// Failures: AdmissionError kQueueFull ("host tool capacity is exhausted; bounded queue is full
// (N queued)") or kTimedOut ("host tool capacity did not become available in time"); the
// pipeline reports both as HOST_OVERLOADED. A wait also ends by runtime::Cancelled when the
// calling request's context is cancelled or its deadline passes; its place is then withdrawn.
// Deciding a wait that ends just as it is admitted: the admitted flag, read under the mutex,
// wins over the time-out and over a cancellation.
//
// Lifetimes: a ToolPermit gives its capacity back when destroyed or released (also when its
// call is abandoned); it is movable, so a call may hand it to a blocking-pool job. A QueueGuard
// withdraws its place when destroyed before it is claimed (also when the place was already
// admitted: the reservation goes to the next waiters). Both keep the budget alive.
//
// Thread safety: all members are thread-safe. One ordinary mutex guards the whole state; it is
// held only for short steps that never wait, and a waiting call sleeps on its own condition
// (woken after the mutex is released). Lock order: the application state lock may be held when
// taking the budget's mutex (health snapshot); never the reverse. An internal inconsistency is
// a programming error: it is logged and the process aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error.h"
#include "runtime/cancel.h"

namespace tool_budget {

enum class ToolClass { kReads = 0, kMutations = 1, kShell = 2, kPlugins = 3 };

inline constexpr uint64_t kCapacity = 16;
inline constexpr uint64_t kSessionCap = 4;
inline constexpr uint64_t kSessionMutationCap = 1;
inline constexpr uint64_t kMaxQueued = 64;
inline constexpr std::chrono::seconds kPipelineTimeout{30};

// Exactly Read/Glob/Grep: reads; Edit/Write: mutations; Bash: shell; anything else: plugins.
ToolClass class_of(std::string_view tool_name);
uint64_t class_cap(ToolClass c);

struct Snapshot {
  uint64_t active = 0;  // calls holding capacity (permits and admitted, unclaimed places)
  uint64_t queued = 0;  // places waiting and not yet admitted
  uint64_t total = kCapacity;
  uint64_t shell = 0;
  uint64_t reads = 0;
  uint64_t mutations = 0;
  uint64_t plugins = 0;
};

struct AdmissionError {
  enum Kind { kQueueFull, kTimedOut };
  Kind kind;
  uint64_t queued = 0;  // kQueueFull: the waiting count including the refused call
  std::string message() const;
};

class ToolBudget;
class QueueGuard;

class ToolPermit {
 public:
  ToolPermit() = default;
  ToolPermit(ToolPermit&& o) noexcept = default;
  ToolPermit& operator=(ToolPermit&& o) noexcept;
  ToolPermit(const ToolPermit&) = delete;
  ToolPermit& operator=(const ToolPermit&) = delete;
  ~ToolPermit() { release(); }

  // Gives the capacity back now; idempotent.
  void release();
  bool valid() const { return budget_ != nullptr; }
  const std::string& session_id() const { return session_id_; }
  ToolClass tool_class() const { return class_; }

 private:
  friend class ToolBudget;
  friend class QueueGuard;
  ToolPermit(std::shared_ptr<ToolBudget> budget, std::string session_id, ToolClass c)
      : budget_(std::move(budget)), session_id_(std::move(session_id)), class_(c) {}
  std::shared_ptr<ToolBudget> budget_;
  std::string session_id_;
  ToolClass class_ = ToolClass::kPlugins;
};

namespace detail {
struct Waiter;
}

// A queued call's place.
class QueueGuard {
 public:
  QueueGuard() = default;
  QueueGuard(QueueGuard&& o) noexcept = default;
  QueueGuard& operator=(QueueGuard&& o) noexcept;
  QueueGuard(const QueueGuard&) = delete;
  QueueGuard& operator=(const QueueGuard&) = delete;
  ~QueueGuard() { withdraw(); }

  // Waits until the place is admitted, then claims it as a permit; at `until` withdraws it and
  // fails with kTimedOut. Throws runtime::Cancelled when the context ends first (the place stays
  // held until the guard is destroyed). The guard is empty afterwards, except after Cancelled.
  std::expected<ToolPermit, AdmissionError> wait_until(
      runtime::TimePoint until, const runtime::RequestCtx* ctx = runtime::current_ctx());

  // Whether capacity has been reserved for this place (never waits).
  bool admitted() const;
  // True while the guard holds a place.
  bool holds_place() const { return waiter_ != nullptr; }
  // Gives the place up now (see the header comment); idempotent.
  void withdraw();

 private:
  friend class ToolBudget;
  QueueGuard(std::shared_ptr<ToolBudget> budget, std::shared_ptr<detail::Waiter> w)
      : budget_(std::move(budget)), waiter_(std::move(w)) {}
  std::shared_ptr<ToolBudget> budget_;
  std::shared_ptr<detail::Waiter> waiter_;
};

class ToolBudget : public std::enable_shared_from_this<ToolBudget> {
 public:
  static std::shared_ptr<ToolBudget> create();
  ToolBudget(const ToolBudget&) = delete;
  ToolBudget& operator=(const ToolBudget&) = delete;
  ~ToolBudget();

  // The whole admission: a permit at once, kQueueFull at once, or a queued wait of at most
  // `timeout` counted from the moment the call joined the queue. Throws runtime::Cancelled
  // (place withdrawn) when the context ends first.
  std::expected<ToolPermit, AdmissionError> acquire_with_timeout(
      std::string_view session_id, std::string_view tool_name, std::chrono::milliseconds timeout,
      const runtime::RequestCtx* ctx = runtime::current_ctx());

  // The first step alone: a permit when the call fits now, else a place in the queue, or
  // kQueueFull. Never waits.
  std::expected<std::variant<ToolPermit, QueueGuard>, AdmissionError> admit_or_enqueue(
      std::string_view session_id, std::string_view tool_name);

  Snapshot snapshot() const;

  // Checks the invariants (counters against each other, against the session usage and the
  // queue, and that no waiting place would fit). For tests; takes the mutex.
  Status check_invariants() const;

 private:
  friend class ToolPermit;
  friend class QueueGuard;
  ToolBudget();

  struct SessionUsage {
    uint64_t running = 0;
    uint64_t mutations = 0;
  };
  using WakeList = std::vector<std::shared_ptr<detail::Waiter>>;

  bool can_admit(const std::string& session_id, ToolClass c) const;
  void reserve(const std::string& session_id, ToolClass c);
  void unreserve(const std::string& session_id, ToolClass c);
  // Admits every waiting place that fits; the caller wakes the returned ones after unlocking.
  void dispatch(WakeList& wake);
  // Takes the place out of the queue, counters untouched (a claim). Caller holds mu_.
  void erase_place(const detail::Waiter& w);
  // Takes the place out of the queue and gives back what it counted: its reservation when it
  // was admitted, else its share of `queued`. Caller holds mu_ and dispatches afterwards.
  void remove_place(const detail::Waiter& w);
  void release_permit(const std::string& session_id, ToolClass c);
  static void wake_all(const WakeList& wake);

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<detail::Waiter>> queue_;
  std::unordered_map<std::string, SessionUsage> sessions_;
  uint64_t running_ = 0;
  uint64_t per_class_[4] = {0, 0, 0, 0};
  uint64_t queued_ = 0;
  uint64_t next_queue_id_ = 0;
};

}  // namespace tool_budget
