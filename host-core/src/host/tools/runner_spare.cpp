#include "tools/runner_spare.h"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "runtime/io.h"
#include "runtime/sleep.h"
#include "runtime/thread.h"
#include "runtime/wake_fd.h"

namespace tools {

namespace {

struct Spare {
  std::mutex mu;
  bool enabled = false;
  bool start_due = false;  // a spare should start as soon as none waits
  std::optional<StartedRunner> waiting;
  // A pidfd of the latest call's runner, handed to the keeper thread, which owns the one it
  // polls (so no descriptor it polls is ever closed under it).
  platform::UniqueFd next_follow;
  // Runners retired by their calls, handed to the keeper to be reaped.
  std::vector<runtime::Child> to_reap;
  // The keeper's wake-up; set once, before the keeper starts, and never changed.
  std::optional<runtime::WakeFd> wake;
  bool keeper_started = false;
};

// Never destroyed: the keeper thread outlives static destruction.
Spare& spare() {
  static Spare* s = new Spare;
  return *s;
}

// The keeper's wake-up, read under the lock (it is set once and then never changes, so it may
// be signalled after the lock is released; the keeper re-reads the state after each wake-up).
const runtime::WakeFd* keeper_wakeup_locked(Spare& s) { return s.wake ? &*s.wake : nullptr; }

void wake(const runtime::WakeFd* w) {
  if (w) w->signal();
}

[[noreturn]] void keeper_loop(Spare& s) {
  platform::UniqueFd following;
  std::vector<runtime::Child> reaping;
  for (;;) {
    bool start = false;
    {
      std::lock_guard lk(s.mu);
      if (s.next_follow) following = std::move(s.next_follow);
      for (runtime::Child& c : s.to_reap) reaping.push_back(std::move(c));
      s.to_reap.clear();
      if (!s.enabled) {
        following.reset();
        s.start_due = false;
      } else if (s.start_due && !s.waiting) {
        s.start_due = false;
        start = true;
      }
    }
    if (start) {
      auto started = start_unframed_runner();
      std::optional<StartedRunner> unwanted;  // dropped outside the lock: dropping kills the group
      std::lock_guard lk(s.mu);
      if (started && s.enabled && !s.waiting) {
        s.waiting = std::move(*started);
      } else if (started) {
        unwanted = std::move(*started);
      }
      continue;
    }
    // A negative descriptor is ignored by poll: with nothing to follow only the wake-up counts.
    std::vector<pollfd> fds = {{s.wake->fd(), POLLIN, 0},
                               {following ? following.get() : -1, POLLIN, 0}};
    for (const runtime::Child& c : reaping) fds.push_back({c.pidfd(), POLLIN, 0});
    auto woke = runtime::wait_fds(fds, std::nullopt, nullptr);
    if (!woke) {
      // Nothing sensible to do but not spin: forget the runner and try again shortly.
      following.reset();
      runtime::sleep_for(std::chrono::milliseconds(100), nullptr);
      continue;
    }
    if (fds[0].revents != 0) s.wake->clear();
    if (following && fds[1].revents != 0) {
      following.reset();
      std::lock_guard lk(s.mu);
      s.start_due = true;
    }
    // Reap the retired runners that have ended (a failed reap counts as done: the process is
    // not ours to wait for any more).
    std::vector<runtime::Child> still;
    for (size_t i = 0; i < reaping.size(); ++i) {
      if (fds[2 + i].revents != 0) {
        auto reaped = reaping[i].try_wait();
        if (!reaped || reaped->has_value()) continue;
      }
      still.push_back(std::move(reaping[i]));
    }
    reaping = std::move(still);
  }
}

// Starts the keeper thread once. False when the system refused a thread (no spares then).
bool ensure_keeper_locked(Spare& s) {
  if (s.keeper_started) return true;
  if (!s.wake) {
    auto w = runtime::WakeFd::make();
    if (!w) return false;
    s.wake = std::move(*w);
  }
  auto t = runtime::spawn_thread("velt-spare", [&s] { keeper_loop(s); });
  if (!t) return false;
  t->detach();
  s.keeper_started = true;
  return true;
}

}  // namespace

void enable_runner_spare(bool on) {
  Spare& s = spare();
  std::optional<StartedRunner> dropped;  // dropped outside the lock: dropping kills the group
  const runtime::WakeFd* w = nullptr;
  {
    std::lock_guard lk(s.mu);
    if (on) {
      s.enabled = ensure_keeper_locked(s);
      s.start_due = s.enabled;
    } else {
      s.enabled = false;
      s.start_due = false;
      dropped = std::move(s.waiting);
      s.waiting.reset();
      s.next_follow.reset();
    }
    w = keeper_wakeup_locked(s);
  }
  wake(w);
}

std::optional<StartedRunner> take_runner_spare() {
  Spare& s = spare();
  std::lock_guard lk(s.mu);
  std::optional<StartedRunner> taken = std::move(s.waiting);
  s.waiting.reset();
  return taken;
}

void follow_runner_for_spare(const runtime::Child& runner) {
  Spare& s = spare();
  const runtime::WakeFd* w = nullptr;
  {
    std::lock_guard lk(s.mu);
    if (!s.enabled) return;
    platform::UniqueFd pidfd;
    if (runner.pidfd() >= 0) pidfd.reset(::fcntl(runner.pidfd(), F_DUPFD_CLOEXEC, 3));
    if (pidfd) {
      s.next_follow = std::move(pidfd);
    } else {
      s.start_due = true;  // nothing to watch the runner's end with: start now
    }
    w = keeper_wakeup_locked(s);
  }
  wake(w);
}

void retire_runner(runtime::Child runner) {
  // Its command has ended: whatever else is left in the group is not to be killed.
  runner.set_on_drop(runtime::Child::OnDrop::kDetach);
  Spare& s = spare();
  const runtime::WakeFd* w = nullptr;
  {
    std::lock_guard lk(s.mu);
    if (s.enabled && s.keeper_started && runner.pidfd() >= 0) {
      s.to_reap.push_back(std::move(runner));
      w = keeper_wakeup_locked(s);
    }
  }
  if (w) {
    wake(w);
    return;
  }
  // Nobody to hand it to: the runner is ending by itself, so this wait is short.
  (void)runner.wait(nullptr);
}

bool runner_spare_waiting() {
  Spare& s = spare();
  std::lock_guard lk(s.mu);
  return s.waiting.has_value();
}

}  // namespace tools
