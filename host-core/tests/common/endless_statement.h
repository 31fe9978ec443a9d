// A statement that would run for minutes, for tests of what cuts a running statement short, and
// a guard that interrupts it after a minute should the cut never come, so that such a test fails
// instead of hanging.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "db/connection.h"

namespace test_db {

inline constexpr std::string_view kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000000) "
    "SELECT COUNT(*) FROM n";

// Interrupts `conn`'s statement once a minute has passed before the guard ends.
class Guard {
 public:
  explicit Guard(db::Connection& conn)
      : thread_([this, handle = conn.handle()] {
          std::unique_lock held(mu_);
          if (!cv_.wait_for(held, std::chrono::minutes(1), [this] { return done_; })) {
            fired_ = true;
            sqlite3_interrupt(handle);
          }
        }) {}
  ~Guard() {
    {
      std::lock_guard held(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Whether the minute passed and the statement was interrupted by the guard.
  bool fired() {
    std::lock_guard held(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace test_db
