// A time limit for the statements of one connection, for a query plan that a second plan with the
// same answer can replace: the first plan runs until the limit, and when it is cut off the caller
// runs the second. Page-ordered walks use it, so that a text that is common in the whole history
// but missing from its newest part costs at most the limit more than collecting every match.
//
// While a `TimeBudget` lives, SQLite calls it every thousand virtual-machine steps of the
// connection; once `limit` has passed since construction it interrupts the running statement,
// whose step then fails with SQLITE_INTERRUPT. `spent()` tells that cut from a real failure.
// Destruction removes the handler.
//
// Thread safety: the connection's (one thread at a time); one budget per connection at a time.
#pragma once

#include <chrono>

#include "db/connection.h"

namespace db {

class TimeBudget {
 public:
  TimeBudget(Connection& conn, std::chrono::milliseconds limit);
  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;
  ~TimeBudget();

  // True once the limit cut a statement off.
  bool spent() const { return spent_; }

 private:
  static int on_progress(void* self);

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  bool spent_ = false;
};

}  // namespace db
