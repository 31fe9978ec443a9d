#include "runtime/semaphore.h"

#include <algorithm>
#include <vector>

namespace runtime {

namespace detail {
std::shared_ptr<SemaphoreWaiter> SemaphoreState::release_locked() {
  if (!queue.empty()) {
    std::shared_ptr<SemaphoreWaiter> next = std::move(queue.front());
    queue.pop_front();
    next->granted = true;
    return next;
  }
  ++available;
  return nullptr;
}
}  // namespace detail

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Permit::release() {
  if (!s_) return;
  std::shared_ptr<detail::SemaphoreWaiter> next;
  {
    std::lock_guard lk(s_->mu);
    next = s_->release_locked();
  }
  s_.reset();
  if (next) next->cv.notify_one();
}

Semaphore::Semaphore(size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) {
  s_->available = permits;
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lk(s_->mu);
  if (s_->available == 0 || !s_->queue.empty()) return std::nullopt;
  --s_->available;
  return Permit(s_);
}

Permit Semaphore::acquire(const RequestCtx* ctx) {
  // Without a limit or a queue bound, only Cancelled can stop the wait.
  return std::move(*acquire_impl(std::nullopt, std::nullopt, ctx));
}

std::expected<Permit, AcquireError> Semaphore::acquire_for(std::chrono::milliseconds timeout,
                                                           size_t max_waiters,
                                                           const RequestCtx* ctx) {
  return acquire_impl(Clock::now() + timeout, max_waiters, ctx);
}

std::expected<Permit, AcquireError> Semaphore::acquire_until(TimePoint until, size_t max_waiters,
                                                             const RequestCtx* ctx) {
  return acquire_impl(until, max_waiters, ctx);
}

std::expected<Permit, AcquireError> Semaphore::acquire_impl(std::optional<TimePoint> until,
                                                            std::optional<size_t> max_waiters,
                                                            const RequestCtx* ctx) {
  detail::SemaphoreState& s = *s_;
  std::unique_lock lk(s.mu);
  if (s.available > 0 && s.queue.empty()) {
    --s.available;
    return Permit(s_);
  }
  if (max_waiters && s.queue.size() >= *max_waiters)
    return std::unexpected(AcquireError{AcquireError::kQueueFull, s.queue.size() + 1});
  auto me = std::make_shared<detail::SemaphoreWaiter>();
  s.queue.push_back(me);
  auto leave = [&] {
    auto it = std::find(s.queue.begin(), s.queue.end(), me);
    if (it != s.queue.end()) s.queue.erase(it);
  };
  bool granted;
  try {
    granted = me->cv.wait_until(
        lk, until, [&] { return me->granted; }, ctx);
  } catch (const Cancelled&) {
    if (me->granted) {
      // Handed over as we gave up: pass it on.
      std::shared_ptr<detail::SemaphoreWaiter> next = s.release_locked();
      lk.unlock();
      if (next) next->cv.notify_one();
    } else {
      leave();
    }
    throw;
  }
  if (!granted) {
    leave();
    return std::unexpected(AcquireError{AcquireError::kTimedOut, 0});
  }
  return Permit(s_);
}

size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

size_t Semaphore::waiters() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

void Semaphore::add_permits(size_t n) {
  std::vector<std::shared_ptr<detail::SemaphoreWaiter>> woken;
  {
    std::lock_guard lk(s_->mu);
    for (size_t i = 0; i < n; ++i) {
      if (auto next = s_->release_locked()) woken.push_back(std::move(next));
    }
  }
  for (auto& w : woken) w->cv.notify_one();
}

}  // namespace runtime
