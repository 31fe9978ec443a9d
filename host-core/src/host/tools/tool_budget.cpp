#include "tools/tool_budget.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/condvar.h"

namespace tool_budget {

namespace detail {
// One queued call. Shared between the queue and its guard, so a wake issued after the budget's
// mutex is released never touches a waiter that has already left.
struct Waiter {
  std::string session_id;
  ToolClass cls = ToolClass::kPlugins;
  uint64_t queue_id = 0;
  bool admitted = false;  // guarded by the budget's mutex
  runtime::CondVar cv;
};
}  // namespace detail

namespace {

constexpr size_t idx(ToolClass c) { return static_cast<size_t>(c); }

[[noreturn]] void fatal(const char* what) {
  spdlog::critical("tool budget: {}", what);
  spdlog::default_logger()->flush();
  std::abort();
}

}  // namespace

ToolClass class_of(std::string_view tool) {
  if (tool == "Read" || tool == "Glob" || tool == "Grep") return ToolClass::kReads;
  if (tool == "Edit" || tool == "Write") return ToolClass::kMutations;
  if (tool == "Bash") return ToolClass::kShell;
  return ToolClass::kPlugins;
}

uint64_t class_cap(ToolClass c) {
  switch (c) {
    case ToolClass::kReads:
      return 8;
    case ToolClass::kMutations:
      return 2;
    case ToolClass::kShell:
      return 4;
    case ToolClass::kPlugins:
      return 4;
  }
  return 4;
}

std::string AdmissionError::message() const {
  if (kind == kTimedOut) return "host tool capacity did not become available in time";
  return fmt::format("host tool capacity is exhausted; bounded queue is full ({} queued)", queued);
}

// --- ToolPermit ---

ToolPermit& ToolPermit::operator=(ToolPermit&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    session_id_ = std::move(o.session_id_);
    class_ = o.class_;
  }
  return *this;
}

void ToolPermit::release() {
  if (!budget_) return;
  std::shared_ptr<ToolBudget> budget = std::move(budget_);
  budget_.reset();
  budget->release_permit(session_id_, class_);
}

// --- QueueGuard ---

QueueGuard& QueueGuard::operator=(QueueGuard&& o) noexcept {
  if (this != &o) {
    withdraw();
    budget_ = std::move(o.budget_);
    waiter_ = std::move(o.waiter_);
  }
  return *this;
}

bool QueueGuard::admitted() const {
  if (!waiter_) return false;
  std::lock_guard lk(budget_->mu_);
  return waiter_->admitted;
}

void QueueGuard::withdraw() {
  if (!waiter_) return;
  std::shared_ptr<detail::Waiter> w = std::move(waiter_);
  waiter_.reset();
  ToolBudget::WakeList wake;
  {
    std::lock_guard lk(budget_->mu_);
    budget_->remove_place(*w);
    budget_->dispatch(wake);
  }
  ToolBudget::wake_all(wake);
  budget_.reset();
}

std::expected<ToolPermit, AdmissionError> QueueGuard::wait_until(runtime::TimePoint until,
                                                                 const runtime::RequestCtx* ctx) {
  if (!waiter_) fatal("waiting on an empty queue guard");
  ToolBudget& b = *budget_;
  detail::Waiter& w = *waiter_;
  ToolBudget::WakeList wake;
  {
    std::unique_lock lk(b.mu_);
    // The flag is read under the mutex: an admission that has already happened wins over a
    // time-out (and over a cancellation) that falls at the same moment.
    const bool admitted = w.cv.wait_until(lk, until, [&] { return w.admitted; }, ctx);
    if (admitted) {
      b.erase_place(w);
      // The reservation made by dispatch now belongs to the permit.
      lk.unlock();
      std::shared_ptr<detail::Waiter> mine = std::move(waiter_);
      return ToolPermit(std::move(budget_), std::move(mine->session_id), mine->cls);
    }
    b.remove_place(w);
    b.dispatch(wake);
  }
  waiter_.reset();
  ToolBudget::wake_all(wake);
  budget_.reset();
  return std::unexpected(AdmissionError{AdmissionError::kTimedOut, 0});
}

// --- ToolBudget ---

ToolBudget::ToolBudget() = default;

ToolBudget::~ToolBudget() = default;

std::shared_ptr<ToolBudget> ToolBudget::create() {
  return std::shared_ptr<ToolBudget>(new ToolBudget());
}

bool ToolBudget::can_admit(const std::string& session_id, ToolClass c) const {
  if (running_ >= kCapacity) return false;
  if (per_class_[idx(c)] >= class_cap(c)) return false;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return true;
  if (it->second.running >= kSessionCap) return false;
  if (c == ToolClass::kMutations && it->second.mutations >= kSessionMutationCap) return false;
  return true;
}

void ToolBudget::reserve(const std::string& session_id, ToolClass c) {
  ++running_;
  ++per_class_[idx(c)];
  SessionUsage& u = sessions_[session_id];
  ++u.running;
  if (c == ToolClass::kMutations) ++u.mutations;
}

void ToolBudget::unreserve(const std::string& session_id, ToolClass c) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.running == 0) fatal("released session holds nothing");
  if (running_ == 0 || per_class_[idx(c)] == 0) fatal("released more than was reserved");
  if (c == ToolClass::kMutations) {
    if (it->second.mutations == 0) fatal("released a mutation that was not running");
    --it->second.mutations;
  }
  --running_;
  --per_class_[idx(c)];
  if (--it->second.running == 0) sessions_.erase(it);
}

