#include "tools/bash_tool.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <span>

#include <fmt/core.h>

#include "platform/fd.h"
#include "runtime/io.h"
#include "tools/login_path.h"
#include "tools/output_capture.h"
#include "tools/output_cut.h"
#include "tools/output_notifier.h"
#include "tools/runner.h"
#include "tools/runner_spare.h"
#include "tools/shell.h"
#include "tools/tool_call.h"

namespace tools {

namespace {

using runtime::Clock;
using runtime::TimePoint;
using namespace std::chrono_literals;

constexpr auto kTick = 100ms;
constexpr auto kDrain = 750ms;
// Without a pidfd the runner's exit is noticed by checking at this interval.
constexpr auto kExitCheckWithoutPidfd = 10ms;

struct Stop {
  enum Kind { kExited, kTimedOut, kAborted, kFailed } kind = kExited;
  platform::ExitStatus status;  // kExited with a status
  std::string failure;          // kFailed: the kill error; kExited: the wait error, if any
  bool wait_failed = false;
};

Stop stopped_by_kill(Stop::Kind kind, Status killed) {
  if (killed) return Stop{kind, {}, {}, false};
  return Stop{Stop::kFailed, {}, killed.error().message, false};
}

// The two pipes of the runner and what has been read from them.
class Pipes {
 public:
  Pipes(platform::UniqueFd out, platform::UniqueFd err, OutputNotifier& notifier)
      : notifier_(notifier) {
    fds_[0] = std::move(out);
    fds_[1] = std::move(err);
    for (auto& fd : fds_)
      if (fd) (void)platform::set_nonblocking(fd.get(), true);
  }

  bool open(int i) const { return fds_[i].valid(); }
  int fd(int i) const { return fds_[i].get(); }
  bool all_closed() const { return !open(0) && !open(1); }
  void close_all() {
    for (auto& fd : fds_) fd.reset();
  }

