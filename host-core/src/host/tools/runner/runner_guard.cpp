#include "tools/runner/runner_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/spawn.h"

namespace tools {

namespace {

// What a walk needs of a process's stat file.
struct ProcEntry {
  char state = '?';
  pid_t pgrp = 0;
  long threads = 0;  // 0 where the line ended early
};

// The stat file at `path` (relative to `dir`, "/proc" or AT_FDCWD); nullopt when the process is
// gone or the line cannot be read.
std::optional<ProcEntry> read_entry(int dir, const char* path) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // gone meanwhile
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "pid (name) state ppid pgrp ... num_threads ...": the name may hold anything but is short,
  // and no field after it holds a parenthesis.
  const std::string_view line(buf, size_t(n));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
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
  if (count < 3) return std::nullopt;
  ProcEntry entry;
  entry.state = fields[0].empty() ? '?' : fields[0][0];
  long group = 0;
  if (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), group).ec !=
      std::errc())
    return std::nullopt;
  entry.pgrp = pid_t(group);
  if (count == std::size(fields))
    (void)std::from_chars(fields[17].data(), fields[17].data() + fields[17].size(), entry.threads);
  return entry;
}

// Whether `entry` describes a process of group `pgid` that has not ended. A zombie has ended: it
// only waits to be collected, and the parent of an orphan may never collect it. A zombie that
// still counts threads is a process whose first thread has ended while others run on.
bool is_live_member(const std::optional<ProcEntry>& entry, pid_t pgid) {
  if (!entry || entry->pgrp != pgid) return false;
  return (entry->state != 'Z' && entry->state != 'X') || entry->threads > 1;
}

std::optional<ProcEntry> read_entry(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  return read_entry(AT_FDCWD, path);
}

// Whether `pid` is a live member of group `pgid`, by its own /proc entry.
bool is_live_member(pid_t pid, pid_t pgid) { return is_live_member(read_entry(pid), pgid); }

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
    if (is_live_member(read_entry(proc, path.c_str()), pgid)) found.push_back(pid_t(pid));
  }
  ::closedir(dir);
  return found;
}

// Appends the pids listed in the children file `path` (those started by one thread) to `out`.
// False when the file cannot be opened, with errno set.
bool read_children(const char* path, std::vector<pid_t>& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    long pid = 0;
    const auto [next, ec] = std::from_chars(p, end, pid);
    if (ec == std::errc() && pid > 0) out.push_back(pid_t(pid));
    p = next == p ? p + 1 : next;
  }
  return true;
}

// Appends the children of `pid` to `out`, those of each of its `threads` threads. False when
// they cannot be read: the process is gone, or the system lists no children.
bool children_of(pid_t pid, long threads, std::vector<pid_t>& out) {
  char path[320];  // a task entry's name is numeric, but may be as long as any name
  if (threads <= 1) {
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(pid), int(pid));
    return read_children(path, out);
  }
  std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", int(pid), e->d_name);
    (void)read_children(path, out);
  }
  ::closedir(dir);
  return true;
}

// The live members of this process's group among its descendants, found through the children
// /proc lists for each thread; nullopt where the system lists none. The runner has one thread.
std::optional<std::vector<pid_t>> members_among_descendants(pid_t pgid) {
  const pid_t self = ::getpid();
  std::vector<pid_t> todo;
  if (!children_of(self, 1, todo)) return std::nullopt;
  // A pid taken again during the walk may come up twice; it is looked at once.
  std::unordered_set<pid_t> seen(todo.begin(), todo.end());
  std::vector<pid_t> found;
  std::vector<pid_t> children;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    const std::optional<ProcEntry> entry = read_entry(pid);
    if (!entry) continue;  // gone, and its children handed on to the runner or a reaper below it
    if (is_live_member(entry, pgid)) found.push_back(pid);
    // A process that has ended handed its children on as it ended (a zombie of one thread; one
    // that still counts threads is not done).
    if ((entry->state == 'Z' || entry->state == 'X') && entry->threads <= 1) continue;
    children.clear();
    (void)children_of(pid, entry->threads, children);  // gone meanwhile: none
    for (const pid_t child : children) {
      if (seen.insert(child).second) todo.push_back(child);
    }
  }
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