void ToolBudget::dispatch(WakeList& wake) {
  if (queued_ == 0) return;
  for (const auto& w : queue_) {
    if (w->admitted) continue;
    if (running_ >= kCapacity) break;  // nothing further can fit
    if (!can_admit(w->session_id, w->cls)) continue;
    reserve(w->session_id, w->cls);
    --queued_;
    w->admitted = true;
    wake.push_back(w);
    if (queued_ == 0) break;
  }
}

void ToolBudget::erase_place(const detail::Waiter& w) {
  // Queue ids grow along the queue, so the place is found by binary search.
  auto it = std::lower_bound(queue_.begin(), queue_.end(), w.queue_id,
                             [](const auto& q, uint64_t id) { return q->queue_id < id; });
  if (it == queue_.end() || it->get() != &w) fatal("a queued place is missing from the queue");
  queue_.erase(it);
}

void ToolBudget::remove_place(const detail::Waiter& w) {
  erase_place(w);
  if (w.admitted) {
    unreserve(w.session_id, w.cls);
  } else {
    if (queued_ == 0) fatal("queued count out of step with the queue");
    --queued_;
  }
}

void ToolBudget::release_permit(const std::string& session_id, ToolClass c) {
  WakeList wake;
  {
    std::lock_guard lk(mu_);
    unreserve(session_id, c);
    dispatch(wake);
  }
  wake_all(wake);
}

void ToolBudget::wake_all(const WakeList& wake) {
  for (const auto& w : wake) w->cv.notify_one();
}

std::expected<std::variant<ToolPermit, QueueGuard>, AdmissionError> ToolBudget::admit_or_enqueue(
    std::string_view session_id, std::string_view tool_name) {
  const ToolClass c = class_of(tool_name);
  std::string session(session_id);
  std::unique_lock lk(mu_);
  if (can_admit(session, c)) {
    // By the invariant no waiting call could have started in this one's place.
    reserve(session, c);
    lk.unlock();
    return ToolPermit(shared_from_this(), std::move(session), c);
  }
  if (queued_ + 1 > kMaxQueued)
    return std::unexpected(AdmissionError{AdmissionError::kQueueFull, queued_ + 1});
  auto w = std::make_shared<detail::Waiter>();
  w->session_id = std::move(session);
  w->cls = c;
  w->queue_id = next_queue_id_++;
  ++queued_;
  queue_.push_back(w);
  lk.unlock();
  return QueueGuard(shared_from_this(), std::move(w));
}

std::expected<ToolPermit, AdmissionError> ToolBudget::acquire_with_timeout(
    std::string_view session_id, std::string_view tool_name, std::chrono::milliseconds timeout,
    const runtime::RequestCtx* ctx) {
  auto first = admit_or_enqueue(session_id, tool_name);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto* permit = std::get_if<ToolPermit>(&*first)) return std::move(*permit);
  QueueGuard guard = std::move(std::get<QueueGuard>(*first));
  // Unwinding by Cancelled destroys the guard, which withdraws the place.
  return guard.wait_until(runtime::Clock::now() + timeout, ctx);
}

Snapshot ToolBudget::snapshot() const {
  std::lock_guard lk(mu_);
  return Snapshot{.active = running_,
                  .queued = queued_,
                  .total = kCapacity,
                  .shell = per_class_[idx(ToolClass::kShell)],
                  .reads = per_class_[idx(ToolClass::kReads)],
                  .mutations = per_class_[idx(ToolClass::kMutations)],
                  .plugins = per_class_[idx(ToolClass::kPlugins)]};
}

Status ToolBudget::check_invariants() const {
  std::lock_guard lk(mu_);
  uint64_t class_sum = 0;
  for (uint64_t n : per_class_) class_sum += n;
  if (class_sum != running_) return fail("INVARIANT", "running differs from the class sum");
  uint64_t session_sum = 0;
  for (const auto& [id, u] : sessions_) {
    if (u.running == 0) return fail("INVARIANT", "idle session usage kept: " + id);
    if (u.running > kSessionCap || u.mutations > kSessionMutationCap || u.mutations > u.running)
      return fail("INVARIANT", "session over its caps: " + id);
    session_sum += u.running;
  }
  if (session_sum != running_) return fail("INVARIANT", "running differs from the session sum");
  if (running_ > kCapacity) return fail("INVARIANT", "host-wide cap exceeded");
  for (ToolClass c : {ToolClass::kReads, ToolClass::kMutations, ToolClass::kShell,
                      ToolClass::kPlugins}) {
    if (per_class_[idx(c)] > class_cap(c)) return fail("INVARIANT", "class cap exceeded");
  }
  uint64_t waiting = 0;
  uint64_t last_id = 0;
  bool first = true;
  for (const auto& w : queue_) {
    if (!first && w->queue_id <= last_id) return fail("INVARIANT", "queue ids out of order");
    first = false;
    last_id = w->queue_id;
    if (w->admitted) continue;
    ++waiting;
    if (can_admit(w->session_id, w->cls))
      return fail("INVARIANT", "a waiting place would fit: " + w->session_id);
  }
  if (waiting != queued_) return fail("INVARIANT", "queued differs from the waiting places");
  return {};
}

}  // namespace tool_budget
