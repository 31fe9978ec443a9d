#include "tools/runner_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/signalfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spawn.h"

namespace tools {

namespace {

// Whether the stat file at `path` (relative to `dir`, "/proc" or AT_FDCWD) describes a process
// of group `pgid` that has not ended. A zombie has ended: it only waits to be collected, and the
// parent of an orphan may never collect it. A zombie that still counts threads is a process
// whose first thread has ended while others run on.
bool is_live_member(int dir, const char* path, pid_t pgid) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // gone meanwhile
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  // "pid (name) state ppid pgrp ... num_threads ...": the name may hold anything but is short,
  // and no field after it holds a parenthesis.
  const std::string_view line(buf, size_t(n));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  std::string_view fields[18];
  size_t count = 0;
  while (count < std::size(fields)) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < 3) return false;
  long group = 0;
  if (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), group).ec !=
          std::errc() ||
      group != pgid)
    return false;
  const char state = fields[0].empty() ? '?' : fields[0][0];
  if (state != 'Z' && state != 'X') return true;
  long threads = 0;
  return count == std::size(fields) &&
         std::from_chars(fields[17].data(), fields[17].data() + fields[17].size(), threads).ec ==
             std::errc() &&
         threads > 1;
}

// Whether `pid` is a live member of group `pgid`, by its own /proc entry.
bool is_live_member(pid_t pid, pid_t pgid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return is_live_member(AT_FDCWD, path.c_str(), pgid);
}

// The live processes of this process's group other than itself, by a walk through /proc: the
// first one only, or all of them. Without /proc to look at, nothing is found: the runner then
// ends with its command, rather than stay for every call until the host ends.
std::vector<pid_t> others_in_proc(bool all) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  const pid_t pgid = ::getpgrp();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const int proc = ::dirfd(dir);
  while (all || found.empty()) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    const std::string path = std::string(name) + "/stat";
    if (is_live_member(proc, path.c_str(), pgid)) found.push_back(pid_t(pid));
  }
  ::closedir(dir);
  return found;
}

}  // namespace

GroupWatch GroupWatch::start() {
  GroupWatch watch;
#ifdef __linux__
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Blocked before the descriptor exists: an end signalled in between stays pending for it.
  if (::sigprocmask(SIG_BLOCK, &chld, nullptr) != 0) return watch;
  platform::UniqueFd fd(::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC));
  if (fd && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    watch.signals_ = std::move(fd);
    return watch;
  }
  // Half of it is no use: orphans that go elsewhere can only be found by looking.
  (void)::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
#endif
  return watch;
}

void GroupWatch::collect(pid_t keep) {
  if (!signals_) return;
#ifdef __linux__
  // Taken first: a child that ends after this leaves a notification pending, so a wait for the
  // descriptor cannot sleep through it.
  signalfd_siginfo pending[8];
  while (::read(signals_.get(), pending, sizeof pending) > 0) {
  }
#endif
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // no child at all
    }
    if (ended.si_pid == 0 || ended.si_pid == keep) return;
    siginfo_t reaped{};
    while (::waitid(P_PID, id_t(ended.si_pid), &reaped, WEXITED | WNOHANG) != 0) {
      if (errno != EINTR) return;
    }
    if (reaped.si_pid != ended.si_pid) return;  // not reaped after all: never spin on it
  }
}

bool GroupWatch::sees_ends() const {
  return signals_ &&
         std::all_of(apart_.begin(), apart_.end(), [](const Apart& m) { return m.pidfd.valid(); });
}

void GroupWatch::add_wait_fds(std::vector<pollfd>& out) const {
  if (signals_) out.push_back({signals_.get(), POLLIN, 0});
  for (const Apart& m : apart_) {
    if (m.pidfd) out.push_back({m.pidfd.get(), POLLIN, 0});
  }
}

bool GroupWatch::others_left() {
  if (!signals_) return !others_in_proc(false).empty();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, id_t(::getpgrp()), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // Its end wakes the runner, which then looks again: nothing apart need be watched now.
      apart_.clear();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != ECHILD) return true;
    break;
  }
  // The members apart found last time: while each one is still a live member (not ended, not
  // gone from the group), the group is not empty, and no walk is needed.
  const pid_t pgid = ::getpgrp();
  if (!apart_.empty() && std::all_of(apart_.begin(), apart_.end(),
                                     [&](const Apart& m) { return is_live_member(m.pid, pgid); }))
    return true;
  return find_members_apart();
}

bool GroupWatch::find_members_apart() {
  apart_.clear();
  const pid_t pgid = ::getpgrp();
  for (const pid_t pid : others_in_proc(true)) {
    Result<platform::UniqueFd> fd = platform::pidfd_open(pid);
    // The pid may have ended, and even been taken by another process, since the walk; a pidfd
    // holds it from here on, so one more look tells which process it is.
    if (!is_live_member(pid, pgid)) continue;
    apart_.push_back({.pid = pid, .pidfd = fd ? std::move(*fd) : platform::UniqueFd()});
  }
  return !apart_.empty();
}

}  // namespace tools
