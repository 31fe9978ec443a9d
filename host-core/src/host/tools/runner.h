// The shell runner child: `velt-host-core --internal-tool-runner`.
//
// The host starts the runner as the leader of a process group of its own and writes the start
// frame (runner_config.h) on its standard input, which then stays open as the control pipe. The
// runner starts the command in its own group (standard input from the null device, standard
// output and error shared with the runner, every signal at its default and an empty signal
// mask, no descriptor but 0..2 inherited) and waits for whichever ends first:
//   - the command: the runner exits with the command's status (128 + n for signal n);
//   - the control pipe (the host closed it, or died): the runner kills its whole process group,
//     the command, whatever it started and the runner itself. (A runner started inside
//     someone else's group makes a group of its own first, so that kill never reaches them.)
// A command that cannot start is reported on standard error, either as the marker line
// "QUOR_AGENT_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\t<message>" (no process left after the
// retries) or as "internal tool runner failed: TOOL_FAILED: <message>"; every other failure as
// "internal tool runner failed: <text>"; all with exit status 1.
//
// The runner writes no log and is single-threaded: one poll loop watches both the command (its
// pidfd) and the control pipe.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "error.h"
#include "platform/spawn.h"
#include "runtime/child.h"
#include "tools/runner_config.h"

namespace tools {

inline constexpr std::string_view kRunnerErrorMarker = "QUOR_AGENT_RUNNER_ERROR";

// The runner's body. Reads the frame from standard input and never returns: it ends the
// process with an explicit status.
[[noreturn]] void run_internal_tool_runner();

// The command as the runner starts it: program, args, working folder `workspace`; environment
// of the runner plus TARN_SCRATCH_DIR (when scratchDir is given) and PATH replaced by envPath
// (when given); stdin null, stdout and stderr inherited; a new process group is not made (the
// command stays in the runner's group, which the runner kills as a whole).
platform::SpawnOptions prepare_runner_command(const ToolRunnerStartConfig& config);

// The system refused a new process for now (the would-block kind: EAGAIN / EWOULDBLOCK),
// judged by symbol, never by raw number (35 is EAGAIN on some systems and EDEADLK on Linux).
bool is_transient_spawn_error(int os_error);

struct RunnerSpawnFailure {
  std::string code;     // "PROCESS_RESOURCE_EXHAUSTED" or "TOOL_FAILED"
  std::string message;  // "shell runner spawn failed: <os error text>"
};

using RunnerSpawnFn = std::function<std::expected<runtime::Child, platform::SpawnError>()>;
using RunnerSleepFn = std::function<void(std::chrono::milliseconds)>;

// Up to three attempts; a transient failure of attempt 1 waits 50 ms, of attempt 2 100 ms.
// Any other failure, or a transient one of attempt 3, gives up: PROCESS_RESOURCE_EXHAUSTED
// when the last failure was transient, else TOOL_FAILED.
std::expected<runtime::Child, RunnerSpawnFailure> spawn_with_retries(
    const platform::SpawnOptions& options);
std::expected<runtime::Child, RunnerSpawnFailure> spawn_with_retries(const RunnerSpawnFn& spawn,
                                                                     const RunnerSleepFn& sleep);

// Reads and discards `fd` (1024 bytes at a time) until its end: success at end of input, or
// the read error. Blocks; the runner's own loop uses the same rule without blocking.
Status monitor_runner_control_pipe(int fd);

// SIGKILL to the calling process's group (the caller included): nothing, or the OS error.
Status kill_runner_process_group();

}  // namespace tools
