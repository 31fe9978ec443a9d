#include "runtime/sleep.h"

#include <mutex>

#include "runtime/condvar.h"

namespace runtime {

void sleep_until(TimePoint t, const RequestCtx* ctx) {
  std::mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  (void)cv.wait_until(
      lk, t, [] { return false; }, ctx);
}

void sleep_for(std::chrono::nanoseconds d, const RequestCtx* ctx) {
  if (d <= std::chrono::nanoseconds::zero()) {
    if (ctx) ctx->check();
    return;
  }
  const TimePoint now = Clock::now();
  const auto room = TimePoint::max() - now;
  sleep_until(d >= room ? TimePoint::max() : now + std::chrono::duration_cast<Clock::duration>(d),
              ctx);
}

}  // namespace runtime
