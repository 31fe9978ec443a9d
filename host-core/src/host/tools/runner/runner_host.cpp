// The runner's host side: starting it, owning its process group, stopping it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/fd.h"
#include "runtime/io.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_program.h"
#include "tools/runner/runner_spare.h"

namespace tools {

Result<ProcessOwnership> ProcessOwnership::assign(pid_t pid) {
  if (pid == 0) return fail_text("shell runner has no process ID");
  const pid_t pgid = ::getpgid(pid);
  if (pgid < 0)
    return fail_text("getpgid failed for the shell runner: " + platform::os_error_text(errno));
  if (pgid != pid) return fail_text("shell runner was not placed in its own process group");
  return ProcessOwnership{pgid};
}

Status ProcessOwnership::terminate_fail_closed(pid_t pgid) {
  if (pgid == 0) return fail_text("shell runner has no process group");
  if (::kill(-pgid, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail_text("killpg failed for the shell runner: " + platform::os_error_text(errno));
}

namespace {

constexpr auto kReapGrace = std::chrono::seconds(2);

// Kills the runner alone (its group is not confirmed, or already killed) and reaps it.
void kill_and_wait(runtime::Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait(nullptr);
  (void)child.wait(nullptr);
}

std::unexpected<ToolError> tool_failed(std::string message) {
  return std::unexpected(ToolError("TOOL_FAILED", std::move(message)));
}

}  // namespace

std::expected<StartedRunner, ToolError> start_unframed_runner() {
  // The runner program beside this one, else this very program through the /proc link (the
  // same code even if its file has been replaced on disk since the host started).
  Result<std::string> program = tool_runner_program();
  if (!program) return tool_failed("failed to resolve host-core executable: " + program.error().message);
  platform::SpawnOptions o;
  o.program = std::move(*program);
  o.args = {"--internal-tool-runner"};
  // A socket, not a pipe: the runner answers on it with its command's status.
  o.stdin_mode = platform::Stdio::socket();
  o.stdout_mode = platform::Stdio::pipe();
  o.stderr_mode = platform::Stdio::pipe();
  o.new_process_group = true;
  auto spawned = spawn_with_retries(o);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  runtime::Child child = std::move(*spawned);
  auto owned = ProcessOwnership::assign(child.pid() > 0 ? child.pid() : 0);
  if (!owned) {
    kill_and_wait(child);
    return tool_failed("shell runner process ownership failed: " + owned.error().message);
  }
  // From here on the group is known to be the runner's own: a handle dropped unreaped takes
  // the whole group, or a command could outlive a runner killed before it saw its pipe close.
  child.set_on_drop(runtime::Child::OnDrop::kKillGroup);
  platform::UniqueFd control = child.take_stdin();
  if (!control) {
    (void)ProcessOwnership::terminate_fail_closed(owned->pgid);
    kill_and_wait(child);
    return tool_failed("shell runner did not expose its control pipe");
  }
  if (Status nb = platform::set_nonblocking(control.get(), true); !nb) {
    (void)ProcessOwnership::terminate_fail_closed(owned->pgid);
    kill_and_wait(child);
    return tool_failed("failed to start shell runner: " + nb.error().message);
  }
  platform::UniqueFd out = child.take_stdout();
  platform::UniqueFd err = child.take_stderr();
  return StartedRunner{std::move(child), *owned, std::move(control), std::move(out),
                       std::move(err)};
}

std::expected<StartedRunner, ToolError> spawn_tool_runner(std::string_view frame) {
  if (std::optional<StartedRunner> spare = take_runner_spare()) {
    // A spare that has ended since it started (killed from outside) cannot take the frame. It is
    // not reaped here: its group is killed first, below, while its id is still the spare's.
    auto ended = spare->child.peek();
    if (ended && !ended->has_value() && runtime::write_all(spare->control.get(), frame)) {
      follow_runner_for_spare(spare->child);
      return std::move(*spare);
    }
    (void)ProcessOwnership::terminate_fail_closed(spare->ownership.pgid);
    kill_and_wait(spare->child);
  }
  auto started = start_unframed_runner();
  if (!started) return started;
  if (Status written = runtime::write_all(started->control.get(), frame); !written) {
    (void)ProcessOwnership::terminate_fail_closed(started->ownership.pgid);
    kill_and_wait(started->child);
    return tool_failed("failed to start shell runner: " + written.error().message);
  }
  follow_runner_for_spare(started->child);
  return started;
}

std::expected<StartedRunner, ToolError> start_tool_runner(const ToolRunnerStartConfig& config) {
  auto frame = encode_runner_config(config);
  if (!frame) return tool_failed(frame.error().message);
  expect_sandbox_for_spare(config.sandbox);
  return spawn_tool_runner(*frame);
}

std::optional<platform::ExitStatus> read_runner_status(int control, bool& closed) {
  unsigned char buf[16];
  const ssize_t n = ::read(control, buf, sizeof buf);
  if (n > 0) {
    closed = true;  // one record per run
    // The raw form of an exit with that code, as waitpid would give it.
    return platform::ExitStatus{int(buf[0]) << 8};
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
  closed = true;
  return std::nullopt;
}

Result<std::optional<platform::ExitStatus>> reap_runner(runtime::Child& runner, pid_t pgid) {
  Result<std::optional<platform::ExitStatus>> ended = runner.peek();
  if (!ended || !ended->has_value()) return ended;
  if (!(*ended)->exited()) (void)ProcessOwnership::terminate_fail_closed(pgid);
  return runner.try_wait();
}

Status kill_and_reap(platform::UniqueFd& control, runtime::Child& runner, pid_t pgid) {
  control.reset();
  std::optional<Error> kill_error;
  if (Status k = ProcessOwnership::terminate_fail_closed(pgid); !k) kill_error = k.error();
  Result<std::optional<platform::ExitStatus>> reaped = runner.wait_for(kReapGrace, nullptr);
  if (reaped && !reaped->has_value()) {
    Status again = ProcessOwnership::terminate_fail_closed(pgid);
    if (!again && !kill_error) kill_error = again.error();
    Result<platform::ExitStatus> last = runner.wait(nullptr);
    if (!last) reaped = std::unexpected(std::move(last.error()));
  }
  if (kill_error) return fail(std::move(*kill_error));
  if (!reaped) return fail_text("shell runner wait failed: " + reaped.error().message);
  return {};
}

}  // namespace tools
