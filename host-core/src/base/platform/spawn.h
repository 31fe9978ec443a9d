// Starting child processes (posix_spawn) and signalling process groups.
//
// Every child starts with: all signals at their default disposition and an empty signal mask
// (whatever the host ignores or blocks); standard input from /dev/null unless a pipe or another
// descriptor is requested; standard output and error to /dev/null unless requested otherwise
// (the host's standard output is its protocol channel and must never leak into a child by
// default); only the three standard descriptors inherited (the host's own descriptors are
// close-on-exec, and any other descriptor is closed in the child); by default a new process group
// of its own, led by the child (pgid == pid); on request a new session of its own.
//
// This layer only starts processes; waiting (cancellable, via pidfd + poll) and the RAII owner
// live in runtime/child.h.
//
// Thread safety: spawn() may be called from any thread concurrently (pipes are created with
// O_CLOEXEC atomically, so a concurrent spawn cannot inherit them).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/fd.h"

namespace platform {

struct Stdio {
  enum Kind {
    kNull,     // /dev/null
    kInherit,  // the host's own descriptor (never stdout in serve mode!)
    kPipe,     // a new pipe; the host's end is returned in SpawnedProcess
    kFd,       // a descriptor of the caller (duplicated into place; the caller keeps its copy)
    kSocket,   // like kPipe, but a connected pair of local stream sockets: the child can also
               // answer on it (a pipe carries one direction only)
  };
  Kind kind = kNull;
  int fd = -1;

  static Stdio null() { return {kNull, -1}; }
  static Stdio inherit() { return {kInherit, -1}; }
  static Stdio pipe() { return {kPipe, -1}; }
  static Stdio from_fd(int fd) { return {kFd, fd}; }
  static Stdio socket() { return {kSocket, -1}; }
};

struct SpawnOptions {
  // A path (containing '/') or a bare name searched in PATH: the PATH of `env` when given, else
  // the host's. Only regular executable files match.
  std::string program;
  // Arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; defaults to `program`.
  std::optional<std::string> arg0;
  // The whole environment as "NAME=value" entries; nullopt inherits the host's.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; nullopt keeps the host's.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::null();
  Stdio stdout_mode = Stdio::null();
  Stdio stderr_mode = Stdio::null();
  // Start the child as the leader of a new process group. False keeps it in the caller's group.
  bool new_process_group = true;
  // Start the child as the leader of a new session: a process group of its own (pgid == pid) and
  // no controlling terminal, so that an interactive shell cannot take over (and stop on) the
  // host's terminal. When set, new_process_group is not consulted.
  bool new_session = false;
};

// Whether a failure is worth another try is the caller's rule (tools::is_transient_spawn_error).
struct SpawnError {
  int os_error = 0;  // errno of the failure (ENOENT when no program matched)
  // os_error_text(os_error): "No such file or directory (os error 2)", or the refusal below.
  std::string message;
  // The options were refused before anything started: a program, argument, environment entry
  // or working folder holds a NUL byte, which a C string would silently cut (so a different
  // program, argument or folder would be used). os_error is EINVAL and `message` names the
  // field: "program holds a NUL byte", "argument 2 holds a NUL byte", "argv[0] holds a NUL
  // byte", "environment entry PATH holds a NUL byte", "working folder holds a NUL byte".
  bool refused = false;

  Error to_error() const { return err(message); }
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd pidfd;                                 // invalid when the kernel lacks pidfd_open
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;  // the host's ends of requested pipes/sockets
};

// Starts the child. Refuses options holding a NUL byte before anything starts (see SpawnError).
std::expected<SpawnedProcess, SpawnError> spawn(const SpawnOptions& options);

// The refusal spawn() gives for these options, if any (no side effects).
std::optional<SpawnError> refuse_nul_bytes(const SpawnOptions& options);

// Resolves a bare program name against `path_var` (colon-separated; empty entries mean the
// current folder). A name with '/' is returned as is. nullopt when nothing matches.
std::optional<std::string> find_program(std::string_view program, std::string_view path_var);

// The host's environment with some entries set (value) or removed (nullopt), as "NAME=value".
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// How a child ended.
struct ExitStatus {
  int raw = 0;  // as from waitpid

  bool exited() const;
  int code() const;  // exit code when exited()
  bool signaled() const;
  int signal() const;  // terminating signal when signaled()
  // The shell convention: the exit code, 128 + signal when killed by one, else 1.
  int shell_code() const;
  bool success() const { return exited() && code() == 0; }
};

// pidfd_open(2) (close-on-exec). Fails with ENOSYS on kernels without it.
Result<UniqueFd> pidfd_open(pid_t pid);

// kill(-pgid, sig). ESRCH (no such group) is an error.
Status kill_process_group(pid_t pgid, int sig);
// Signals the process group of the calling process (the caller included).
Status kill_own_process_group(int sig);

}  // namespace platform