  // One read of at most kPipeReadSize bytes. End of file and read errors close the pipe (a read
  // error ends the stream as silently as its end would).
  void read_once(int i) {
    if (!open(i)) return;
    const ssize_t n = ::read(fds_[i].get(), buf_.data(), buf_.size());
    if (n > 0) {
      const std::string text = capture_[i].push(std::string_view(buf_.data(), size_t(n)));
      notifier_.push(stream(i), text);
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    fds_[i].reset();
  }

  // The streams' last bytes, through the notifier, which then closes.
  void finish() {
    for (int i = 0; i < 2; ++i) notifier_.push(stream(i), capture_[i].finish());
    notifier_.finish();
  }

  CapturedOutput::Result result(int i) const { return capture_[i].result(); }

  static OutputStream stream(int i) { return i == 0 ? OutputStream::kStdout : OutputStream::kStderr; }

 private:
  OutputNotifier& notifier_;
  std::array<platform::UniqueFd, 2> fds_;
  std::array<CapturedOutput, 2> capture_;
  std::array<char, kPipeReadSize> buf_;
};

// Kills the runner's group when the call unwinds before its output was drained: a request cut
// off while a background job still holds the pipes must not leave that job running (the runner
// itself may already be gone, so its handle's drop action alone would not reach the job).
struct GroupKillOnUnwind {
  pid_t pgid;
  bool armed = true;
  ~GroupKillOnUnwind() {
    if (armed) (void)ProcessOwnership::terminate_fail_closed(pgid);
  }
};

unsigned random_start(unsigned n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % n);
}

// "QUOR_AGENT_RUNNER_ERROR\t<code>\t<message>" in standard error: the code and message.
std::optional<ToolError> runner_error_line(std::string_view err) {
  const std::string marker = std::string(kRunnerErrorMarker) + '\t';
  const size_t at = err.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = err.substr(at + marker.size());
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return ToolError(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
}

ToolResult<ToolRunnerStartConfig> prepare(const BashExecutionOptions& options,
                                          const nlohmann::json& args,
                                          const std::optional<std::filesystem::path>& workspace,
                                          const std::optional<std::filesystem::path>& scratch_dir) {
  auto root = require_workspace(workspace);
  if (!root) return tool_fail(std::move(root.error()));
  const nlohmann::json* command = nullptr;
  if (args.is_object()) {
    auto it = args.find("command");
    if (it != args.end() && it->is_string()) command = &*it;
  }
  if (!command) return tool_fail("INVALID_ARGUMENT", "command required");

  const auto platform = shell::Platform::Posix;
  auto resolved = shell::resolve_shell_for_platform(platform, options.command_shell_id);
  if (!resolved) return tool_fail("SHELL_NOT_FOUND", resolved.error().message);
  auto invocation = shell::build_invocation_for_platform(
      platform, options.command_shell_id, std::move(*resolved), command->get_ref<const std::string&>());
  if (!invocation) {
    // A command the shell cannot be given is the caller's fault; any other failure is the shell's.
    const Error& e = invocation.error();
    return tool_fail(e.code == "INVALID_ARGUMENT" ? "INVALID_ARGUMENT" : "SHELL_NOT_FOUND",
                     e.message);
  }
  ToolRunnerStartConfig config;
  config.program = std::move(invocation->program);
  config.args = std::move(invocation->args);
  config.workspace = root->string();
  if (scratch_dir) config.scratch_dir = scratch_dir->string();
  config.env_path = shell::user_login_path();
  return config;
}

}  // namespace

BashExecutionOptions BashExecutionOptions::local(std::string command_shell_id,
                                                 std::optional<uint64_t> timeout_ms) {
  BashExecutionOptions o;
  o.timeout_ms = timeout_ms;
  o.session_id = "local";
  o.tool_call_id = "local";
  o.command_shell_id = std::move(command_shell_id);
  return o;
}

ToolResult<void> validate_bash_timeout_ms(uint64_t ms) {
  if (ms == 0 || ms > kBashOuterTimeoutMs)
    return tool_fail("INVALID_ARGUMENT",
                     fmt::format("timeoutMs must be positive and no greater than {}",
                                 kBashOuterTimeoutMs));
  if (ms < kBashMinTimeoutMs || ms > kBashMaxTimeoutMs)
    return tool_fail("INVALID_ARGUMENT", fmt::format("timeoutMs must be between {} and {}",
                                                     kBashMinTimeoutMs, kBashMaxTimeoutMs));
  return {};
}

ToolResult<nlohmann::json> tool_bash(const BashExecutionOptions& options,
                                     const nlohmann::json& args,
                                     const std::optional<std::filesystem::path>& workspace,
                                     const std::optional<std::filesystem::path>& scratch_dir) {
  const uint64_t timeout_ms = options.timeout_ms.value_or(kBashDefaultTimeoutMs);
  if (auto valid = validate_bash_timeout_ms(timeout_ms); !valid) return tool_fail(valid.error());
  auto config = prepare(options, args, workspace, scratch_dir);
  if (!config) return tool_fail(std::move(config.error()));
  auto started = start_tool_runner(*config);
  if (!started) return tool_fail(std::move(started.error()));
  StartedRunner& runner = *started;
  const pid_t pgid = runner.ownership.pgid;
  GroupKillOnUnwind unwind_guard{pgid};

  OutputNotifier notifier(options.session_id, options.tool_call_id, options.command_shell_id,
                          options.notifications);
  Pipes pipes(std::move(runner.stdout_pipe), std::move(runner.stderr_pipe), notifier);

  // The abort switch, polled through a wake-up descriptor (or re-read at every tick should the
  // descriptor be unavailable).
  std::optional<runtime::WatchWakeup<bool>> abort_wake;
  bool abort_requested = false;
  if (options.cancellation && options.cancellation->valid()) {
    if (auto w = options.cancellation->wakeup()) abort_wake = std::move(*w);
    abort_requested = options.cancellation->borrow();
  }

  const TimePoint deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  TimePoint next_tick = Clock::now();  // the first tick is immediate
  const int pidfd = runner.child.pidfd();
  std::optional<Stop> stop;
  // The runner's status record, which comes back on the control socket before the runner's
  // own end (runner.h); until then, or without one, the runner's exit is the answer.
  bool record_closed = !runner.control.valid();
  bool status_from_record = false;

  while (!stop) {
    runtime::check_current();  // steady output must not keep a finished request going
    std::array<pollfd, 5> fds{};
    size_t n = 0;
    int at_exit = -1, at_pipe[2] = {-1, -1}, at_abort = -1, at_record = -1;
    if (pidfd >= 0) {
      at_exit = int(n);
      fds[n++] = pollfd{pidfd, POLLIN, 0};
    }
    if (!record_closed) {
      at_record = int(n);
      fds[n++] = pollfd{runner.control.get(), POLLIN, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!pipes.open(i)) continue;
      at_pipe[i] = int(n);
      fds[n++] = pollfd{pipes.fd(i), POLLIN, 0};
    }
    if (abort_wake) {
      at_abort = int(n);
      fds[n++] = pollfd{abort_wake->fd(), POLLIN, 0};
    }
    TimePoint until = std::min(next_tick, deadline);
    if (pidfd < 0) until = std::min(until, Clock::now() + kExitCheckWithoutPidfd);
    auto waited = runtime::wait_fds(std::span<pollfd>(fds.data(), n), until);
    if (!waited) {
      // poll itself failed: nothing more can be watched, so stop the command.
      Status killed = kill_and_reap(runner.control, runner.child, pgid);
      stop = Stop{Stop::kFailed, {}, killed ? waited.error().message : killed.error().message};
      break;
    }
    const TimePoint now = Clock::now();
    auto ready = [&](int at) { return at >= 0 && fds[size_t(at)].revents != 0; };
    if (ready(at_abort)) {
      abort_wake->clear();
      abort_requested = options.cancellation->borrow();
    } else if (!abort_wake && options.cancellation && options.cancellation->valid() &&
               now >= next_tick) {
      abort_requested = options.cancellation->borrow();
    }
    const bool exit_ready = pidfd < 0 || ready(at_exit);
    std::optional<platform::ExitStatus> recorded;
    if (ready(at_record)) recorded = read_runner_status(runner.control.get(), record_closed);

    // Serve the ready sources from a random start; a source that ends the loop ends the round.
    const unsigned first = random_start(6);
    for (unsigned k = 0; k < 6 && !stop; ++k) {
      switch ((first + k) % 6) {
        case 0:
          if (recorded) {
            stop = Stop{Stop::kExited, *recorded, {}, false};
            status_from_record = true;
          } else if (exit_ready) {
            auto reaped = runner.child.try_wait();
            if (!reaped)
              stop = Stop{Stop::kExited, {}, reaped.error().message, true};
            else if (*reaped)
              stop = Stop{Stop::kExited, **reaped, {}, false};
          }
          break;
        case 1:
        case 2: {
          const int i = int((first + k) % 6) - 1;
          if (ready(at_pipe[i])) pipes.read_once(i);
          break;
        }
        case 3:
          if (now >= next_tick) {
            next_tick = now + kTick;
            notifier.flush_if_due();
          }
          break;
        case 4:
          if (now >= deadline)
            stop = stopped_by_kill(Stop::kTimedOut,
                                   kill_and_reap(runner.control, runner.child, pgid));
          break;
        case 5:
          if (abort_requested)
            stop = stopped_by_kill(Stop::kAborted,
                                   kill_and_reap(runner.control, runner.child, pgid));
          break;
      }
    }
  }

  // What is still in the pipes, for a limited time: a background job may hold them open.
  const TimePoint drain_until = Clock::now() + kDrain;
  while (!pipes.all_closed()) {
    runtime::check_current();
    std::array<pollfd, 2> fds{};
    int at[2] = {-1, -1};
    size_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes.open(i)) continue;
      at[i] = int(n);
      fds[n++] = pollfd{pipes.fd(i), POLLIN, 0};
    }
    auto waited = runtime::wait_fds(std::span<pollfd>(fds.data(), n), drain_until);
    if (!waited || !*waited) break;
    const int first = int(random_start(2));
    for (int k = 0; k < 2; ++k) {
      const int i = (first + k) % 2;
      if (at[i] >= 0 && fds[size_t(at[i])].revents != 0) pipes.read_once(i);
    }
  }
  if (!pipes.all_closed()) {
    runner.control.reset();
    if (Status killed = ProcessOwnership::terminate_fail_closed(pgid); !killed)
      stop = Stop{Stop::kFailed, {}, killed.error().message, false};
    pipes.close_all();
  }
  unwind_guard.armed = false;
  // A runner that sent its status stays only while the command's jobs live on in its group; its
  // end is not waited for here, and its control pipe goes with it (closing that would kill them).
  if (status_from_record && !runner.child.status())
    retire_runner(std::move(runner.child), std::move(runner.control), pgid);
  pipes.finish();

