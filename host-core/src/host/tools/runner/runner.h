// The shell runner child and its host side.
//
// The host starts the runner (the program velt-tool-runner beside its own executable, else its
// own executable with --internal-tool-runner; runner_program.h), the leader of a new process
// group, and writes the start frame (runner_config.h) on its standard input, which then stays open
// as the control pipe. The runner starts the command in its own group (standard input from the null
// device, standard output and error shared with the runner, every signal at its default and an
// empty signal mask, no descriptor but 0..2 inherited) and waits for whichever ends first:
//   - the command: the runner exits with the command's status (128 + n for signal n); on a
//     socket (below), only once nothing else is left in its group;
//   - the control pipe (the host closed it, or died): the runner kills its whole process group,
//     the command, whatever it started and the runner itself. (A runner started inside
//     someone else's group makes a group of its own first, so that kill never reaches them.)
// A command that cannot start is reported on standard error, either as the marker line
// "QUOR_AGENT_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\t<message>" (no process left after the
// retries) or as "internal tool runner failed: TOOL_FAILED: <message>"; every other failure as
// "internal tool runner failed: <text>"; all with exit status 1.
//
// The runner writes no log and is single-threaded: one poll loop watches the command (its
// pidfd), the control pipe and, on a socket (below), the ends of its other children.
//
// Status record: when its standard input is a socket (as the host starts it), a runner whose
// command has ended closes its standard output and error and then sends one byte back on
// standard input, the status it will exit with. Ending a process (its address space torn down)
// takes long enough that the host, which has its answer and the end of both pipes by then, does
// not wait for it. On a pipe (one direction only) nothing is sent. A runner that dies or fails
// sends nothing: its exit status stays the answer.
//
// Guard: after the status record, the runner stays while background jobs of the command are
// left in its group, still watching the control pipe. The jobs thus run on while the host keeps
// the pipe open, and die with the group when the pipe ends, even when the host was killed. Once
// none is left it exits with the command's status. What counts as left, and how the runner
// learns of it, is runner_guard.h's: on Linux the runner adopts the command's orphans before the
// command starts, so the jobs are its own children and it sleeps until one ends or the pipe
// does, reaping every child that ends; a job that has left the group does not hold it, a job
// left in the group under a parent that left it does (the runner finds it among its descendants
// once no child of the group is left, and is woken by its end through a pidfd); a runner left
// without any child leaves at once, as nothing it could guard is left. It also
// looks again at doubling intervals after each end (10 ms up to a minute), which is what
// notices a last job that left the group without ending. Where it cannot adopt, it looks through
// /proc at such intervals up to a second; its intervals stop at a second too while a member of
// the group that is not its child has no pidfd to wake it. On a pipe the runner exits with its
// command, as its exit is the caller's answer, and adopts nothing.
//
// Host side: spawn_tool_runner() starts the runner and hands the caller a StartedRunner; the
// caller reads the two output pipes, waits for the runner through its Child (pidfd, cancellable
// like every kit wait) and stops it with kill_and_reap(). Every kill addresses the runner's
// whole process group with SIGKILL; a group already gone counts as killed. Dropping a
// StartedRunner whose runner was not reaped kills the whole group too, so no command outlives
// its call even if the runner itself is killed before it notices its closed control pipe. A
// runner that ended by a signal (killed from outside, or by its own command) can no longer kill
// its group when the host ends, so the host kills the group before it reaps such a runner
// (reap_runner), wherever it reaps one. A runner that sent its status record is instead handed
// over with its control pipe to retire_runner (runner_spare.h), so that its guard goes on after
// the call.
//
// Thread safety: a StartedRunner is owned by one thread at a time; ProcessOwnership's functions
// and kill_and_reap may run on any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "error.h"
#include "platform/fd.h"
#include "platform/spawn.h"
#include "runtime/child.h"
#include "tools/runner/runner_config.h"
#include "tools/tool_error.h"

namespace tools {

inline constexpr std::string_view kRunnerErrorMarker = "QUOR_AGENT_RUNNER_ERROR";

// What a sandboxed command's environment loses beside QUOR_AGENT_*: the ways to the desktop's
// buses, display and agents.
inline constexpr const char* kSandboxRemovedEnv[] = {
    "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "SSH_AUTH_SOCK", "GPG_AGENT_INFO",
    "AT_SPI_BUS_ADDRESS"};

// The runner's body. Reads the frame from standard input and never returns: it ends the
// process with an explicit status.
[[noreturn]] void run_internal_tool_runner();

// The command as the runner starts it: program, args, working folder `workspace`; environment
// of the runner plus TARN_SCRATCH_DIR (when scratchDir is given) and PATH replaced by envPath
// (when given); with a sandbox, without every QUOR_AGENT_* variable and those of
// kSandboxRemovedEnv, and with TMPDIR=/tmp; stdin null, stdout and stderr inherited; a new process group is not made (the
// command stays in the runner's group, which the runner kills as a whole).
platform::SpawnOptions prepare_runner_command(const ToolRunnerStartConfig& config);

// Whether another start attempt may succeed: the would-block kind (EAGAIN / EWOULDBLOCK), and
// the raw numbers 11 and 35, "resource temporarily unavailable" on Linux and on macOS (on Linux
// 35 is EDEADLK, and still counts).
bool is_transient_spawn_error(int os_error);

using RunnerSpawnFn = std::function<std::expected<runtime::Child, platform::SpawnError>()>;
using RunnerSleepFn = std::function<void(std::chrono::milliseconds)>;

// Up to three attempts; a transient failure of attempt 1 waits 50 ms, of attempt 2 100 ms
// (a kit sleep: a cancelled request stops there). Any other failure, or a transient one of
// attempt 3, gives up with "shell runner spawn failed: <os error>" and the code
// PROCESS_RESOURCE_EXHAUSTED when the last failure was transient, else TOOL_FAILED. The child
// is killed (alone) if its handle is dropped unreaped.
std::expected<runtime::Child, ToolError> spawn_with_retries(const platform::SpawnOptions& options);
std::expected<runtime::Child, ToolError> spawn_with_retries(const RunnerSpawnFn& spawn,
                                                            const RunnerSleepFn& sleep);

// Reads and discards `fd` (1024 bytes at a time) until its end: success at end of input, or
// the read error. Blocks; the runner's own loop uses the same rule without blocking.
Status monitor_runner_control_pipe(int fd);

// SIGKILL to the calling process's group (the caller included): nothing, or the OS error.
Status kill_runner_process_group();

// ---------------------------------------------------------------------------------------------
// Host side.

// The process group of a started runner: the runner leads it, so its id is the runner's pid.
struct ProcessOwnership {
  pid_t pgid = 0;

