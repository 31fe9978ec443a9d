#include "tools/bash_tool.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <span>

#include <fmt/core.h>

#include "common/egress/host_questions.h"
#include "common/egress/sandbox_network.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "runtime/io.h"
#include "tools/login_path.h"
#include "tools/output_capture.h"
#include "tools/output_cut.h"
#include "tools/output_notifier.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_forward.h"
#include "tools/runner/runner_spare.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/shell.h"
#include "tools/tool_call.h"

// The call runs on the request thread; there is no thread per pipe. One poll loop
// (CommandWatch) waits on the runner's pidfd, its status record, its two output pipes and the
// abort switch's wake-up descriptor (plus the request context, through the kit), with the
// time-out and the kTick notification tick as poll time-outs. Ready sources are served from a
// random start, so steady output starves neither the time-out nor the abort; each round reads
// at most kPipeReadSize bytes from each pipe, and nothing is read while the loop is busy
// elsewhere (stopping the runner), which leaves the writers blocked on full pipes.
//
// The first call may wait up to 5 s for the login-shell PATH (tools/login_path.h). The status of
// the command is the runner's status record (runner.h), or else its exit. Once the command has
// stopped, what is left in the pipes is read for at most kDrain; a background job still holding
// them then is killed with the group.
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

// "QUOR_AGENT_RUNNER_ERROR\t<code>\t<message>" in standard error: the code and message. The
// first marker followed by a TAB counts.
std::optional<ToolError> runner_error_line(std::string_view err) {
  size_t at = err.find(kRunnerErrorMarker);
  while (at != std::string_view::npos && err.substr(at + kRunnerErrorMarker.size(), 1) != "\t")
    at = err.find(kRunnerErrorMarker, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = err.substr(at + kRunnerErrorMarker.size() + 1);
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
  if (auto bad = sandbox_arg_error(args)) return tool_fail("INVALID_ARGUMENT", *bad);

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
  if (options.sandbox && !options.sandbox->runner &&
      (options.sandbox->level == "workspace-write" || options.sandbox->level == "read-only"))
    return tool_fail("SANDBOX_UNAVAILABLE", "the sandbox was not prepared for this call");
  if (options.sandbox && options.sandbox->runner) {
    const RunnerSandbox& sb = *options.sandbox->runner;
    if (auto cause = sandbox_unavailable_cause(sandbox_support(), sb.network))
      return tool_fail("SANDBOX_UNAVAILABLE", *cause);
    // The session's private temporary folder, shown to the command as /tmp.
    if (sb.tmp) {
      if (Status made = platform::make_private_dirs(*sb.tmp); !made)
        return tool_fail("SANDBOX_UNAVAILABLE",
                         "cannot make the private temporary folder " + *sb.tmp + ": " +
                             made.error().message);
    }
    config.sandbox = sb;
  }
  return config;
}

// The sources one poll round watches, where each sits in `fds` (-1: not watched), and what the
// round found.
struct Round {
  std::array<pollfd, 6> fds{};
  size_t n = 0;
  int at_exit = -1, at_pipe[2] = {-1, -1}, at_abort = -1, at_record = -1, at_questions = -1;
  TimePoint now;
  bool exit_ready = false;
  std::optional<platform::ExitStatus> recorded;

  int add(int fd) {
    fds[n] = pollfd{fd, POLLIN, 0};
    return int(n++);
  }
  bool ready(int at) const { return at >= 0 && fds[size_t(at)].revents != 0; }
};

// The watch over a running command, from its start until it stops: by the runner's report of
// its status, the time-out or the abort switch. Runs on the call's thread.
class CommandWatch {
 public:
  CommandWatch(const BashExecutionOptions& options, StartedRunner& runner, Pipes& pipes,
               OutputNotifier& notifier, uint64_t timeout_ms);

  // Why the command stopped. May throw runtime::Cancelled.
  Stop run();
  // The status came in the runner's status record (the runner may still be running).
  bool status_from_record() const { return status_from_record_; }

 private:
  Round watch_set() const;
  void read_abort_switch(const Round& round);
  void serve_ready(const Round& round);
  void serve_exit(const Round& round);
  void serve_tick(TimePoint now);
  void stop_command(Stop::Kind kind);

  const BashExecutionOptions& options_;
  StartedRunner& runner_;
  const pid_t pgid_;
  Pipes& pipes_;
  OutputNotifier& notifier_;
  // The abort switch, polled through a wake-up descriptor (or re-read at every tick should the
  // descriptor be unavailable).
  std::optional<runtime::WatchWakeup<bool>> abort_wake_;
  bool abort_requested_ = false;
  // A filtered network's questions about hosts in neither list (served when its descriptor wakes).
  egress::HostQuestions* questions_ = nullptr;
  TimePoint deadline_;
  TimePoint next_tick_;
  const int pidfd_;
  std::optional<Stop> stop_;
  // The runner's status record, which comes back on the control socket before the runner's
  // own end (runner.h); until then, or without one, the runner's exit is the answer.
  bool record_closed_;
  bool status_from_record_ = false;
};

CommandWatch::CommandWatch(const BashExecutionOptions& options, StartedRunner& runner, Pipes& pipes,
                           OutputNotifier& notifier, uint64_t timeout_ms)
    : options_(options),
      runner_(runner),
      pgid_(runner.ownership.pgid),
      pipes_(pipes),
      notifier_(notifier),
      pidfd_(runner.child.pidfd()),
      record_closed_(!runner.control.valid()) {
  if (options.cancellation && options.cancellation->valid()) {
    if (auto w = options.cancellation->wakeup()) abort_wake_ = std::move(*w);
    abort_requested_ = options.cancellation->borrow();
  }
  if (options.sandbox && options.sandbox->network_ask)
    questions_ = options.sandbox->questions.get();
  deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  next_tick_ = Clock::now();  // the first tick is immediate
}

Stop CommandWatch::run() {
  while (!stop_) {
    runtime::check_current();  // steady output must not keep a finished request going
    Round round = watch_set();
    TimePoint until = std::min(next_tick_, deadline_);
    if (pidfd_ < 0) until = std::min(until, Clock::now() + kExitCheckWithoutPidfd);
    auto waited = runtime::wait_fds(std::span<pollfd>(round.fds.data(), round.n), until);
    if (!waited) {
      // poll itself failed: nothing more can be watched, so stop the command.
      Status killed = kill_and_reap(runner_.control, runner_.child, pgid_);
      stop_ = Stop{Stop::kFailed, {}, killed ? waited.error().message : killed.error().message};
      break;
    }
    round.now = Clock::now();
    read_abort_switch(round);
    // Questions about hosts go to the user at once, whatever else is ready: a connection waits.
    // At every tick too, so that a question nobody answers times out.
    if (round.ready(round.at_questions) || (questions_ && round.now >= next_tick_))
      questions_->serve_now();
    round.exit_ready = pidfd_ < 0 || round.ready(round.at_exit);
    if (round.ready(round.at_record))
      round.recorded = read_runner_status(runner_.control.get(), record_closed_);
    serve_ready(round);
  }
  return std::move(*stop_);
}

// The runner's pidfd, its status record, the open pipes and the abort switch's wake-up.
Round CommandWatch::watch_set() const {
  Round round;
  if (pidfd_ >= 0) round.at_exit = round.add(pidfd_);
  if (!record_closed_) round.at_record = round.add(runner_.control.get());
  for (int i = 0; i < 2; ++i) {
    if (pipes_.open(i)) round.at_pipe[i] = round.add(pipes_.fd(i));
  }
  if (abort_wake_) round.at_abort = round.add(abort_wake_->fd());
  if (questions_) round.at_questions = round.add(questions_->wake_fd());
  return round;
}

void CommandWatch::read_abort_switch(const Round& round) {
  if (round.ready(round.at_abort)) {
    abort_wake_->clear();
    abort_requested_ = options_.cancellation->borrow();
  } else if (!abort_wake_ && options_.cancellation && options_.cancellation->valid() &&
             round.now >= next_tick_) {
    abort_requested_ = options_.cancellation->borrow();
  }
}

// Serves the ready sources from a random start; a source that ends the loop ends the round.
void CommandWatch::serve_ready(const Round& round) {
  const unsigned first = random_start(6);
  for (unsigned k = 0; k < 6 && !stop_; ++k) {
    switch ((first + k) % 6) {
      case 0:
        serve_exit(round);
        break;
      case 1:
      case 2: {
        const int i = int((first + k) % 6) - 1;
        if (round.ready(round.at_pipe[i])) pipes_.read_once(i);
        break;
      }
      case 3:
        serve_tick(round.now);
        break;
      case 4:
        if (round.now >= deadline_) stop_command(Stop::kTimedOut);
        break;
      case 5:
        if (abort_requested_) stop_command(Stop::kAborted);
        break;
    }
  }
}

// The command's status, from the runner's status record when it came, else from the runner's
// exit. A runner that ended without its record and by a signal leaves its group unguarded: the
// reap kills the group first.
void CommandWatch::serve_exit(const Round& round) {
  if (round.recorded) {
    stop_ = Stop{Stop::kExited, *round.recorded, {}, false};
    status_from_record_ = true;
  } else if (round.exit_ready) {
    auto reaped = reap_runner(runner_.child, pgid_);
    if (!reaped)
      stop_ = Stop{Stop::kExited, {}, reaped.error().message, true};
    else if (*reaped)
      stop_ = Stop{Stop::kExited, **reaped, {}, false};
  }
}

void CommandWatch::serve_tick(TimePoint now) {
  if (now >= next_tick_) {
    next_tick_ = now + kTick;
    notifier_.flush_if_due();
  }
}

void CommandWatch::stop_command(Stop::Kind kind) {
  stop_ = stopped_by_kill(kind, kill_and_reap(runner_.control, runner_.child, pgid_));
}

// What is still in the pipes, for at most kDrain: a background job may hold them open.
void drain_pipes(Pipes& pipes) {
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
}

// A background job still holding the pipes when the drain is over is killed with the group;
// a failure to kill replaces why the command stopped.
void end_lingering_jobs(StartedRunner& runner, pid_t pgid, Pipes& pipes, Stop& stop) {
  if (pipes.all_closed()) return;
  runner.control.reset();
  if (Status killed = ProcessOwnership::terminate_fail_closed(pgid); !killed)
    stop = Stop{Stop::kFailed, {}, killed.error().message, false};
  pipes.close_all();
}

// The call's answer: the stop's error, the runner's error line, or the exit with its output cut
// to the result limits (the whole text spilled below the scratch folder).
ToolResult<nlohmann::json> bash_result(const Stop& stop, const Pipes& pipes,
                                       const BashExecutionOptions& options,
                                       const std::string& workspace,
                                       const std::optional<GitBefore>& git,
                                       const std::optional<std::filesystem::path>& scratch_dir,
                                       const egress::Channel* egress_channel) {
  switch (stop.kind) {
    case Stop::kTimedOut:
      return tool_fail("TOOL_TIMEOUT", "bash timed out");
    case Stop::kAborted:
      return tool_fail("TOOL_ABORTED", "bash aborted");
    case Stop::kFailed:
      return tool_fail("TOOL_FAILED", "bash process lifecycle failed: " + stop.failure);
    case Stop::kExited:
      break;
  }
  if (stop.wait_failed) return tool_fail("TOOL_FAILED", "bash failed: " + stop.failure);

  const CapturedOutput::Result out = pipes.result(0);
  const CapturedOutput::Result err = pipes.result(1);
  if (auto marked = runner_error_line(err.text)) return tool_fail(std::move(*marked));
  const CutText cut_out =
      truncate_with_spill(out.text, {kBashResultMaxBytes, kBashResultMaxLines, CutLimits::Keep::kHead},
                          scratch_dir, "bash-stdout");
  const CutText cut_err =
      truncate_with_spill(err.text, {kBashResultMaxBytes, kBashResultMaxLines, CutLimits::Keep::kTail},
                          scratch_dir, "bash-stderr");
  const platform::ExitStatus& status = stop.status;
  nlohmann::json result = nlohmann::json::object();
  result["commandShellId"] = options.command_shell_id;
  result["exitCode"] = status.exited() ? nlohmann::json(status.code()) : nlohmann::json(nullptr);
  if (options.sandbox) {
    const auto& sb = *options.sandbox;
    const bool failed = !status.exited() || status.code() != 0;
    static const std::vector<std::string> kNone;
    const nlohmann::json network = sb.network_ask ? nlohmann::json("ask") : nlohmann::json(sb.network);
    result["sandbox"] = sandbox_result(sb.level, network, failed, err.text + "\n" + out.text,
                                       sb.runner ? sb.runner->writable : kNone, workspace,
                                       git ? git_created(*git) : kNone);
    if (egress_channel) {
      const std::vector<egress::HostRecord> hosts = egress_channel->hosts();
      result["sandbox"]["hosts"] = egress::hosts_json(hosts);
      if (std::string line = egress::refused_line(hosts); failed && !line.empty())
        result["sandbox"]["refused"] = std::move(line);
    }
  }
  result["stderr"] = cut_err.text;
  result["stdout"] = cut_out.text;
  result["truncated"] = out.truncated || err.truncated || cut_out.cut || cut_err.cut;
  return result;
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
    return tool_fail(
        "INVALID_ARGUMENT",
        fmt::format("timeoutMs must be positive and no greater than {}", kBashOuterTimeoutMs));
  if (ms < kBashMinTimeoutMs || ms > kBashMaxTimeoutMs)
    return tool_fail("INVALID_ARGUMENT", fmt::format("timeoutMs must be between {} and {}",
                                                     kBashMinTimeoutMs, kBashMaxTimeoutMs));
  return {};
}

// A filtered network's way out for one call: a channel of the process's proxy, deciding by the
// setting's host lists, on a socket in the session's scratch folder (the one folder of the data
// root the sandbox shows). It closes with the call, and every connection it carries with it; the
// session's calls share one bound on their connections.
ToolResult<std::unique_ptr<egress::Channel>> open_egress(
    const BashExecutionOptions::Sandbox& sb, const std::string& session_id,
    const std::optional<std::filesystem::path>& scratch_dir) {
  if (!scratch_dir)
    return tool_fail("SANDBOX_UNAVAILABLE", "a filtered network needs the session's scratch folder");
  auto proxy = egress::shared_proxy();
  if (!proxy) return tool_fail("SANDBOX_UNAVAILABLE", proxy.error().message);
  static std::atomic<uint64_t> next{1};
  egress::ChannelOptions channel;
  auto patterns = [](const std::vector<std::string>& list) {
    return egress::parse_host_list(nlohmann::json(list));
  };
  channel.decide = egress::list_decide(patterns(sb.allowed_hosts), patterns(sb.denied_hosts),
                                       sb.questions ? sb.questions->decider() : egress::Decide{});
  channel.session = session_id;
  channel.unix_path =
      *scratch_dir / fmt::format(".proxy-{}-{}.sock", ::getpid(), next.fetch_add(1));
  channel.handover_port = kSandboxProxyPort;  // the runner's forwarder hands over what it accepts
  auto opened = (*proxy)->open_channel(std::move(channel));
  if (!opened) return tool_fail("SANDBOX_UNAVAILABLE", opened.error().message);
  return std::move(*opened);
}

ToolResult<nlohmann::json> tool_bash(const BashExecutionOptions& options,
                                     const nlohmann::json& args,
                                     const std::optional<std::filesystem::path>& workspace,
                                     const std::optional<std::filesystem::path>& scratch_dir) {
  const uint64_t timeout_ms = options.timeout_ms.value_or(kBashDefaultTimeoutMs);
  if (auto valid = validate_bash_timeout_ms(timeout_ms); !valid) return tool_fail(valid.error());
  auto config = prepare(options, args, workspace, scratch_dir);
  if (!config) return tool_fail(std::move(config.error()));
  std::unique_ptr<egress::Channel> egress_channel;
  if (options.sandbox && options.sandbox->network_ask && config->sandbox) {
    auto opened = open_egress(*options.sandbox, options.session_id, scratch_dir);
    if (!opened) return tool_fail(std::move(opened.error()));
    egress_channel = std::move(*opened);
    config->proxy_socket = egress_channel->unix_path()->string();
  }
  std::optional<GitBefore> git;
  if (config->sandbox) git = git_before(*config->sandbox, config->workspace);
  auto started = start_tool_runner(*config);
  if (!started) return tool_fail(std::move(started.error()));
  StartedRunner& runner = *started;
  const pid_t pgid = runner.ownership.pgid;
  GroupKillOnUnwind unwind_guard{pgid};

  OutputNotifier notifier(options.session_id, options.tool_call_id, options.command_shell_id,
                          options.notifications);
  Pipes pipes(std::move(runner.stdout_pipe), std::move(runner.stderr_pipe), notifier);
  CommandWatch watch(options, runner, pipes, notifier, timeout_ms);
  Stop stop = watch.run();

  drain_pipes(pipes);
  end_lingering_jobs(runner, pgid, pipes, stop);
  unwind_guard.armed = false;
  // A runner that sent its status stays only while the command's jobs live on in its group; its
  // end is not waited for here, and its control pipe goes with it (closing that would kill them).
  if (watch.status_from_record() && !runner.child.status())
    retire_runner(std::move(runner.child), std::move(runner.control), pgid);
  pipes.finish();
  return bash_result(stop, pipes, options, config->workspace, git, scratch_dir, egress_channel.get());
}

}  // namespace tools
