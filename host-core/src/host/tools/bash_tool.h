// The built-in tool "Bash": one shell command of the model, run in the open workspace through
// the shell runner child (tools/runner/runner.h), with a time limit, live `tools.output`
// notifications, an abort switch, and a result cut to fixed limits.
//
// A call checks the time-out, the workspace, "command" (a JSON string, may be empty), the shell
// and its command line, then runs the command with the login-shell PATH and TARN_SCRATCH_DIR
// until the runner reports its status, the time-out passes (the command's process group is
// killed: TOOL_TIMEOUT "bash timed out") or the abort switch turns true, also when it already
// was (TOOL_ABORTED "bash aborted"). Output still in the pipes is read for a short while after
// that (a background job still holding them is then killed with the group), and the notifier
// gets the last bytes and closes. A stopped call returns no output: what was printed reached
// the desktop through the notifications only.
//
// Result of an exit: {"commandShellId","exitCode","sandbox","stderr","stdout","truncated"}
// ("sandbox" with the options' sandbox only: tools/confinement/sandbox_policy.h sandbox_result);
// exitCode is the runner's status (the command's code, 128 + n for a command ended by signal n) and
// null only when the runner itself was ended by a signal (a command that kills its own group, or
// its runner); as nothing guards the group then, it is killed before the runner is reaped. A line
// "QUOR_AGENT_RUNNER_ERROR\t<code>\t<message>" in standard error turns the call into that error,
// whatever the status. Otherwise standard output is cut to its head and standard error to its
// tail (kBashResultMaxBytes and kBashResultMaxLines each), spilling the whole text below the
// scratch folder.
//
// A filtered network (the sandbox's `network_ask`): the command's connections go through a
// channel of the host's proxy that decides by the sandbox's host lists; a host in neither is put
// to the sandbox's `questions`, served on this thread while the command runs (its wake-up
// descriptor is one more source of the call's poll loop). The channel closes with the call.
//
// Cancellation: a request context that ends (deadline or cancel) makes the call throw
// runtime::Cancelled from its current wait; unwinding closes the control pipe and kills the
// runner's whole process group, so no command outlives its call.
//
// A runner that sent its status record is not waited for (tools/runner/runner_spare.h
// retire_runner): it stays on while jobs the command left apart from the output run in its group,
// which keep running while the host lives, and which it kills when its control pipe ends with the
// host.
//
// Thread safety: runs on the calling (request) thread, one call per thread; the options' abort
// switch may be flipped from any thread. Holds no lock of the application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/watch.h"
#include "common/outgoing.h"
#include "tools/runner/runner_sandbox.h"
#include "tools/tool_error.h"

namespace egress {
class HostQuestions;
}

namespace tools {

inline constexpr uint64_t kBashDefaultTimeoutMs = 60000;
inline constexpr uint64_t kBashMinTimeoutMs = 1000;
inline constexpr uint64_t kBashMaxTimeoutMs = 21600000;
inline constexpr uint64_t kBashOuterTimeoutMs = 2147483647;
inline constexpr size_t kBashResultMaxBytes = 98304;
inline constexpr size_t kBashResultMaxLines = 4000;

struct BashExecutionOptions {
  std::optional<uint64_t> timeout_ms;
  std::string session_id;
  std::string tool_call_id;
  // The shell the pipeline matched against the call's expected one.
  std::string command_shell_id;
  // The call's abort switch (true: stop the command).
  std::optional<runtime::WatchReceiver<bool>> cancellation;
  // Where `tools.output` notifications go; none sends nothing.
  std::optional<rpc::Outgoing> notifications;
  // How the command runs (tools/confinement/sandbox_policy.h): the level and network reported in
  // the result's `sandbox` member, and the runner's sandbox for a confined level. None: no member,
  // not confined (a call outside a desktop session).
  struct Sandbox {
    std::string level;
    bool network = true;
    bool network_ask = false;  // the setting says "ask" (filtered); `network` is then false
    // Filtered: the setting's host patterns (common/egress/host_pattern.h).
    std::vector<std::string> allowed_hosts, denied_hosts;
    // Filtered: who is asked about a host in neither list, served on the call's thread while the
    // command runs; none refuses such a host.
    std::shared_ptr<egress::HostQuestions> questions;
    std::optional<RunnerSandbox> runner;
  };
  std::optional<Sandbox> sandbox;

  // A call outside a desktop session: ids "local", no switch, no notifications.
  static BashExecutionOptions local(std::string command_shell_id,
                                    std::optional<uint64_t> timeout_ms);
};

// The time-out of a call (kBashDefaultTimeoutMs when none is given) must be positive and at
// most kBashOuterTimeoutMs, else INVALID_ARGUMENT "timeoutMs must be positive and no greater
// than ..."; then within kBashMinTimeoutMs..kBashMaxTimeoutMs, else INVALID_ARGUMENT "timeoutMs
// must be between ... and ...".
ToolResult<void> validate_bash_timeout_ms(uint64_t ms);

// Runs one call. `args` is the call's JSON object ("command", and "sandbox", which must be absent,
// null or "none": the permission step decided what "none" means, here it is only checked);
// `scratch_dir` is the session's scratch folder, handed to the command and used for spill files.
// Failures: the codes above, INVALID_ARGUMENT "command required", WORKSPACE_REQUIRED,
// SHELL_NOT_FOUND, the runner start failures of tools/runner/runner.h (TOOL_FAILED,
// PROCESS_RESOURCE_EXHAUSTED), SANDBOX_UNAVAILABLE (the machine cannot confine the command: the
// cause; nothing runs), TOOL_FAILED "bash process lifecycle failed: <kill error>", "bash failed:
// <os error>". Throws runtime::Cancelled.
ToolResult<nlohmann::json> tool_bash(const BashExecutionOptions& options,
                                     const nlohmann::json& args,
                                     const std::optional<std::filesystem::path>& workspace,
                                     const std::optional<std::filesystem::path>& scratch_dir);

}  // namespace tools
