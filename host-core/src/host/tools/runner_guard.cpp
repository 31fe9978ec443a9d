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

namespace tools {

namespace {

// Whether /proc/<pid>/stat (`name` is the pid) describes a process of group `pgid` that has
// not ended. A zombie has ended: it only waits to be collected, and the parent of an orphan may
// never collect it. A zombie that still counts threads is a process whose first thread has
// ended while others run on.
bool is_live_member(int proc, std::string_view name, pid_t pgid) {
  const std::string path = std::string(name) + "/stat";
  const int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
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

// Whether a process other than this one is left in this process's group, by a walk through
// /proc. Without /proc to look at, nothing is assumed left: the runner then ends with its
// command, rather than stay for every call until the host ends.
bool group_has_others_in_proc() {
  const pid_t self = ::getpid();
  const pid_t pgid = ::getpgrp();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  const int proc = ::dirfd(dir);
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    found = is_live_member(proc, name, pgid);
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

bool GroupWatch::others_left() const {
  if (!signals_) return group_has_others_in_proc();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, id_t(::getpgrp()), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != EINTR) return errno != ECHILD;
  }
}

}  // namespace tools
