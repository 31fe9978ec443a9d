#include "runtime/cancel.h"

#include "runtime/condvar.h"

namespace runtime {

namespace {
thread_local std::shared_ptr<RequestCtx> t_current;
}  // namespace

const char* Cancelled::what() const noexcept {
  return reason_ == CancelReason::kDeadline ? "deadline exceeded" : "cancelled";
}

RequestCtx::RequestCtx(std::optional<TimePoint> deadline) : deadline_(deadline) {}

std::shared_ptr<RequestCtx> RequestCtx::make(std::optional<TimePoint> deadline) {
  return std::make_shared<RequestCtx>(deadline);
}

std::shared_ptr<RequestCtx> RequestCtx::with_budget_ms(uint64_t budget_ms, TimePoint from) {
  // Milliseconds left before the clock's largest value; a larger budget means no deadline.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - from).count();
  if (room < 0 || budget_ms >= static_cast<uint64_t>(room)) return make(std::nullopt);
  return make(from + std::chrono::milliseconds(static_cast<int64_t>(budget_ms)));
}

void RequestCtx::cancel() { stop_.request_stop(); }

bool RequestCtx::expired() const { return deadline_ && Clock::now() >= *deadline_; }

void RequestCtx::check() const {
  if (is_cancelled()) throw Cancelled(CancelReason::kCancelled);
  if (expired()) throw Cancelled(CancelReason::kDeadline);
}

RequestCtx* current_ctx() { return t_current.get(); }
std::shared_ptr<RequestCtx> current_ctx_shared() { return t_current; }

CtxScope::CtxScope(std::shared_ptr<RequestCtx> ctx) : previous_(std::move(t_current)) {
  t_current = std::move(ctx);
}

CtxScope::~CtxScope() { t_current = std::move(previous_); }

void check_current() {
  if (const RequestCtx* c = current_ctx()) c->check();
}

namespace detail {

bool may_wait(const RequestCtx* ctx, std::optional<TimePoint> until) {
  if (ctx && ctx->is_cancelled()) throw Cancelled(CancelReason::kCancelled);
  const TimePoint now = Clock::now();
  const std::optional<TimePoint> dl = ctx ? ctx->deadline() : std::nullopt;
  if (dl && now >= *dl && (!until || *dl <= *until)) throw Cancelled(CancelReason::kDeadline);
  if (until && now >= *until) return false;
  return true;
}

std::optional<TimePoint> earliest(const RequestCtx* ctx, std::optional<TimePoint> until) {
  const std::optional<TimePoint> dl = ctx ? ctx->deadline() : std::nullopt;
  if (!dl) return until;
  if (!until) return dl;
  return std::min(*dl, *until);
}

}  // namespace detail

}  // namespace runtime
