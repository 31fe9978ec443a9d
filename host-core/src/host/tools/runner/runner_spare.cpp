#include "tools/runner/runner_spare.h"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "runtime/io.h"
#include "runtime/sleep.h"
#include "runtime/thread.h"
#include "runtime/wake_fd.h"

namespace tools {

namespace {

// A runner whose command has ended, left to guard what the command left in its group (runner.h):
// its control pipe stays open until it has ended, so those jobs live on while this process
// does and go with it.
struct Retired {
  runtime::Child runner;
  platform::UniqueFd control;
  pid_t pgid = 0;
};

// Without a pidfd, a retired runner's end is looked for at this interval.
constexpr auto kRetiredCheckWithoutPidfd = std::chrono::milliseconds(100);

struct Spare {
  std::mutex mu;
  bool enabled = false;
  bool start_due = false;  // a spare should start as soon as none waits
  std::optional<StartedRunner> waiting;
  // The prepare frame (runner_config.h) each spare is given as it starts; none: no sandbox.
  std::optional<std::string> prepare_frame;
  // The sandbox `prepare_frame` was encoded from: a session's calls mostly want the same one,
  // whose frame need not be encoded again on each call's path.
  std::optional<RunnerSandbox> prepared_for;
  // A pidfd of the latest call's runner, handed to the keeper thread, which owns the one it
  // polls (so no descriptor it polls is ever closed under it).
  platform::UniqueFd next_follow;
  pid_t next_follow_pid = 0;
  // Runners retired by their calls, handed to the keeper to be reaped.
  std::vector<Retired> to_reap;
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
  pid_t following_pid = 0;
  std::vector<Retired> reaping;
  for (;;) {
    bool start = false;
    std::optional<std::string> prepare_frame;
    {
      std::lock_guard lk(s.mu);
      if (s.next_follow) {
        following = std::move(s.next_follow);
        following_pid = s.next_follow_pid;
      }
      for (Retired& r : s.to_reap) {
        // The followed call's command has ended: the next spare need not wait for its runner,
        // which may stay on a long while for the jobs the command left.
        if (following && r.runner.pid() == following_pid) {
          following.reset();
          s.start_due = true;
        }
        reaping.push_back(std::move(r));
      }
      s.to_reap.clear();
      if (!s.enabled) {
        following.reset();
        s.start_due = false;
      } else if (s.start_due && !s.waiting) {
        s.start_due = false;
        start = true;
        prepare_frame = s.prepare_frame;
      }
    }
    if (start) {
      auto started = start_unframed_runner();
      // A spare that cannot be told its sandbox would only take its call's path: none then.
      const bool told = started && (!prepare_frame ||
                                    runtime::write_all(started->control.get(), *prepare_frame,
                                                       nullptr));
      std::optional<StartedRunner> unwanted;  // dropped outside the lock: dropping kills the group
      std::lock_guard lk(s.mu);
      if (started && told && s.enabled && !s.waiting) {
        s.waiting = std::move(*started);
      } else if (started) {
        unwanted = std::move(*started);
      }
      continue;
    }
    // A negative descriptor is ignored by poll: with nothing to follow only the wake-up counts.
    std::vector<pollfd> fds = {{s.wake->fd(), POLLIN, 0},
                               {following ? following.get() : -1, POLLIN, 0}};
    bool without_pidfd = false;
    for (const Retired& r : reaping) {
      fds.push_back({r.runner.pidfd(), POLLIN, 0});
      without_pidfd = without_pidfd || r.runner.pidfd() < 0;
    }
    std::optional<runtime::TimePoint> until;
    if (without_pidfd) until = runtime::Clock::now() + kRetiredCheckWithoutPidfd;
    auto woke = runtime::wait_fds(fds, until, nullptr);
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
    // not ours to wait for any more); dropping one closes its control pipe. A runner that exited
    // did so because nothing was left in its group; one ended by a signal was stopped from
    // outside and can no longer take its group along when this process ends, so the reap kills
    // the group first.
    std::vector<Retired> still;
    for (size_t i = 0; i < reaping.size(); ++i) {
      if (fds[2 + i].revents != 0 || reaping[i].runner.pidfd() < 0) {
        auto reaped = reap_runner(reaping[i].runner, reaping[i].pgid);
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
      s.prepare_frame.reset();
      s.prepared_for.reset();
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
      s.next_follow_pid = runner.pid();
    } else {
      s.start_due = true;  // nothing to watch the runner's end with: start now
    }
    w = keeper_wakeup_locked(s);
  }
  wake(w);
}

void retire_runner(runtime::Child runner, platform::UniqueFd control, pid_t pgid) {
  // Its command has ended: whatever else is left in the group is not to be killed for it.
  runner.set_on_drop(runtime::Child::OnDrop::kDetach);
  Spare& s = spare();
  const runtime::WakeFd* w = nullptr;
  {
    std::lock_guard lk(s.mu);
    // The keeper reaps retired runners whether or not spares are on.
    if (ensure_keeper_locked(s)) {
      s.to_reap.push_back(Retired{std::move(runner), std::move(control), pgid});
      w = keeper_wakeup_locked(s);
    }
  }
  if (w) {
    wake(w);
    return;
  }
  // No thread to keep the runner: rather than hold up the call for the command's jobs, or let
  // them outlive this process, close the control pipe (the runner kills its group) and reap it.
  control.reset();
  (void)ProcessOwnership::terminate_fail_closed(pgid);
  (void)runner.wait(nullptr);
}

void expect_sandbox_for_spare(const std::optional<RunnerSandbox>& sandbox) {
  Spare& s = spare();
  {
    std::lock_guard lk(s.mu);
    if (!s.enabled) return;
    if (sandbox && s.prepared_for == sandbox && s.prepare_frame) return;
  }
  std::optional<std::string> frame;
  if (sandbox) {
    if (Result<std::string> encoded = encode_runner_prepare_frame(*sandbox)) frame = std::move(*encoded);
  }
  std::lock_guard lk(s.mu);
  if (!s.enabled) return;
  s.prepare_frame = std::move(frame);
  s.prepared_for = s.prepare_frame ? sandbox : std::nullopt;
}

bool runner_spare_waiting() {
  Spare& s = spare();
  std::lock_guard lk(s.mu);
  return s.waiting.has_value();
}

}  // namespace tools
