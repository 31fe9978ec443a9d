#include "tools/login_path.h"

#include <signal.h>

#include <cstdlib>

#include "platform/spawn.h"
#include "runtime/cancel.h"
#include "runtime/child.h"
#include "runtime/condvar.h"
#include "runtime/io.h"
#include "runtime/thread.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "tools/shell.h"

namespace tools::shell {

namespace detail {

// The outcome of one probe, filled once: by the probe thread with its answer, or with nothing
// by whoever first sees the deadline pass (the probe thread or a waiting caller).
struct ProbeState {
  std::mutex mu;
  runtime::CondVar cv;
  bool done = false;
  std::optional<std::string> path;
  runtime::TimePoint deadline;

  void fill(std::optional<std::string> answer) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        done = true;
        path = std::move(answer);
      }
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::ProbeState;

constexpr const char* kFallbackShells[] = {"/bin/zsh", "/bin/bash", "/bin/sh"};

// The body of the probe thread. Bounded by the deadline: a shell still running then is killed
// with its group and reaped before the thread ends.
void run_probe(const std::string& shell, const std::shared_ptr<ProbeState>& state) {
  platform::SpawnOptions o;
  // The file probe_shell() checked: a bare name there is one in the current folder, never one
  // looked up in PATH.
  o.program = shell.find('/') == std::string::npos ? "./" + shell : shell;
  o.arg0 = shell;
  o.args = {"-lic", std::string(kProbeCommand)};
  o.stdout_mode = platform::Stdio::pipe();
  // With the host's controlling terminal, an interactive login shell would try to take the
  // terminal over and could stop itself waiting for it; in a session of its own it has none.
  o.new_session = true;
  auto spawned = platform::spawn(o);
  if (!spawned) {
    state->fill(std::nullopt);
    return;
  }
  // The shell leads its own session and so its own group; dropping the handle kills the group.
  runtime::Child child(std::move(*spawned), /*own_group=*/true, runtime::Child::OnDrop::kKillGroup);
  std::optional<std::string> answer;
  bool timed_out = false;
  {
    runtime::CtxScope scope(runtime::RequestCtx::make(state->deadline));
    try {
      Result<std::string> out = runtime::read_to_end(child.stdout_fd());
      Result<platform::ExitStatus> st = child.wait();
      if (out && st && st->success()) answer = login_path_from_output(*out);
    } catch (const runtime::Cancelled&) {
      timed_out = true;
    }
  }
  if (timed_out) {
    (void)child.kill_group(SIGKILL);
    (void)child.wait(nullptr);
  }
  state->fill(std::move(answer));
}

std::shared_ptr<ProbeState> start_probe() {
  auto state = std::make_shared<ProbeState>();
  state->deadline = runtime::Clock::now() + kProbeWait;
  std::optional<std::string> shell = probe_shell();
  if (!shell) {
    state->fill(std::nullopt);
    return state;
  }
  auto thread = runtime::spawn_thread(std::string(kLoginPathThread),
                                      [shell = *shell, state] { run_probe(shell, state); });
  if (!thread) {
    state->fill(std::nullopt);
    return state;
  }
  // Not joined: the thread ends by itself at the latest at the deadline.
  thread->detach();
  return state;
}

std::optional<std::string> await_probe(ProbeState& state) {
  std::unique_lock lk(state.mu);
  if (!state.cv.wait_until(lk, state.deadline, [&] { return state.done; })) {
    // No answer in time: the slot keeps nothing, and a late answer is discarded.
    state.done = true;
    state.path.reset();
  }
  return state.path;
}

}  // namespace

std::optional<std::string> login_path_from_output(std::string_view output) {
  if (!text::is_valid_utf8(output)) return std::nullopt;
  std::string_view rest = output;
  if (rest.ends_with('\n')) {
    rest.remove_suffix(1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
  } else if (rest.empty()) {
    return std::nullopt;
  }
  const size_t nl = rest.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  last = text::trim(last);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> probe_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && is_executable_file(shell))
    return std::string(shell);
  for (const char* candidate : kFallbackShells) {
    if (is_executable_file(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> probe_user_login_path() {
  auto state = start_probe();
  return await_probe(*state);
}

LoginPathCache::LoginPathCache() = default;
LoginPathCache::~LoginPathCache() = default;

std::optional<std::string> LoginPathCache::get() {
  std::shared_ptr<ProbeState> probe;
  {
    std::lock_guard lk(mu_);
    if (!probe_) probe_ = start_probe();
    probe = probe_;
  }
  return await_probe(*probe);
}

std::optional<std::string> user_login_path() {
  // Never destroyed: a detached probe thread may still hold its own share of the state at exit.
  static LoginPathCache* cache = new LoginPathCache();
  return cache->get();
}

std::vector<std::string> program_names(std::string_view name) { return {std::string(name)}; }

std::optional<std::string> find_user_program_in(
    std::string_view name, const std::optional<std::string>& host_path,
    const std::function<std::optional<std::string>()>& login_path) {
  auto search = [&](std::string_view path_var) -> std::optional<std::string> {
    for (const std::string& file : program_names(name)) {
      for (std::string_view entry : absolute_path_entries(path_var)) {
        std::string candidate(entry);
        if (!candidate.ends_with('/')) candidate += '/';
        candidate += file;
        if (is_executable_file(candidate)) return candidate;
      }
    }
    return std::nullopt;
  };
  if (host_path) {
    if (auto found = search(*host_path)) return found;
  }
  if (auto login = login_path()) return search(*login);
  return std::nullopt;
}

std::optional<std::string> find_user_program(std::string_view name) {
  std::optional<std::string> host_path;
  if (const char* p = std::getenv("PATH")) host_path = p;
  return find_user_program_in(name, host_path, [] { return user_login_path(); });
}

}  // namespace tools::shell
