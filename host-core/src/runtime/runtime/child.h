// Child processes owned by the host, with cancellable waits.
//
//   platform::SpawnOptions opt;  opt.program = "bash";  opt.args = {"-c", cmd};
//   opt.stdout_mode = platform::Stdio::pipe();
//   auto child = runtime::Child::spawn(opt);          // starts in a new process group
//   ... runtime::read_to_end(child->stdout_fd()) ...
//   Result<platform::ExitStatus> st = child->wait();  // throws Cancelled on cancel/deadline
//
// Waits use a pidfd and poll (falling back to periodic non-blocking checks on kernels without
// pidfd), so they give up at the request context's deadline or on cancellation. Giving up does
// not stop the child: the owner decides (kill(), kill_group(), or the drop action).
//
// Drop action: a Child destroyed before it was reaped is, by default, killed with SIGKILL and
// reaped (kKill); kKillGroup kills its whole process group first; kDetach lets it run and reaps
// it in the background when it ends, so no zombie is left behind.
//
// Thread safety: one thread waits at a time; kill()/kill_group()/pid() may be called from any
// thread (signals go through the pidfd, so a reaped pid is never hit by mistake).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>

#include "error.h"
#include "platform/fd.h"
#include "platform/spawn.h"
#include "runtime/cancel.h"

namespace runtime {

class Child {
 public:
  enum class OnDrop { kKill, kKillGroup, kDetach };

  static std::expected<Child, platform::SpawnError> spawn(const platform::SpawnOptions& options,
                                                          OnDrop on_drop = OnDrop::kKill);
  // Takes ownership of an already started process.
  explicit Child(platform::SpawnedProcess p, bool own_group, OnDrop on_drop = OnDrop::kKill);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The child's process group when it leads one of its own, else nullopt.
  std::optional<pid_t> pgid() const {
    return own_group_ ? std::optional<pid_t>(pid_) : std::nullopt;
  }

  // A descriptor that becomes readable (POLLIN) when the child ends, for waiting on the child
  // together with other descriptors through wait_fds(); -1 on kernels without pidfd. Call
  // try_wait() after it fires to reap the child.
  int pidfd() const { return pidfd_.get(); }

  // The host's ends of requested pipes (invalid descriptors when not requested or taken).
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  platform::UniqueFd take_stdin() { return std::move(stdin_); }
  platform::UniqueFd take_stdout() { return std::move(stdout_); }
  platform::UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to end and reaps it (later calls return the same status).
  // Throws Cancelled when the context ends first (the child keeps running).
  Result<platform::ExitStatus> wait(const RequestCtx* ctx = current_ctx());
  // As wait(), giving up at `until`: nullopt while the child still runs.
  Result<std::optional<platform::ExitStatus>> wait_until(TimePoint until,
                                                         const RequestCtx* ctx = current_ctx());
  Result<std::optional<platform::ExitStatus>> wait_for(std::chrono::milliseconds timeout,
                                                       const RequestCtx* ctx = current_ctx()) {
    return wait_until(Clock::now() + timeout, ctx);
  }
  // Never waits: the status when the child has ended (reaped now), nullopt while it runs.
  Result<std::optional<platform::ExitStatus>> try_wait();
  // Never waits and never reaps: how the child ended when it has, nullopt while it runs. An
  // ended child stays a zombie until a wait reaps it, so its pid, and the id of the group it
  // leads, cannot be taken by another process meanwhile.
  Result<std::optional<platform::ExitStatus>> peek() const;
  // The status once reaped.
  std::optional<platform::ExitStatus> status() const { return status_; }

  // Signals the child alone. Success (nothing done) when it was already reaped.
  Status kill(int sig = SIGKILL);
  // Signals the child's process group. Error when the child does not lead a group of its own.
  Status kill_group(int sig = SIGKILL);

  void set_on_drop(OnDrop d) { on_drop_ = d; }

 private:
  Result<std::optional<platform::ExitStatus>> wait_impl(std::optional<TimePoint> until,
                                                        const RequestCtx* ctx);
  void drop();

  pid_t pid_ = -1;
  bool own_group_ = false;
  OnDrop on_drop_ = OnDrop::kKill;
  platform::UniqueFd pidfd_;
  platform::UniqueFd stdin_, stdout_, stderr_;
  std::optional<platform::ExitStatus> status_;
  std::atomic<bool> reaped_{false};
};

}  // namespace runtime
