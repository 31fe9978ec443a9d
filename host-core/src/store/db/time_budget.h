// A time limit for the statements of one connection, and the end of the request they run for.
//
// A limit serves a query plan that a second plan with the same answer can replace: the first plan
// runs until the limit, and when it is cut off the caller runs the second. Page-ordered walks use
// it, so that a text that is common in the whole history but missing from its newest part costs
// at most the limit more than collecting every match.
//
// A request context (runtime::RequestCtx) serves a read that the request it runs for has given
// up: once the context is cancelled or its deadline passes, the running statement is cut off and
// every later one is cut off at its first check. The read connections of db/read_pool.h watch the
// context of the request that took them, for the whole lease.
//
// While a `TimeBudget` lives, SQLite calls it every thousand virtual-machine steps of the
// connection; a cut interrupts the running statement, whose step then fails with
// SQLITE_INTERRUPT. `spent()` tells a cut by the limit from a real failure, `stopped()` a cut by
// the request's end. A cut is for good: every later check of the same budget cuts again.
//
// Nesting: a budget started while another is in force on the same connection also cuts where the
// outer one would (its request's end, its limit), so a limit set inside a lease never lifts the
// lease's watch of its request. Budgets of one connection end in the reverse order of their start
// (they are scoped objects); the outer one's handler is in force again once the inner ends, and
// the connection has none once the last ends.
//
// Thread safety: the connection's (one thread at a time). The context itself may be cancelled
// from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "db/connection.h"
#include "runtime/cancel.h"

namespace db {

class TimeBudget {
 public:
  // Cuts statements off once `limit` has passed since construction.
  TimeBudget(Connection& conn, std::chrono::milliseconds limit);
  // Cuts statements off once `ctx` is done (cancelled, or past its deadline); no limit of its
  // own. A null context cuts nothing (an outer budget still does).
  TimeBudget(Connection& conn, std::shared_ptr<const runtime::RequestCtx> ctx);
  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;
  ~TimeBudget();

  // True once this budget's own limit cut a statement off.
  bool spent() const { return spent_; }
  // True once a request's end (this budget's context or an outer budget's) cut a statement off.
  bool stopped() const { return stopped_; }

 private:
  TimeBudget(Connection& conn, std::optional<std::chrono::steady_clock::time_point> deadline,
             std::shared_ptr<const runtime::RequestCtx> ctx);
  static int on_progress(void* self);
  // Whether to cut now, by this budget's rules or an outer one's; records why.
  bool cut_now();

  Connection* conn_;
  TimeBudget* outer_;  // the budget in force on the connection before this one, or null
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<const runtime::RequestCtx> ctx_;
  bool spent_ = false;
  bool stopped_ = false;
};

}  // namespace db
