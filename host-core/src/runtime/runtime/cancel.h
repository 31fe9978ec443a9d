// Request contexts and cancellation.
//
// A RequestCtx travels with one request (or one background task): an optional deadline on the
// steady clock and a cancellation flag that any thread may set. Every wait of the runtime kit
// (fair mutex, one-shot, watch, queue, semaphore, sleep, child wait, fd wait, blocking-pool
// result) consults the context and gives up by throwing runtime::Cancelled when the context is
// cancelled or its deadline passes; RAII unwinding then releases whatever the request held.
//
// Which context a wait uses: the one installed on the calling thread by a CtxScope
// (runtime::current_ctx()). With no context installed, waits wait normally and never throw.
// A CtxScope with a null context shields a stretch of code (for example cleanup after a
// cancellation) from the surrounding request's context.
//
// Thread safety: RequestCtx is fully thread-safe; cancel() may be called from any thread and
// wakes every kit wait blocked on that context promptly. The current-context slot is per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace runtime {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class CancelReason {
  kCancelled,  // RequestCtx::cancel() was called
  kDeadline,   // the context's deadline passed
};

// Thrown by kit waits when the context gives up. Deliberately not derived from std::exception:
// a generic `catch (const std::exception&)` must not swallow it. Only the top of a request
// (or of a background task) catches it.
class Cancelled {
 public:
  explicit Cancelled(CancelReason reason) : reason_(reason) {}
  CancelReason reason() const { return reason_; }
  // "cancelled" or "deadline exceeded".
  const char* what() const noexcept;

 private:
  CancelReason reason_;
};

class RequestCtx {
 public:
  // A context with an optional deadline. Use std::make_shared or the factories below; contexts
  // are shared between the request thread and whoever may cancel it.
  explicit RequestCtx(std::optional<TimePoint> deadline = std::nullopt);
  RequestCtx(const RequestCtx&) = delete;
  RequestCtx& operator=(const RequestCtx&) = delete;

  static std::shared_ptr<RequestCtx> make(std::optional<TimePoint> deadline = std::nullopt);
  // Deadline = from + budget_ms (a request's budget counts from its admission); a deadline
  // beyond the clock's range means no deadline.
  static std::shared_ptr<RequestCtx> with_budget_ms(uint64_t budget_ms,
                                                    TimePoint from = Clock::now());

  std::optional<TimePoint> deadline() const { return deadline_; }

  // Sets the cancellation flag (idempotent) and wakes every kit wait using this context.
  void cancel();
  bool is_cancelled() const { return stop_.stop_requested(); }
  // True once the deadline has passed (false without a deadline).
  bool expired() const;
  // Cancelled or expired.
  bool done() const { return is_cancelled() || expired(); }
  // Throws Cancelled when done(); cancellation is reported before an expired deadline.
  void check() const;

  // For kit internals: fires when cancel() is called (not at the deadline).
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::optional<TimePoint> deadline_;
  std::stop_source stop_;
};

// The context installed on the calling thread, or null.
RequestCtx* current_ctx();
std::shared_ptr<RequestCtx> current_ctx_shared();

// Installs `ctx` (which may be null, to shield) as the calling thread's current context for
// the scope's lifetime and restores the previous one afterwards. Not movable; scopes nest.
class CtxScope {
 public:
  explicit CtxScope(std::shared_ptr<RequestCtx> ctx);
  ~CtxScope();
  CtxScope(const CtxScope&) = delete;
  CtxScope& operator=(const CtxScope&) = delete;

 private:
  std::shared_ptr<RequestCtx> previous_;
};

// Throws Cancelled when the current context (if any) is cancelled or expired. A cheap
// checkpoint for long loops that do not otherwise wait.
void check_current();

}  // namespace runtime
