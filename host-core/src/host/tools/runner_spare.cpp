#include "tools/runner_spare.h"

#include <mutex>
#include <utility>

#include "runtime/blocking_pool.h"

namespace tools {

namespace {

struct Spare {
  std::mutex mu;
  bool enabled = false;
  bool starting = false;  // a start is queued or running on the blocking pool
  std::optional<StartedRunner> waiting;
};

// Never destroyed: a start still running on the pool at exit must not find it gone.
Spare& spare() {
  static Spare* s = new Spare;
  return *s;
}

void start_next_locked(Spare& s);

void finish_start(std::optional<StartedRunner> started) {
  Spare& s = spare();
  std::optional<StartedRunner> unwanted;  // dropped outside the lock: dropping kills the group
  std::lock_guard lk(s.mu);
  s.starting = false;
  if (s.enabled && !s.waiting) {
    s.waiting = std::move(started);
  } else {
    unwanted = std::move(started);
  }
}

void start_next_locked(Spare& s) {
  if (!s.enabled || s.waiting || s.starting) return;
  s.starting = true;
  runtime::blocking_pool().submit([] {
    auto started = start_unframed_runner();
    finish_start(started ? std::optional<StartedRunner>(std::move(*started)) : std::nullopt);
  });
}

}  // namespace

void enable_runner_spare(bool on) {
  Spare& s = spare();
  std::optional<StartedRunner> dropped;
  std::lock_guard lk(s.mu);
  s.enabled = on;
  if (on) {
    start_next_locked(s);
  } else {
    dropped = std::move(s.waiting);
    s.waiting.reset();
  }
}

std::optional<StartedRunner> take_runner_spare() {
  Spare& s = spare();
  std::lock_guard lk(s.mu);
  std::optional<StartedRunner> taken = std::move(s.waiting);
  s.waiting.reset();
  start_next_locked(s);
  return taken;
}

bool runner_spare_waiting() {
  Spare& s = spare();
  std::lock_guard lk(s.mu);
  return s.waiting.has_value();
}

}  // namespace tools