  // Confirms that `pid` leads its own group. Errors: "shell runner has no process ID" (pid 0),
  // "getpgid failed for the shell runner: <os error>", "shell runner was not placed in its own
  // process group".
  static Result<ProcessOwnership> assign(pid_t pid);

  // SIGKILL to the whole group; a group that is already gone counts as success. Errors: "shell
  // runner has no process group" (pgid 0, nothing sent), "killpg failed for the shell runner:
  // <os error>".
  static Status terminate_fail_closed(pid_t pgid);
};

struct StartedRunner {
  // The runner process. Reaped through its waits; dropped unreaped it takes its whole group.
  runtime::Child child;
  ProcessOwnership ownership;
  // The host's end of the runner's standard input (a socket), kept open for the whole run:
  // closing it tells the runner to kill its group. The status record comes back on it.
  platform::UniqueFd control;
  // Read ends of the runner's (and so the command's) standard output and error.
  platform::UniqueFd stdout_pipe;
  platform::UniqueFd stderr_pipe;
};

// Starts the runner (tool_runner_program() with the argument "--internal-tool-runner"; no
// environment or folder of its own) with a socket on standard input and pipes on standard
// output and error, and writes `frame`, encoded
// by the caller with encode_runner_config. Failures (code, message):
//   TOOL_FAILED "failed to resolve host-core executable: <os error>"
//   PROCESS_RESOURCE_EXHAUSTED / TOOL_FAILED "shell runner spawn failed: <os error>"
//   TOOL_FAILED "shell runner process ownership failed: <assign's text>"
//   TOOL_FAILED "shell runner did not expose its control pipe"
//   TOOL_FAILED "failed to start shell runner: <os error>"  (the frame could not be written)
// In the last three cases the runner (after the first, its group) is killed and reaped before
// the failure is returned. Throws Cancelled when the request ends while it waits (a retry sleep,
// room in the pipe); the runner's group is then killed on the way out.
// A waiting spare runner (runner_spare.h), when there is one alive, takes the frame instead; the
// runner handed out, spare or not, is the one whose end starts the next spare.
std::expected<StartedRunner, ToolError> spawn_tool_runner(std::string_view frame);

// The runner started as spawn_tool_runner starts it, its control pipe set non-blocking, and no
// frame written: it waits for one. The same failures, "failed to start shell runner: …" then
// meaning the control pipe could not be set up. Does not use the spare.
std::expected<StartedRunner, ToolError> start_unframed_runner();

// Encodes `config` (a failure is TOOL_FAILED with encode_runner_config's text; nothing is
// started) and calls spawn_tool_runner.
std::expected<StartedRunner, ToolError> start_tool_runner(const ToolRunnerStartConfig& config);

// Stops a running command: closes the control pipe (if still open), kills the group, waits up to
// 2 seconds for the runner to be reaped, and after that kills the group once more and waits
// without a limit. The waits ignore the request context: the caller is usually on its way out
// after a time-out or an abort. Result: the first kill error ("shell runner has no process
// group", "killpg failed for the shell runner: <os error>"); else "shell runner wait failed:
// <os error>" when waiting for the runner failed; else success.
Status kill_and_reap(platform::UniqueFd& control, runtime::Child& runner, pid_t pgid);

// Reaps `runner` once it has ended: its status, or nullopt while it runs (nothing done). A runner
// ended by a signal has its group `pgid` killed first, while the unreaped runner still holds the
// group's id (so the kill cannot reach a group that took the id since); the kill's failure is
// not reported, as the runner's status is the answer. Errors: the reap's ("waitpid: <os error>")
// and the look's ("waitid: <os error>").
Result<std::optional<platform::ExitStatus>> reap_runner(runtime::Child& runner, pid_t pgid);

// Reads the status record from `control` (non-blocking, as spawn_tool_runner leaves it) once
// poll said it is readable: the status as the runner's exit would give it; nullopt while
// nothing has come (EAGAIN), and nullopt with `closed` set when the runner's end is gone or the
// read failed, after which nothing more will come.
std::optional<platform::ExitStatus> read_runner_status(int control, bool& closed);

}  // namespace tools