bool GroupWatch::sees_ends() const { return signals_ && unwatched_.empty(); }

void GroupWatch::add_wait_fds(std::vector<pollfd>& out) const {
  if (signals_) out.push_back({signals_.get(), POLLIN, 0});
  if (ends_ && !watched_.empty()) out.push_back({ends_.get(), POLLIN, 0});
}

bool GroupWatch::others_left() {
  if (!signals_) return !others_in_proc(false).empty();
  drop_ended();
  for (int walk = 0; walk < 2; ++walk) {
    switch (children()) {
      case Children::kNone:
        forget_members();
        return false;
      case Children::kInGroup:
        // Its end wakes the runner, which then looks again.
        return true;
      case Children::kElsewhere:
        break;
    }
    if (walk == 0 && kept_member_left()) return true;
    if (find_members_apart()) return true;
  }
  return false;
}

GroupWatch::Children GroupWatch::children() const {
  siginfo_t info{};
  int rc = 0;
  while ((rc = ::waitid(P_PGID, id_t(::getpgrp()), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  // Should the system refuse to say, something counts as left.
  if (rc == 0 || errno != ECHILD) return Children::kInGroup;
  while ((rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return rc != 0 && errno == ECHILD ? Children::kNone : Children::kElsewhere;
}

void GroupWatch::drop_ended() {
#ifdef __linux__
  if (!ends_ || watched_.empty()) return;
  epoll_event ended[64];
  for (;;) {
    const int n = ::epoll_wait(ends_.get(), ended, int(std::size(ended)), 0);
    if (n < 0 && errno == EINTR) continue;
    // Closing a member's pidfd takes it out of the set.
    for (int i = 0; i < n; ++i) watched_.erase(pid_t(ended[i].data.u64));
    if (n < int(std::size(ended))) return;
  }
#endif
}

bool GroupWatch::kept_member_left() {
  const pid_t pgid = ::getpgrp();
  // One still in the group answers; those asked before it are dropped, so that each member costs
  // one question after it has left, and a look costs one while none has. Each has not ended as of
  // drop_ended(); one that ends after it is dropped at the wake its pidfd gives. (One that has
  // ended and been reaped since may have had its pid taken: then the answer is another
  // process's, and dropping the member loses nothing.)
  for (auto it = watched_.begin(); it != watched_.end(); it = watched_.erase(it)) {
    if (::getpgid(it->first) == pgid) return true;
  }
  while (!unwatched_.empty()) {
    if (is_live_member(unwatched_.back(), pgid)) return true;
    unwatched_.pop_back();
  }
  return false;
}

bool GroupWatch::find_members_apart() {
  forget_members();
  const pid_t pgid = ::getpgrp();
  std::optional<std::vector<pid_t>> found = members_among_descendants(pgid);
  if (!found) found = others_in_proc(true);
  for (const pid_t pid : *found) keep(pid, pgid);
  return !watched_.empty() || !unwatched_.empty();
}

void GroupWatch::keep(pid_t pid, pid_t pgid) {
  Result<platform::UniqueFd> fd = platform::pidfd_open(pid);
  // The pid may have ended, and even been taken by another process, since the walk; a pidfd
  // holds it from here on, so one more look tells which process it is.
  if (!is_live_member(pid, pgid)) return;
#ifdef __linux__
  if (fd && !ends_) ends_ = platform::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (fd && ends_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint64_t(pid);
    if (::epoll_ctl(ends_.get(), EPOLL_CTL_ADD, fd->get(), &ev) == 0) {
      watched_.insert_or_assign(pid, std::move(*fd));
      return;
    }
  }
#endif
  unwatched_.push_back(pid);
}

void GroupWatch::forget_members() {
  watched_.clear();
  unwatched_.clear();
}

}  // namespace tools
