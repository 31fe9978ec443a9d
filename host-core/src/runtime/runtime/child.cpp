#include "runtime/child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "runtime/condvar.h"
#include "runtime/io.h"
#include "runtime/sleep.h"
#include "runtime/thread.h"

namespace runtime {

namespace {
// Poll interval of the fallback wait on kernels without pidfd.
constexpr auto kFallbackPoll = std::chrono::milliseconds(10);
}  // namespace

std::expected<Child, platform::SpawnError> Child::spawn(const platform::SpawnOptions& options,
                                                        OnDrop on_drop) {
  auto p = platform::spawn(options);
  if (!p) return std::unexpected(std::move(p.error()));
  return Child(std::move(*p), options.new_process_group, on_drop);
}

Child::Child(platform::SpawnedProcess p, bool own_group, OnDrop on_drop)
    : pid_(p.pid),
      own_group_(own_group),
      on_drop_(on_drop),
      pidfd_(std::move(p.pidfd)),
      stdin_(std::move(p.stdin_pipe)),
      stdout_(std::move(p.stdout_pipe)),
      stderr_(std::move(p.stderr_pipe)) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      on_drop_(o.on_drop_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_),
      reaped_(o.reaped_.load()) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    on_drop_ = o.on_drop_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = o.status_;
    reaped_ = o.reaped_.load();
  }
  return *this;
}

Child::~Child() { drop(); }

Result<std::optional<platform::ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return fail("INVALID_STATE", "no child process");
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = platform::ExitStatus{st};
      reaped_ = true;
      return status_;
    }
    if (r == 0) return std::optional<platform::ExitStatus>();
    if (errno == EINTR) continue;
    return fail(platform::os_error("waitpid", errno));
  }
}

Result<std::optional<platform::ExitStatus>> Child::peek() const {
  if (status_) return status_;
  if (pid_ < 0) return fail("INVALID_STATE", "no child process");
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid != pid_) return std::optional<platform::ExitStatus>();
      // The status word waitpid would give for this end.
      switch (info.si_code) {
        case CLD_EXITED:
          return platform::ExitStatus{(info.si_status & 0xff) << 8};
        case CLD_DUMPED:
          return platform::ExitStatus{(info.si_status & 0x7f) | 0x80};
        default:
          return platform::ExitStatus{info.si_status & 0x7f};
      }
    }
    if (errno == EINTR) continue;
    return fail(platform::os_error("waitid", errno));
  }
}

Result<std::optional<platform::ExitStatus>> Child::wait_impl(std::optional<TimePoint> until,
                                                             const RequestCtx* ctx) {
  for (;;) {
    auto done = try_wait();
    if (!done || *done) return done;
    if (pidfd_) {
      // The pidfd becomes readable when the process ends.
      pollfd p{pidfd_.get(), POLLIN, 0};
      auto ready = wait_fds(std::span<pollfd>(&p, 1), until, ctx);
      if (!ready) return fail(std::move(ready.error()));
      if (!*ready) return std::optional<platform::ExitStatus>();
    } else {
      if (!detail::may_wait(ctx, until)) return std::optional<platform::ExitStatus>();
      TimePoint next = Clock::now() + kFallbackPoll;
      if (until && *until < next) next = *until;
      sleep_until(next, ctx);
    }
  }
}

Result<platform::ExitStatus> Child::wait(const RequestCtx* ctx) {
  auto r = wait_impl(std::nullopt, ctx);
  if (!r) return fail(std::move(r.error()));
  return **r;  // without a time limit, only an error or Cancelled end the wait early
}

Result<std::optional<platform::ExitStatus>> Child::wait_until(TimePoint until,
                                                              const RequestCtx* ctx) {
  return wait_impl(until, ctx);
}

Status Child::kill(int sig) {
  if (pid_ < 0 || reaped_) return {};
  if (pidfd_) {
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH)
      return {};
    return fail(platform::os_error("kill", errno));
#endif
  }
  if (::kill(pid_, sig) == 0 || errno == ESRCH) return {};
  return fail(platform::os_error("kill", errno));
}

Status Child::kill_group(int sig) {
  if (pid_ < 0) return fail("INVALID_STATE", "no child process");
  if (!own_group_) return fail("INVALID_STATE", "the child does not lead a process group");
  if (::kill(-pid_, sig) == 0 || errno == ESRCH) return {};  // ESRCH: nothing left in the group
  return fail(platform::os_error("kill process group", errno));
}

void Child::drop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0 || reaped_) {
    pid_ = -1;
    return;
  }
  const pid_t pid = std::exchange(pid_, -1);
  switch (on_drop_) {
    case OnDrop::kKillGroup:
      if (own_group_) (void)::kill(-pid, SIGKILL);
      [[fallthrough]];
    case OnDrop::kKill: {
      pid_ = pid;
      (void)kill(SIGKILL);
      pid_ = -1;
      int st = 0;
      // A killed process ends at once; reap it so no zombie remains.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    case OnDrop::kDetach:
      try {
        std::thread([pid] {
          set_current_thread_name("velt-reaper");
          int st = 0;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
        // No thread for the reaper: the child stays a zombie until the host ends.
      }
      break;
  }
  pidfd_.reset();
}

}  // namespace runtime