  switch (stop->kind) {
    case Stop::kTimedOut:
      return tool_fail("TOOL_TIMEOUT", "bash timed out");
    case Stop::kAborted:
      return tool_fail("TOOL_ABORTED", "bash aborted");
    case Stop::kFailed:
      return tool_fail("TOOL_FAILED", "bash process lifecycle failed: " + stop->failure);
    case Stop::kExited:
      break;
  }
  if (stop->wait_failed) return tool_fail("TOOL_FAILED", "bash failed: " + stop->failure);

  const CapturedOutput::Result out = pipes.result(0);
  const CapturedOutput::Result err = pipes.result(1);
  if (auto marked = runner_error_line(err.text)) return tool_fail(std::move(*marked));
  const CutText cut_out =
      truncate_with_spill(out.text, {kBashResultMaxBytes, kBashResultMaxLines, CutLimits::Keep::kHead},
                          scratch_dir, "bash-stdout");
  const CutText cut_err =
      truncate_with_spill(err.text, {kBashResultMaxBytes, kBashResultMaxLines, CutLimits::Keep::kTail},
                          scratch_dir, "bash-stderr");
  const platform::ExitStatus& status = stop->status;
  nlohmann::json result = nlohmann::json::object();
  result["commandShellId"] = options.command_shell_id;
  result["exitCode"] = status.exited() ? nlohmann::json(status.code()) : nlohmann::json(nullptr);
  result["stderr"] = cut_err.text;
  result["stdout"] = cut_out.text;
  result["truncated"] = out.truncated || err.truncated || cut_out.cut || cut_err.cut;
  return result;
}

}  // namespace tools
