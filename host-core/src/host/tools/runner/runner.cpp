#include "tools/runner/runner.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "runtime/io.h"
#include "runtime/sleep.h"
#include "tools/runner/runner_guard.h"
#include "tools/runner/runner_forward.h"
#include "tools/runner/runner_sandbox.h"

extern char** environ;

namespace tools {

namespace {

constexpr size_t kControlReadChunk = 1024;
// When a runner guarding its group after its command has ended looks again for what is left
// (guard_group): first after this, then at doubling intervals up to the longest.
constexpr runtime::Clock::duration kGuardFirstLook = std::chrono::milliseconds(10);
constexpr runtime::Clock::duration kGuardLongestLook = std::chrono::seconds(1);
constexpr runtime::Clock::duration kGuardLongestLookWhenWoken = std::chrono::minutes(1);

void write_stderr(std::string_view text) {
  // Best effort: the host may already have gone.
  (void)platform::write_all(2, text);
}

[[noreturn]] void leave(int status) { ::_exit(status); }

[[noreturn]] void leave_with_failure(std::string_view text) {
  std::string line = "internal tool runner failed: ";
  line += text;
  line += '\n';
  write_stderr(line);
  leave(1);
}

// Reads exactly `len` bytes of the start frame into `out`, or ends the runner with `what`.
void read_frame_part(char* out, size_t len, std::string_view what) {
  Result<size_t> n = platform::read_full(0, out, len);
  if (!n) leave_with_failure(std::string(what) + n.error().message);
  if (*n < len) leave_with_failure(std::string(what) + "early eof");
}

bool coin_flip() {
  static std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

enum class PipeState { kOpen, kEnded, kFailed };

// One non-blocking step of the control-pipe monitor after poll said fd 0 is ready.
PipeState drain_control_pipe(std::optional<Error>& read_error) {
  char buf[kControlReadChunk];
  Result<size_t> n = platform::read_some(0, buf, sizeof buf);
  if (!n) {
    read_error = std::move(n.error());
    return PipeState::kFailed;
  }
  return *n == 0 ? PipeState::kEnded : PipeState::kOpen;
}

// Whether standard input is a socket, on which the host takes the command's status before this
// process has ended (see runner.h). Set once, before the frame is read.
bool g_status_channel = false;

bool stdin_is_socket() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The command's status to the host ahead of the exit: tearing a process down takes a while, and
// the host need not wait for it. Standard output and error are closed first (together, so the
// host sees both ends at once), so that once the status is there the host's pipes end as soon
// as the command's own copies are closed. Then the processor goes to whoever it woke (the host,
// often woken on this very processor) before the teardown starts. Best effort: a host that has
// gone still sees the exit status.
void report_status_early(int code) {
  if (::close_range(1, 2, 0) != 0) {
    ::close(1);
    ::close(2);
  }
  const auto byte = static_cast<unsigned char>(code);
  while (::send(0, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::sched_yield();
}

// After the command has ended and its status has gone to the host: stays while anything else
// is left in the group (jobs the command left running), so that the end of the control pipe,
// the host closing it or the host ending for any reason, still kills them. Ends with `code`
// once nothing else is left. Standard output and error are closed by now: nothing is reported.
//
// It looks at once, and again after every end it is woken by: a child's, or that of a member
// of the group that is not its child (runner_guard.h). A look may also be due
// with no event: where the runner is not woken by its jobs' ends, looks are all it has, soon
// after the command (most background jobs are short) and then less and less often; where it is,
// they only catch a job that left the group (setsid) after the last look, which signals nothing,
// and so they grow much further apart.
[[noreturn]] void guard_group(GroupWatch& watch, int code) {
  runtime::Clock::duration interval = kGuardFirstLook;
  runtime::TimePoint next_look = runtime::Clock::now();
  watch.collect(0);  // children that ended while the command ran, the command gone by now
  std::vector<pollfd> fds;
  for (;;) {
    if (runtime::Clock::now() >= next_look) {
      if (!watch.others_left()) leave(code);
      // Whether ends wake the runner can change with every look (a member without a pidfd).
      const runtime::Clock::duration longest =
          watch.sees_ends() ? kGuardLongestLookWhenWoken : kGuardLongestLook;
      interval = std::min(interval, longest);
      next_look = runtime::Clock::now() + interval;
      interval = std::min(interval * 2, longest);
    }
    fds.assign(1, pollfd{0, POLLIN, 0});
    watch.add_wait_fds(fds);
    Result<bool> woke = runtime::wait_fds(fds, next_look, nullptr);
    std::optional<Error> read_error;
    // A pipe that cannot be watched counts as ended, as while the command runs.
    if (!woke || (fds[0].revents != 0 && drain_control_pipe(read_error) != PipeState::kOpen)) {
      (void)kill_runner_process_group();
      leave(1);
    }
    if (std::any_of(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.revents != 0; })) {
      watch.collect(0);
      next_look = runtime::Clock::now();
      interval = kGuardFirstLook;
    }
  }
}

[[noreturn]] void finish_with_command(runtime::Child& child, GroupWatch& watch) {
  Result<platform::ExitStatus> st = child.wait(nullptr);
  if (!st) leave_with_failure("shell runner failed while waiting for shell: " + st.error().message);
  const int code = st->shell_code();
  // Only a host that took the status early can let the runner stay on; on a pipe the status is
  // the runner's exit, which must not wait for background jobs.
  if (!g_status_channel) leave(code);
  report_status_early(code);
  guard_group(watch, code);
}

[[noreturn]] void finish_after_pipe_end(runtime::Child& child, std::optional<Error> read_error) {
  Status killed = kill_runner_process_group();
  // Normally nothing below runs: the runner was in the group it just killed.
  if (!killed) (void)child.kill(SIGKILL);
  (void)child.wait(nullptr);
  std::string report;
  if (read_error && !killed) {
    report = "shell runner control pipe failed: " + read_error->message +
             "; process-group kill failed: " + killed.error().message;
  } else if (read_error) {
    report = "shell runner control pipe failed: " + read_error->message;
  } else if (!killed) {
    report = "shell runner failed to kill its process group: " + killed.error().message;
  }
  if (!report.empty()) leave_with_failure(report);
  leave(1);
}

// Waits for whichever ends first, the command or the control pipe; both are looked at on every
// wake-up, in a random order when both are ready. Children adopted meanwhile (the command's
// orphans) are reaped as they end.
[[noreturn]] void supervise(runtime::Child& child, GroupWatch& watch) {
  // The command's pidfd, opened when it was started (-1 on kernels without pidfds).
  const int pidfd = child.pidfd();
  std::optional<Error> read_error;
  for (;;) {
    pollfd fds[3] = {{0, POLLIN, 0}, {pidfd, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    // Without a pidfd the command is checked every 50 ms.
    std::optional<runtime::TimePoint> until;
    if (pidfd < 0) until = runtime::Clock::now() + std::chrono::milliseconds(50);
    Result<bool> woke = runtime::wait_fds(fds, until, nullptr);
    if (!woke) {
      // A monitor that cannot watch the pipe counts as a failed read.
      finish_after_pipe_end(child, std::move(woke.error()));
    }
    bool pipe_ready = fds[0].revents != 0;
    bool command_ready = pidfd >= 0 ? fds[1].revents != 0 : false;
    if (pidfd < 0) {
      auto done = child.try_wait();
      command_ready = !done || done->has_value();
    }
    if (fds[2].revents != 0) watch.collect(child.pid());
    if (command_ready && (!pipe_ready || coin_flip())) finish_with_command(child, watch);
    if (pipe_ready) {
      PipeState s = drain_control_pipe(read_error);
      if (s != PipeState::kOpen) finish_after_pipe_end(child, std::move(read_error));
    }
    if (command_ready) finish_with_command(child, watch);
  }
}

// A runner mostly waits a while for its frame (a spare, started ahead of need), and every
// first touch of code or memory costs a page fault, which once the frame is there delays the
// command. So go once through what a start touches (the record's reader, the command's options
// and environment, the clock and poll) while nobody waits on the runner.
void warm_up() {
  ToolRunnerStartConfig sample;
  sample.program = "/bin/sh";
  sample.args = {"-c", ":"};
  sample.workspace = "/";
  sample.scratch_dir = "/tmp";
  sample.env_path = "/usr/bin:/bin";
  if (Result<std::string> frame = encode_runner_config(sample)) {
    if (Result<ToolRunnerStartConfig> decoded = decode_runner_config(*frame))
      (void)prepare_runner_command(*decoded);
  }
  prepare_runner_sandbox();
  // Looks at standard input without waiting; a frame already there stays unread.
  pollfd in{0, POLLIN, 0};
  (void)runtime::wait_fds(std::span<pollfd>(&in, 1), runtime::Clock::now(), nullptr);
}

// Reads one frame from standard input, its length word included, or ends the runner. `prepare`
// says whether it is a prepare frame (runner_config.h).
std::string read_frame(bool& prepare) {
  char len_bytes[4];
  read_frame_part(len_bytes, 4, "failed to read shell runner config length: ");
  const std::optional<RunnerFrameHead> head =
      decode_runner_frame_head(std::string_view(len_bytes, 4));
  if (!head) leave_with_failure("shell runner config length is invalid");
  prepare = head->prepare;
  std::string frame(len_bytes, 4);
  frame.resize(4 + head->length);
  read_frame_part(frame.data() + 4, head->length, "failed to read shell runner config payload: ");
  return frame;
}

// The command, started and supervised as runner.h says, in whatever sandbox this process is.
[[noreturn]] void run_command(const ToolRunnerStartConfig& config) {
  // Only a runner that will guard its group needs its command's orphans; set up before the
  // command starts, so that none escapes.
  GroupWatch watch = g_status_channel ? GroupWatch::start() : GroupWatch();
  if (config.proxy_socket) {
    if (auto listening = start_proxy_forwarder(*config.proxy_socket); !listening)
      leave_with_failure("SANDBOX_UNAVAILABLE: " + listening.error().message);
  }
  auto child = spawn_with_retries(prepare_runner_command(config));
  if (!child) {
    if (child.error().code == "PROCESS_RESOURCE_EXHAUSTED") {
      std::string line(kRunnerErrorMarker);
      line += '\t';
      line += child.error().code;
      line += '\t';
      line += child.error().message;
      line += '\n';
      write_stderr(line);
      leave(1);
    }
    leave_with_failure(child.error().code + ": " + child.error().message);
  }
  supervise(*child, watch);
}

}  // namespace

platform::SpawnOptions prepare_runner_command(const ToolRunnerStartConfig& config) {
  platform::SpawnOptions o;
  o.program = config.program;
  o.args = config.args;
  o.cwd = std::filesystem::path(config.workspace);
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  if (config.scratch_dir) changes.emplace_back("TARN_SCRATCH_DIR", *config.scratch_dir);
  if (config.env_path) changes.emplace_back("PATH", *config.env_path);
  if (config.sandbox) {
    // Nothing in the environment may name the data root or a way out of the sandbox.
    for (const char* name : kSandboxRemovedEnv) changes.emplace_back(name, std::nullopt);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("QUOR_AGENT_"))
        changes.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
    }
    changes.emplace_back("TMPDIR", "/tmp");
  }
  if (config.proxy_socket)
    for (auto& [name, value] : proxy_environment()) changes.emplace_back(name, value);
  if (!changes.empty()) o.env = platform::environment_with(changes);
  o.stdin_mode = platform::Stdio::null();
  o.stdout_mode = platform::Stdio::inherit();
  o.stderr_mode = platform::Stdio::inherit();
  // The command stays in the runner's group: killing the group must reach it.
  o.new_process_group = false;
  return o;
}

bool is_transient_spawn_error(int os_error) {
  return os_error == EAGAIN || os_error == EWOULDBLOCK || os_error == 11 || os_error == 35;
}

std::expected<runtime::Child, ToolError> spawn_with_retries(const platform::SpawnOptions& options) {
  return spawn_with_retries(
      [&] { return runtime::Child::spawn(options, runtime::Child::OnDrop::kKill); },
      [](std::chrono::milliseconds d) { runtime::sleep_for(d, nullptr); });
}

std::expected<runtime::Child, ToolError> spawn_with_retries(const RunnerSpawnFn& spawn,
                                                            const RunnerSleepFn& sleep) {
  static constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(100)};
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto child = spawn();
    if (child) return std::move(*child);
    const int e = child.error().os_error;
    const bool transient = is_transient_spawn_error(e);
    if (transient && attempt < kAttempts) {
      sleep(kDelays[attempt - 1]);
      continue;
    }
    // A refusal names the field that held a NUL byte; other failures carry the system's text.
    const std::string why =
        child.error().refused ? child.error().message : platform::os_error_text(e);
    return std::unexpected(ToolError(transient ? "PROCESS_RESOURCE_EXHAUSTED" : "TOOL_FAILED",
                                     "shell runner spawn failed: " + why));
  }
}

Status monitor_runner_control_pipe(int fd) {
  char buf[kControlReadChunk];
  for (;;) {
    Result<size_t> n = platform::read_some(fd, buf, sizeof buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return {};
  }
}

Status kill_runner_process_group() { return platform::kill_own_process_group(SIGKILL); }

void run_internal_tool_runner() {
  // The end of the control pipe kills the runner's whole process group. The host starts the
  // runner as the leader of a group of its own; should it ever not be, make one here rather
  // than kill the group of whoever started it.
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0)
    leave_with_failure("shell runner cannot lead its own process group: " +
                       platform::os_error_text(errno));

  g_status_channel = stdin_is_socket();
  warm_up();
  bool prepare = false;
  std::string frame = read_frame(prepare);
  // A spare told which sandbox its call will likely want makes it while it waits
  // (runner_sandbox.h); one it cannot start or decode is simply not there.
  if (prepare) {
    std::optional<std::string> returned;
    if (Result<RunnerSandbox> sandbox = decode_runner_prepare_frame(frame)) {
      Result<std::optional<std::string>> word = run_in_sandbox_ahead(*sandbox, &run_command);
      if (!word) leave_with_failure(word.error().message);
      returned = std::move(*word);
    }
    frame = returned ? std::move(*returned) : read_frame(prepare);
  }

  // A second prepare frame fails here: its length word reads as invalid.
  Result<ToolRunnerStartConfig> config = decode_runner_config(frame);
  if (!config) leave_with_failure(config.error().message);

  // From here on, with a sandbox, this is the sandbox's first process (runner_sandbox.h); the
  // process the host started waits for it and ends as it ends.
  if (config->sandbox) {
    if (Status entered = enter_runner_sandbox(*config->sandbox); !entered) {
      write_stderr(std::string(kRunnerErrorMarker) + "\tSANDBOX_UNAVAILABLE\t" +
                   entered.error().message + "\n");
      leave(1);
    }
  }
  run_command(*config);
}

}  // namespace tools
