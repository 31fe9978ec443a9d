// The user's login-shell PATH and the lookup of user programs that falls back on it.
//
// A desktop application is not started from the user's login shell, so its PATH lacks what the
// user's start-up files add (Homebrew, language version managers, ...). The host asks the
// login shell once per process and gives that PATH to shell commands and program lookups.
//
// The probe: the shell is $SHELL when it names an executable file, else the first executable of
// /bin/zsh, /bin/bash, /bin/sh. It runs as `<shell> -lic 'printf %s "$PATH"'` in a session and
// process group of its own (no controlling terminal), in the host's environment and folder,
// standard input and error on the null device, standard output captured, on the thread
// "tarn-host-login-path". The answer counts only when the shell exits with status 0 within
// 5 seconds and its output is valid UTF-8; the PATH is the output's last line, trimmed of white
// space, and must not be empty. A shell still running after 5 seconds is killed with its whole
// process group and reaped by the probe thread, so nothing outlives the wait. Every failure
// (no shell, no thread, start error, time-out, non-zero status, bad UTF-8, empty answer) is
// "nothing": commands then run with the host's own PATH.
//
// Thread safety: all functions may be called from any thread. Waiting for the probe goes through
// the request context (runtime/condvar.h): a cancelled caller stops waiting with
// runtime::Cancelled, while the probe goes on and still fills the process-wide slot for later
// callers. Callers that arrive during the probe share its outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::shell {

inline constexpr std::string_view kLoginPathThread = "tarn-host-login-path";
inline constexpr std::string_view kProbeCommand = "printf %s \"$PATH\"";
inline constexpr std::chrono::seconds kProbeWait{5};

// The PATH a login shell printed: the last line of `output` (a "\r" before "\n" dropped, a final
// line without "\n" counts), trimmed; none when that is empty or the output is not UTF-8.
std::optional<std::string> login_path_from_output(std::string_view output);

// The shell the probe would start, or none.
std::optional<std::string> probe_shell();

// One probe, not cached: starts it and waits for it (at most 5 seconds). Throws Cancelled when
// the caller's context ends first (the probe goes on by itself).
std::optional<std::string> probe_user_login_path();

namespace detail {
struct ProbeState;
}

// A slot filled by one probe, started by the first get(); every get() returns the same content.
// user_login_path() uses one such slot for the whole process; tests make their own.
class LoginPathCache {
 public:
  LoginPathCache();
  ~LoginPathCache();
  LoginPathCache(const LoginPathCache&) = delete;
  LoginPathCache& operator=(const LoginPathCache&) = delete;

  // Throws Cancelled when the caller's context ends while the probe runs.
  std::optional<std::string> get();

 private:
  std::mutex mu_;
  std::shared_ptr<detail::ProbeState> probe_;
};

// The process's login-shell PATH; probes on the first call, never again (also after a failure).
std::optional<std::string> user_login_path();

// The file names to look for; on this platform just `name`.
std::vector<std::string> program_names(std::string_view name);

// The first executable `<entry>/<file name>` over the absolute entries of the host's PATH, then
// of the login-shell PATH (asked only when the host's PATH has none); or none.
std::optional<std::string> find_user_program(std::string_view name);
// The same search over given paths; `login_path` is called only when `host_path` finds nothing.
std::optional<std::string> find_user_program_in(
    std::string_view name, const std::optional<std::string>& host_path,
    const std::function<std::optional<std::string>()>& login_path);

}  // namespace tools::shell
