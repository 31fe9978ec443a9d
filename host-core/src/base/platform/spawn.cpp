#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view path_of_env(const std::vector<std::string>& env, bool* found) {
  *found = false;
  std::string_view out;
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) {
      *found = true;
      out = std::string_view(e).substr(5);  // the last one wins, as getenv in the child would
    }
  }
  return out;
}

// RAII for the posix_spawn attribute objects.
struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

SpawnError spawn_error(int e) { return SpawnError{e, os_error_text(e)}; }

// A descriptor at 3 or above (close-on-exec), so the child's dup2 sequence onto 0..2 cannot
// clobber a source that happens to sit at a standard number.
Result<UniqueFd> dup_high(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return fail(os_error("fcntl", errno));
  return UniqueFd(d);
}

}  // namespace

std::optional<std::string> find_program(std::string_view program, std::string_view path_var) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  size_t start = 0;
  for (;;) {
    const size_t colon = path_var.find(':', start);
    std::string_view dir = path_var.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate =
        dir.empty() ? std::string(program) : std::string(dir) + "/" + std::string(program);
    if (dir.empty()) candidate = "./" + candidate;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [n, v] : changes) changed = changed || n == name;
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& [n, v] : changes) {
    if (v) out.push_back(n + "=" + *v);
  }
  return out;
}

std::optional<SpawnError> refuse_nul_bytes(const SpawnOptions& o) {
  auto refused = [](std::string what) {
    SpawnError e;
    e.os_error = EINVAL;
    e.refused = true;
    e.message = std::move(what) + " holds a NUL byte";
    return e;
  };
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(o.program)) return refused("program");
  if (o.arg0 && has_nul(*o.arg0)) return refused("argv[0]");
  for (size_t i = 0; i < o.args.size(); ++i) {
    if (has_nul(o.args[i])) return refused("argument " + std::to_string(i + 1));
  }
  if (o.env) {
    for (const std::string& entry : *o.env) {
      if (!has_nul(entry)) continue;
      // Name the entry by the part of its name that precedes any NUL.
      std::string_view name(entry);
      name = name.substr(0, std::min(name.find('='), name.find('\0')));
      return refused("environment entry " + std::string(name));
    }
  }
  if (o.cwd && has_nul(o.cwd->native())) return refused("working folder");
  return std::nullopt;
}

std::expected<SpawnedProcess, SpawnError> spawn(const SpawnOptions& o) {
  if (auto refusal = refuse_nul_bytes(o)) return std::unexpected(std::move(*refusal));
  // Resolve the program the way the child's own PATH would.
  std::string path_var;
  bool env_has_path = false;
  if (o.env) path_var = std::string(path_of_env(*o.env, &env_has_path));
  if (!env_has_path) {
    const char* p = std::getenv("PATH");
    path_var = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  const std::optional<std::string> exe = find_program(o.program, path_var);
  if (!exe) return std::unexpected(spawn_error(ENOENT));

  SpawnAttrs a;
  SpawnedProcess out;
  std::vector<UniqueFd> child_ends;  // closed in the host once the child has them

  auto setup = [&](const Stdio& s, int target, bool for_reading) -> std::optional<SpawnError> {
    switch (s.kind) {
      case Stdio::kInherit:
        return std::nullopt;
      case Stdio::kNull:
        if (int rc = posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null",
                                                      for_reading ? O_RDONLY : O_WRONLY, 0))
          return spawn_error(rc);
        return std::nullopt;
      case Stdio::kFd: {
        if (s.fd == target) return std::nullopt;  // already in place and inheritable
        int src = s.fd;
        if (src < 3) {
          auto d = dup_high(src);
          if (!d) return spawn_error(errno);
          src = d->get();
          child_ends.push_back(std::move(*d));
        }
        if (int rc = posix_spawn_file_actions_adddup2(&a.fa, src, target)) return spawn_error(rc);
        return std::nullopt;
      }
      case Stdio::kPipe:
      case Stdio::kSocket: {
        int fds[2];
        UniqueFd child, host;
        if (s.kind == Stdio::kSocket) {
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return spawn_error(errno);
          child.reset(fds[0]);
          host.reset(fds[1]);
        } else {
          if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_error(errno);
          UniqueFd r(fds[0]), w(fds[1]);
          child = for_reading ? std::move(r) : std::move(w);
          host = for_reading ? std::move(w) : std::move(r);
        }
        if (child.get() < 3) {
          auto d = dup_high(child.get());
          if (!d) return spawn_error(errno);
          child = std::move(*d);
        }
        if (host.get() < 3) {
          auto d = dup_high(host.get());
          if (!d) return spawn_error(errno);
          host = std::move(*d);
        }
        if (int rc = posix_spawn_file_actions_adddup2(&a.fa, child.get(), target))
          return spawn_error(rc);
        child_ends.push_back(std::move(child));
        (target == 0   ? out.stdin_pipe
         : target == 1 ? out.stdout_pipe
                       : out.stderr_pipe) = std::move(host);
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  if (auto e = setup(o.stdin_mode, 0, true)) return std::unexpected(*e);
  if (auto e = setup(o.stdout_mode, 1, false)) return std::unexpected(*e);
  if (auto e = setup(o.stderr_mode, 2, false)) return std::unexpected(*e);
  // Descriptors the host inherited without close-on-exec (from whoever started it) must not
  // reach the child either: only the three standard ones survive.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&a.fa, 3))
    return std::unexpected(spawn_error(rc));
  if (o.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&a.fa, o.cwd->c_str()))
      return std::unexpected(spawn_error(rc));
  }

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  // Every signal back to its default, including the C library's internal ones: sigfillset
  // leaves those out, and the spawn code would then set them to "ignored", which survives exec.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  if (o.new_session) {
    // A new session brings its own group, led by the child; asking for a group as well would
    // fail in the child, as a session leader may not change its group.
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);

  std::vector<char*> argv;
  const std::string arg0 = o.arg0.value_or(o.program);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const std::string& s : o.args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (o.env) {
    for (const std::string& s : *o.env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &a.fa, &a.attr, argv.data(), envp_ptr);
  child_ends.clear();
  if (rc != 0) return std::unexpected(spawn_error(rc));
  out.pid = pid;
  if (auto pfd = pidfd_open(pid)) out.pidfd = std::move(*pfd);
  return out;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }
int ExitStatus::shell_code() const {
  if (exited()) return code();
  if (signaled()) return 128 + signal();
  return 1;
}

Result<UniqueFd> pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));  // pidfds are close-on-exec
  return fail(os_error("pidfd_open", errno));
#else
  (void)pid;
  return fail(os_error("pidfd_open", ENOSYS));
#endif
}

Status kill_process_group(pid_t pgid, int sig) {
  if (pgid <= 0) return fail(os_error("kill process group", EINVAL));
  if (::kill(-pgid, sig) != 0) return fail(os_error(errno));
  return {};
}

Status kill_own_process_group(int sig) {
  if (::kill(0, sig) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace platform
