// Sleeping that honours the request context.
#pragma once

#include <chrono>

#include "runtime/cancel.h"

namespace runtime {

// Sleeps for `d` (a non-positive duration returns at once, after checking the context).
// Throws Cancelled as soon as the context is cancelled, or when its deadline comes before the
// end of the sleep (at the deadline, not at the end of the sleep).
void sleep_for(std::chrono::nanoseconds d, const RequestCtx* ctx = current_ctx());
void sleep_until(TimePoint t, const RequestCtx* ctx = current_ctx());

}  // namespace runtime
