#include "runtime/fair_mutex.h"

#include <algorithm>

namespace runtime {

void FairMutex::lock(const RequestCtx* ctx) { (void)acquire(std::nullopt, ctx); }

bool FairMutex::lock_until(TimePoint until, const RequestCtx* ctx) { return acquire(until, ctx); }

bool FairMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

bool FairMutex::acquire(std::optional<TimePoint> until, const RequestCtx* ctx) {
  std::unique_lock lk(mu_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return true;
  }
  auto me = std::make_shared<Waiter>(handoff_);
  queue_.push_back(me);
  // Leaves the queue on every way out that did not end with the grant.
  auto leave = [&] {
    auto it = std::find(queue_.begin(), queue_.end(), me);
    if (it != queue_.end()) queue_.erase(it);
  };
  try {
    if (me->cv.wait_until(
            lk, until, [&] { return me->granted; }, ctx))
      return true;
  } catch (const Cancelled&) {
    if (me->granted) {
      // Handed over just as we gave up: pass it on so the grant is not lost.
      lk.unlock();
      unlock();
    } else {
      leave();
    }
    throw;
  }
  // Timed out without the grant (a grant that raced the timeout was already taken above,
  // since the predicate is checked last).
  leave();
  return false;
}

void FairMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;  // held_ stays true: ownership moves straight to the next waiter
  }
  next->cv.notify_one();
}

size_t FairMutex::waiters() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace runtime
