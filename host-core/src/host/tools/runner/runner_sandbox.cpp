#include "tools/runner/runner_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/fd.h"
#include "tools/runner/runner_config.h"

// <sys/mount.h> and <linux/mount.h> clash; the few mount calls used come from the kernel
// header's constants and raw system calls.
extern "C" int mount(const char* source, const char* target, const char* fstype,
                     unsigned long flags, const void* data) noexcept;

// Landlock's later ABIs, for system headers that predate them.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// A sanitizer keeps one record of each thread's stack, in memory a process sharing the runner's
// would share too: there the first process made ahead gets a copy of the runner's memory instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELT_RUNNER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELT_RUNNER_SANITIZED 1
#endif
#endif

namespace tools {

namespace {

// umount2's flag (<sys/mount.h>, which clashes with <linux/mount.h>).
constexpr int kMountDetach = 2;

// landlock_ruleset_attr as of ABI 6.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

Status step_failed(std::string_view what, int e) {
  return fail_text(std::string(what) + ": " + platform::os_error_text(e));
}

Status write_text_file(const char* path, std::string_view text) {
  platform::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return step_failed(std::string("cannot open ") + path, errno);
  if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
    return step_failed(std::string("cannot write ") + path, errno);
  return {};
}

// The user namespace's one mapping: the caller's own user and group, as themselves.
Status map_own_ids(uid_t uid, gid_t gid) {
  TRY(write_text_file("/proc/self/setgroups", "deny"));
  TRY(write_text_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"));
  TRY(write_text_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"));
  return {};
}

// Waits for the child `pid` to end and reaps it, going on through interrupting signals: its
// status word, or none when it cannot be waited for.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

// The parent: the process the host waits for. It holds nothing of the call (every descriptor
// closed, so the host's pipes end with the runner's copies) and ends as the runner ends.
[[noreturn]] void stay_as_shell_of(pid_t runner) {
  if (::close_range(0, ~0U, 0) != 0) {
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
  }
  const std::optional<int> ended = reap(runner);
  if (!ended) ::_exit(1);
  const int status = *ended;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int open_tree_clone(const std::string& path) {
  return int(::syscall(SYS_open_tree, AT_FDCWD, path.c_str(),
                       OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
}

Status move_tree(int fd, const std::string& to) {
  if (::syscall(SYS_move_mount, fd, "", AT_FDCWD, to.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
    return step_failed("cannot put back " + to, errno);
  return {};
}

Status make_dirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return step_failed("cannot make " + part, errno);
  }
  return {};
}

Status hide(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return step_failed("cannot look at " + path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755,size=64k") != 0)
      return step_failed("cannot hide " + path, errno);
  } else if (::mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return step_failed("cannot hide " + path, errno);
  }
  return {};
}

bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

bool writable_path(const std::vector<std::string>& writable, const std::string& path) {
  for (const std::string& w : writable)
    if (w == path || inside(w, path)) return true;
  return false;
}

// The mount at `fd` + `at` (and those beneath it) made read-only.
Status set_read_only(int fd, const char* at, const std::string& what) {
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  const unsigned flags = AT_RECURSIVE | (at[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::syscall(SYS_mount_setattr, fd, at, flags, &attr, sizeof attr) != 0)
    return step_failed("cannot make " + what + " read-only", errno);
  return {};
}

// The folders already made mount points of their own (pinned), and the paths already bound
// read-only, each once however many protected paths lie beneath it.
struct Bound {
  std::vector<std::string> pinned;
  std::vector<std::string> read_only;
};

// `path` kept read-only: bound onto itself, or, given `copy` (a detached mount of a file), shown
// as that copy.
Status bind_read_only(const std::string& path, const std::vector<std::string>& writable,
                      Bound& bound, int copy = -1) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // nothing there to keep
  for (const std::string& r : bound.read_only)
    if (r == path || inside(r, path)) return {};  // read-only already
  // Every folder between the writable root and the path becomes a mount point of its own.
  for (const std::string& root : writable) {
    if (!inside(root, path)) continue;
    for (size_t at = root.size() + 1; at < path.size(); ++at) {
      if (path[at] != '/') continue;
      std::string dir = path.substr(0, at);
      if (std::find(bound.pinned.begin(), bound.pinned.end(), dir) != bound.pinned.end()) continue;
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return step_failed("cannot pin " + dir, errno);
      bound.pinned.push_back(std::move(dir));
    }
  }
  bound.read_only.push_back(path);
  if (copy >= 0) {
    TRY(set_read_only(copy, "", path));
    return move_tree(copy, path);
  }
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return step_failed("cannot bind " + path, errno);
  return set_read_only(AT_FDCWD, path.c_str(), path);
}

// A git configuration's text without the core section's worktree setting (lines of the form git
// writes: "[core]" on a line of its own, then "\tworktree = …").
std::string without_core_worktree(std::string_view text) {
  std::string out;
  bool in_core = false;
  auto lower = [](std::string_view s) {
    std::string l(s);
    for (char& c : l) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return l;
  };
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (t.starts_with('[')) {
      const size_t close = t.find_first_of("] \t\"");
      in_core = close != std::string_view::npos && lower(t.substr(1, close - 1)) == "core";
    } else if (in_core) {
      const size_t key_end = t.find_first_of("= \t\r\n");
      if (lower(t.substr(0, key_end)) == "worktree") continue;
    }
    out += line;
  }
  return out;
}

// For each of `sb.without_worktree` that can be read, a detached mount of a file holding its text
// without core.worktree (by path). The files are made on a tmpfs of their own, mounted over /tmp
// only while they are made (then detached: nothing inside reaches it by a path).
Status worktree_free_copies(const RunnerSandbox& sb,
                            std::vector<std::pair<std::string, platform::UniqueFd>>& out) {
  if (sb.without_worktree.empty()) return {};
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=4m") != 0)
    return step_failed("cannot mount a tmpfs for the submodules' configurations", errno);
  const Status made = [&]() -> Status {
    for (size_t i = 0; i < sb.without_worktree.size(); ++i) {
      const std::string& path = sb.without_worktree[i];
      std::string text;
      {
        platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in) continue;  // nothing there to show
        char buf[16384];
        for (;;) {
          const ssize_t n = ::read(in.get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return step_failed("cannot read " + path, errno);
          if (n == 0) break;
          text.append(buf, size_t(n));
        }
      }
      const std::string copy = "/tmp/" + std::to_string(i);
      text = without_core_worktree(text);
      platform::UniqueFd file(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!file || ::write(file.get(), text.data(), text.size()) != ssize_t(text.size()))
        return step_failed("cannot copy " + path, errno);
      platform::UniqueFd tree(open_tree_clone(copy));
      if (!tree) return step_failed("cannot keep the copy of " + path, errno);
      out.emplace_back(path, std::move(tree));
    }
    return {};
  }();
  if (::syscall(SYS_umount2, "/tmp", kMountDetach) != 0 && made)
    return step_failed("cannot detach the tmpfs of the submodules' configurations", errno);
  return made;
}

// The terminals: a devpts instance of the sandbox's own over /dev/pts, whose ptmx becomes
// /dev/ptmx, so that a terminal made inside works while the machine's (the user's shells, what
// is typed into them) are not there to open; and no controlling terminal, which /dev/tty would
// open whatever /dev/pts holds.
Status own_terminals() {
  struct stat st {};
  if (::stat("/dev/pts", &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") != 0)
      return step_failed("cannot mount a devpts of the sandbox's own", errno);
    if (::stat("/dev/ptmx", &st) == 0 &&
        ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
      return step_failed("cannot bind the sandbox's ptmx", errno);
  }
  platform::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty && ::ioctl(tty.get(), TIOCNOTTY) != 0)
    return step_failed("cannot leave the controlling terminal", errno);
  return {};
}

Status loopback_up() {
  platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return step_failed("cannot open a socket for the loopback", errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &req) != 0) return step_failed("cannot read lo", errno);
  req.ifr_flags = short(req.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &req) != 0) return step_failed("cannot bring lo up", errno);
  return {};
}

// A hidden path that is absent could be made while the call's jobs run (a credential store the
// user makes later), and a mount can only cover what exists. So the nearest folder above it that
// exists is shown as a copy of its own: an empty tmpfs holding each entry it has now, bound from
// the real one (a link made again as a link), where nothing made in the real folder later
// appears. Not done for a folder the command may write (what it made there would be lost), one
// beneath /tmp (replaced whole) or a hidden one; the root is shown so by shadow_root.
//
// shadow_into does the work: the entries of `from` (but `skip`) shown on a tmpfs mounted at
// `onto`, with `from`'s mode. With `leave_out_unkept`, an entry that cannot be kept (another
// user's FUSE mount under the root, say) is left out, absent, rather than failing the sandbox.
Status shadow_into(const std::string& from, const std::string& onto, std::string_view skip,
                   bool leave_out_unkept = false) {
  struct stat dir_st {};
  if (::stat(from.c_str(), &dir_st) != 0) return {};
  auto join = [](const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  };
  // The entries, read before the folder is covered, and each one's clone.
  struct Entry {
    std::string name;
    mode_t mode = 0;
    std::string link;
    platform::UniqueFd tree;
  };
  std::vector<Entry> entries;
  {
    platform::UniqueFd fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return step_failed("cannot list " + from, errno);
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return step_failed("cannot list " + from, errno);
    (void)fd.release();
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || name == skip) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Entry entry{std::string(name), st.st_mode, {}, {}};
      const std::string path = join(from, entry.name);
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n <= 0) continue;
        entry.link.assign(target, size_t(n));
      } else {
        entry.tree.reset(int(::syscall(SYS_open_tree, AT_FDCWD, path.c_str(),
                                       OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE |
                                           AT_SYMLINK_NOFOLLOW)));
        if (!entry.tree && leave_out_unkept) continue;
        if (!entry.tree) {
          ::closedir(d);
          return step_failed("cannot keep " + path, errno);
        }
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(d);
  }
  char mode_octal[32];
  std::snprintf(mode_octal, sizeof mode_octal, "mode=%o,size=64k", unsigned(dir_st.st_mode & 07777));
  if (::mount("tmpfs", onto.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode_octal) != 0)
    return step_failed("cannot cover " + onto, errno);
  for (Entry& e : entries) {
    const std::string path = join(onto, e.name);
    if (!e.link.empty()) {
      if (::symlink(e.link.c_str(), path.c_str()) != 0)
        return step_failed("cannot make " + path, errno);
      continue;
    }
    const int made = S_ISDIR(e.mode) ? ::mkdir(path.c_str(), 0700)
                                     : ::mknod(path.c_str(), S_IFREG | 0600, 0);
    if (made != 0) return step_failed("cannot make " + path, errno);
    TRY(move_tree(e.tree.get(), path));
  }
  return {};
}

Status shadow_folder(const std::string& dir) { return shadow_into(dir, dir, {}); }

// Whether an absent hidden path has the root as its nearest folder that exists (a denied path
// directly beneath /): the root cannot be covered in place.
bool root_needs_shadow(const RunnerSandbox& sb) {
  for (const std::string& h : sb.hidden) {
    struct stat st {};
    if (::lstat(h.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    const size_t slash = h.find('/', 1);
    const std::string top = h.substr(0, slash);
    if (top == "/" || top == "/tmp" || writable_path(sb.writable, top)) continue;
    if (::lstat(top.c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

// The root shown as a copy of its own, as shadow_folder shows a folder: a tmpfs holding each
// entry the root has now, bound from the real one, made the root (pivot_root) and then
// read-only, so that nothing made directly beneath the real root later appears (an entry that
// cannot be kept is left out, which hides more, never less). It is built on a
// tmpfs over /tmp, which is replaced afterwards anyway (what goes back beneath /tmp was cloned
// before): its own /tmp is an empty folder until then.
Status shadow_root() {
  TRY(shadow_into("/", "/tmp", "tmp", true));
  if (::mkdir("/tmp/tmp", 01777) != 0)
    return step_failed("cannot make /tmp in the new root", errno);
  if (::chdir("/tmp") != 0) return step_failed("cannot enter the new root", errno);
  if (::syscall(SYS_pivot_root, ".", ".") != 0)
    return step_failed("cannot make the copy of the root the root", errno);
  if (::syscall(SYS_umount2, ".", kMountDetach) != 0)
    return step_failed("cannot detach the old root", errno);
  if (::chdir("/") != 0) return step_failed("cannot enter the new root", errno);
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return step_failed("cannot make the new root read-only", errno);
  return {};
}

// The folders shadow_folder covers for `sb`, outer ones first. Before anything is put back
// (`put_back` false): none beneath /tmp, which is replaced whole. Once the folders of
// `sb.uncovered` are back (`put_back`): only those inside one of them that may not be written
// (a workspace beneath /tmp at the read-only level), which were left out before.
std::vector<std::string> folders_to_shadow(const RunnerSandbox& sb, bool put_back) {
  std::vector<std::string> out;
  for (const std::string& h : sb.hidden) {
    struct stat st {};
    if (::lstat(h.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    std::string dir = h;
    for (;;) {
      const size_t slash = dir.rfind('/');
      dir.resize(slash == 0 ? 1 : slash);
      if (dir == "/" || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) break;
    }
    auto covers = [&dir](const std::string& p) { return p == dir || inside(p, dir); };
    auto holds = [&dir](const std::string& p) { return p == dir; };
    if (dir == "/" || dir == "/tmp") continue;
    if (put_back ? std::none_of(sb.uncovered.begin(), sb.uncovered.end(), covers)
                 : inside("/tmp", dir))
      continue;
    if (std::any_of(sb.writable.begin(), sb.writable.end(), covers) ||
        std::any_of(sb.writable.begin(), sb.writable.end(), holds))
      continue;
    // Made read-only whole once shown: not over a folder that may be written.
    if (put_back && std::any_of(sb.writable.begin(), sb.writable.end(),
                                [&dir](const std::string& w) { return inside(dir, w); }))
      continue;
    bool hidden = false;
    for (const std::string& other : sb.hidden) {
      struct stat o {};
      if (other != h && covers(other) && ::lstat(other.c_str(), &o) == 0) hidden = true;
    }
    if (hidden || std::find(out.begin(), out.end(), dir) != out.end()) continue;
    out.push_back(dir);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return out;
}

Status set_up_mounts(const RunnerSandbox& sb) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return step_failed("cannot make the mounts private", errno);
  // Clones of what goes back beneath a hidden folder, taken before anything is hidden.
  std::vector<std::pair<std::string, platform::UniqueFd>> kept;
  for (const std::string& u : sb.uncovered) {
    platform::UniqueFd fd(open_tree_clone(u));
    if (!fd) return step_failed("cannot keep " + u, errno);
    kept.emplace_back(u, std::move(fd));
  }
  platform::UniqueFd tmp;
  if (sb.tmp) {
    tmp.reset(open_tree_clone(*sb.tmp));
    if (!tmp) return step_failed("cannot keep " + *sb.tmp, errno);
  }
  if (root_needs_shadow(sb)) TRY(shadow_root());
  for (const std::string& dir : folders_to_shadow(sb, false)) TRY(shadow_folder(dir));
  for (const std::string& h : sb.hidden) TRY(hide(h));
  if (tmp) {
    TRY(move_tree(tmp.get(), "/tmp"));
  } else if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return step_failed("cannot mount a private /tmp", errno);
  }
  // The clones were taken before the hiding, so what is hidden beneath one of them (a workspace
  // under /tmp that holds a home folder's credential store, a denied path inside the workspace)
  // is hidden again as soon as it is put back: outer ones first, so that one put back beneath a
  // hidden path (the scratch folder beneath the data root) lands on the tree hidden again.
  for (auto& [path, fd] : kept) {
    TRY(make_dirs(path));
    // Beneath /tmp, Landlock would grant what /tmp grants: one that may not be written is a
    // read-only mount as well.
    if (!writable_path(sb.writable, path)) TRY(set_read_only(fd.get(), "", path));
    TRY(move_tree(fd.get(), path));
    for (const std::string& h : sb.hidden)
      if (inside(path, h)) TRY(hide(h));
  }
  // An absent hidden path inside a folder put back read-only: its nearest folder shown as it
  // was, read-only as the rest of what was put back.
  for (const std::string& dir : folders_to_shadow(sb, true)) {
    TRY(shadow_folder(dir));
    TRY(set_read_only(AT_FDCWD, dir.c_str(), dir));
  }
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 &&
      ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return step_failed("cannot mount a private /dev/shm", errno);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return step_failed("cannot mount /proc of the sandbox's PID namespace", errno);
  TRY(own_terminals());
  std::vector<std::string> writable = sb.writable;
  writable.push_back("/tmp");
  // Outer ones first: one beneath a folder bound read-only is read-only with it.
  std::vector<std::string> read_only = sb.read_only;
  std::stable_sort(read_only.begin(), read_only.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::pair<std::string, platform::UniqueFd>> copies;
  TRY(worktree_free_copies(sb, copies));
  Bound bound;
  for (const std::string& r : read_only) {
    int copy = -1;
    for (const auto& [path, fd] : copies)
      if (path == r) copy = fd.get();
    TRY(bind_read_only(r, writable, bound, copy));
  }
  return {};
}

Status drop_capabilities() {
  // The kernel's capabilities are numbered from 0 without gaps: the first number it answers
  // EINVAL for is past the last one it has.
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;
    return step_failed("cannot drop capabilities", errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return step_failed("cannot drop capabilities", errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return step_failed("cannot set no_new_privs", errno);
  return {};
}

int landlock_abi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : int(abi);
}

constexpr uint64_t kRead =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                 LANDLOCK_ACCESS_FS_IOCTL_DEV;

uint64_t handled_fs(int abi) {
  uint64_t all = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                 LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                 LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                 LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                 LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) all |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return all;
}

// A rule for `path` (skipped when it does not exist); a file other than a folder takes only
// the rights that apply to files.
Status allow(int ruleset, const std::string& path, uint64_t access, uint64_t handled) {
  platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return {};
    return step_failed("cannot open " + path + " for Landlock", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return step_failed("cannot look at " + path, errno);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access & handled;
  if (!S_ISDIR(st.st_mode)) rule.allowed_access &= kFileRights;
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return step_failed("Landlock refused the rule for " + path, errno);
  return {};
}

Status restrict_paths(const RunnerSandbox& sb) {
  const int abi = landlock_abi();
  if (abi < 1) return step_failed("Landlock is not available", errno);
  if (abi < 6 && sb.network)
    return fail_text("Landlock ABI " + std::to_string(abi) +
                     " cannot close abstract unix sockets (ABI 6, Linux 6.12, is needed while "
                     "the network is on)");
  const uint64_t handled = handled_fs(abi);
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  size_t attr_size = sizeof attr.handled_access_fs;  // what ABI 1 to 3 know
  if (abi >= 6) {
    attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    attr_size = sizeof attr;
  }
  platform::UniqueFd ruleset(int(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0)));
  if (!ruleset) return step_failed("cannot make a Landlock ruleset", errno);
  const int rs = ruleset.get();
  TRY(allow(rs, "/", kRead, handled));
  for (const std::string& w : sb.writable) TRY(allow(rs, w, handled, handled));
  TRY(allow(rs, "/tmp", handled, handled));
  TRY(allow(rs, "/dev/shm", handled, handled));
  TRY(allow(rs, "/dev", kRead | LANDLOCK_ACCESS_FS_IOCTL_DEV, handled));
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx",
                          "/dev/random", "/dev/urandom", "/dev/pts"})
    TRY(allow(rs, dev, kFileRights, handled));
  // The read-only binds say EROFS first; Landlock is the rule that also holds on links to them.
  if (::syscall(SYS_landlock_restrict_self, rs, 0) != 0)
    return step_failed("Landlock could not confine the runner", errno);
  return {};
}

// The filter's program, assembled by hand: a handful of classic BPF instructions cost nothing
// to lay out, where a library building the same program costs a runner a few hundred
// microseconds of CPU on every call. The layout follows what the kernel does with it: on loading
// it runs the program over every call number (to cache which calls it always allows), so the
// numbers are found through a binary tree, a short path each.
class FilterAssembler {
 public:
  using Label = size_t;
  Label label() {
    targets_.push_back(kUnplaced);
    return targets_.size() - 1;
  }
  void place(Label l) { targets_[l] = code_.size(); }
  void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // A conditional jump on the accumulator against `k`: to `yes` when it holds, else to `no`.
  void jump(uint16_t op, uint32_t k, Label yes, Label no) {
    jumps_.push_back({code_.size(), yes, no});
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
  }
  // The program, or none when a jump goes backwards or further than an instruction can say.
  std::optional<std::vector<sock_filter>> finish() {
    for (const Jump& j : jumps_) {
      for (auto [label, field] : {std::pair{j.yes, &sock_filter::jt}, std::pair{j.no, &sock_filter::jf}}) {
        const size_t to = targets_[label];
        if (to == kUnplaced || to <= j.at || to >= code_.size() || to - j.at - 1 > 255)
          return std::nullopt;
        code_[j.at].*field = uint8_t(to - j.at - 1);
      }
    }
    return code_;
  }

 private:
  static constexpr size_t kUnplaced = ~size_t(0);
  struct Jump {
    size_t at;
    Label yes, no;
  };
  std::vector<sock_filter> code_;
  std::vector<size_t> targets_;
  std::vector<Jump> jumps_;
};

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kKill = SECCOMP_RET_KILL_THREAD;
constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
// The native calls' numbers; a number with this bit set is an x32 call.
constexpr uint32_t kX32Bit = 0x40000000;

// Where each number leads: `nrs` sorted, `to` the label of each one's outcome.
void assemble_number_tree(FilterAssembler& a, std::span<const uint32_t> nrs,
                          std::span<const FilterAssembler::Label> to) {
  if (nrs.size() <= 3) {
    for (size_t i = 0; i < nrs.size(); ++i) {
      const FilterAssembler::Label next = a.label();
      a.jump(BPF_JEQ, nrs[i], to[i], next);
      a.place(next);
    }
    a.ret(kAllow);
    return;
  }
  const size_t half = nrs.size() / 2;
  const FilterAssembler::Label low = a.label(), high = a.label();
  a.jump(BPF_JGE, nrs[half], high, low);
  a.place(low);
  assemble_number_tree(a, nrs.first(half), to.first(half));
  a.place(high);
  assemble_number_tree(a, nrs.subspan(half), to.subspan(half));
}

// seccomp_data's fields (x86-64 is little-endian: an argument's low word comes first).
constexpr uint32_t kNrAt = offsetof(seccomp_data, nr);
constexpr uint32_t kArchAt = offsetof(seccomp_data, arch);
constexpr uint32_t arg_low_at(int i) { return offsetof(seccomp_data, args) + 8 * uint32_t(i); }

}  // namespace

std::optional<std::vector<sock_filter>> sandbox_call_filter() {
#if !defined(__x86_64__) || defined(__ILP32__)
  // The program speaks x86-64's call numbers and argument layout: on another machine it would
  // kill every call, so there the sandbox is unavailable instead.
  return std::nullopt;
#endif
  // Refused with EPERM whatever their arguments.
  static constexpr uint32_t kDenied[] = {
      SYS_unshare, SYS_setns, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot,
      SYS_move_mount, SYS_open_tree, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick,
      SYS_mount_setattr, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_keyctl,
      SYS_add_key, SYS_request_key, SYS_bpf, SYS_perf_event_open, SYS_userfaultfd,
      SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_init_module,
      SYS_finit_module, SYS_delete_module, SYS_kexec_load, SYS_kexec_file_load, SYS_reboot,
      SYS_swapon, SYS_swapoff, SYS_acct, SYS_open_by_handle_at, SYS_quotactl, SYS_syslog,
      SYS_lookup_dcookie, SYS_fanotify_init};
  // clone with any of these flags makes a namespace.
  constexpr uint32_t kNewNamespace = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET |
                                     CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP |
                                     0x80 /* CLONE_NEWTIME */;
  FilterAssembler a;
  const FilterAssembler::Label kill = a.label(), allow = a.label(), eperm = a.label(),
                               enosys = a.label(), clone = a.label(), ioctl = a.label(),
                               native = a.label(), x32 = a.label(), numbers = a.label();
  // Another architecture's calls (i386's through int 0x80) have other numbers: killed.
  a.load(kArchAt);
  a.jump(BPF_JEQ, AUDIT_ARCH_X86_64, native, kill);
  a.place(native);
  a.load(kNrAt);
  // x32 calls are killed too; -1 (no call, as a tracer may set it) goes on as any other number.
  a.jump(BPF_JGE, kX32Bit, x32, numbers);
  a.place(x32);
  a.jump(BPF_JEQ, 0xffffffffu, numbers, kill);
  a.place(numbers);
  std::vector<std::pair<uint32_t, FilterAssembler::Label>> cases;
  for (uint32_t nr : kDenied) cases.emplace_back(nr, eperm);
  cases.emplace_back(SYS_clone, clone);
  cases.emplace_back(SYS_clone3, enosys);  // so that callers fall back to clone
  cases.emplace_back(SYS_ioctl, ioctl);
  std::sort(cases.begin(), cases.end());
  std::vector<uint32_t> nrs;
  std::vector<FilterAssembler::Label> to;
  for (const auto& [nr, label] : cases) {
    nrs.push_back(nr);
    to.push_back(label);
  }
  assemble_number_tree(a, nrs, to);
  // clone: its flags are the first argument's low word.
  a.place(clone);
  a.load(arg_low_at(0));
  a.jump(BPF_JSET, kNewNamespace, eperm, allow);
  // ioctl: the request is the second argument's low word (the kernel reads an unsigned int).
  a.place(ioctl);
  a.load(arg_low_at(1));
  const FilterAssembler::Label not_sti = a.label();
  a.jump(BPF_JEQ, TIOCSTI, eperm, not_sti);
  a.place(not_sti);
  a.jump(BPF_JEQ, TIOCLINUX, eperm, allow);
  a.place(allow);
  a.ret(kAllow);
  a.place(eperm);
  a.ret(kEperm);
  a.place(enosys);
  a.ret(kEnosys);
  a.place(kill);
  a.ret(kKill);
  return a.finish();
}

namespace {

struct Filter {
  std::vector<sock_filter> program;
  std::optional<std::string> error;
};

const Filter& filter() {
  static const Filter f = [] {
    Filter out;
    if (std::optional<std::vector<sock_filter>> program = sandbox_call_filter()) {
      out.program = std::move(*program);
    } else {
#if defined(__x86_64__) && !defined(__ILP32__)
      out.error = "cannot lay out the seccomp filter";
#else
      out.error = "the seccomp filter is laid out for x86-64 only, not this machine's architecture";
#endif
    }
    return out;
  }();
  return f;
}

Status filter_calls() {
  const Filter& f = filter();
  if (f.error) return fail_text(*f.error);
  sock_fprog prog{static_cast<unsigned short>(f.program.size()),
                  const_cast<sock_filter*>(f.program.data())};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
    return step_failed("cannot load the seccomp filter", errno);
  return {};
}

// In the sandbox's first process: everything after the namespaces.
Status confine(const RunnerSandbox& sb) {
  TRY(set_up_mounts(sb));
  // The working folder came from the host, and still names the folder it named before the
  // mounts: one inside a hidden folder (the data root, a credential store) or the old /tmp would
  // be open to the command through /proc/1/cwd, this process being the namespace's first.
  if (::chdir("/") != 0) return step_failed("cannot leave the host's working folder", errno);
  // The command runs as this process's user in its Landlock domain, which would let it read this
  // process's environment (the host's: the data root's name, the desktop's sockets) through
  // /proc/1/environ and take its descriptors (the socket to the host) with pidfd_getfd. Not
  // dumpable, this process is open to none of that without a capability the command lacks; a
  // program it runs is dumpable again, as every exec makes it. Made ahead, this process shares
  // the runner's memory (the runner being outside the sandbox): this is also what keeps the
  // command from writing into it through /proc/1/mem.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return step_failed("cannot close the first process to the command", errno);
  if (!sb.network) TRY(loopback_up());
  TRY(drop_capabilities());
  TRY(restrict_paths(sb));
  TRY(filter_calls());
  return {};
}

int namespace_flags(bool network) {
  int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC;
  if (!network) flags |= CLONE_NEWNET;
  return flags;
}

// Namespaces (1) and the fork into the new PID namespace (2); returns in the first process only.
Status make_namespaces(const RunnerSandbox& sb) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(namespace_flags(sb.network)) != 0)
    return step_failed("cannot make the sandbox's namespaces", errno);
  TRY(map_own_ids(uid, gid));
  const pid_t runner = ::fork();
  if (runner < 0) return step_failed("cannot start the sandbox's first process", errno);
  if (runner > 0) stay_as_shell_of(runner);
  return {};
}

// A path of a sandbox made ahead as its first process sees it: the file it resolves to (symbolic
// links followed, as the mounts follow them) and the mount that file is reached through, or the
// error that answered instead (ENOENT for one that is absent).
struct Seen {
  int error = 0;
  uint32_t dev_major = 0, dev_minor = 0;
  uint64_t ino = 0, mnt_id = 0;
  bool operator==(const Seen&) const = default;
};

// `path` looked at from `root` (a descriptor of a root folder; AT_FDCWD: this process's own).
Seen look_at(int root, const std::string& path, unsigned mnt_id_mask) {
  struct statx st {};
  Seen seen;
  const char* at = root == AT_FDCWD ? path.c_str() : path.c_str() + 1;  // absolute: "/..."
  if (*at == '\0') at = ".";
  if (::statx(root, at, AT_STATX_SYNC_AS_STAT, STATX_INO | mnt_id_mask, &st) != 0) {
    seen.error = errno;
    return seen;
  }
  seen.dev_major = st.stx_dev_major;
  seen.dev_minor = st.stx_dev_minor;
  seen.ino = st.stx_ino;
  seen.mnt_id = st.stx_mnt_id;
  return seen;
}

// The mount id statx gives here: the unique one (never reused) where the kernel has it, else the
// plain one; 0 when neither.
unsigned mount_id_mask() {
  struct statx st {};
  for (unsigned mask : {STATX_MNT_ID_UNIQUE, STATX_MNT_ID}) {
    if (::statx(AT_FDCWD, "/", 0, mask, &st) == 0 && (st.stx_mask & mask) != 0) return mask;
  }
  return 0;
}

// Every path the sandbox was given, as the first process saw it once the sandbox was made. The
// folders put back (and the one that becomes /tmp), and the configurations shown without
// core.worktree, are copies inside the sandbox, which never change whatever happens to the
// originals: those are looked at outside, from `outer`, the
// machine's root as the runner had it.
struct SeenPaths {
  unsigned mnt_id_mask = 0;
  int outer = -1;
  std::vector<std::pair<int, std::string>> paths;  // (where from, path)
  std::vector<Seen> seen;

  void take(const RunnerSandbox& sb) {
    for (const auto* list : {&sb.hidden, &sb.read_only, &sb.writable})
      for (const std::string& p : *list) paths.emplace_back(AT_FDCWD, p);
    for (const std::string& p : sb.uncovered) paths.emplace_back(outer, p);
    for (const std::string& p : sb.without_worktree) paths.emplace_back(outer, p);
    if (sb.tmp) paths.emplace_back(outer, *sb.tmp);
    for (const auto& [root, path] : paths) seen.push_back(look_at(root, path, mnt_id_mask));
  }
  bool unchanged() const {
    for (size_t i = 0; i < paths.size(); ++i)
      if (!(look_at(paths[i].first, paths[i].second, mnt_id_mask) == seen[i])) return false;
    return true;
  }
};

// Reads one whole frame from `fd`: none at its end or on an error.
std::optional<std::string> read_whole_frame(int fd) {
  char len_bytes[4];
  Result<size_t> n = platform::read_full(fd, len_bytes, 4);
  if (!n || *n != 4) return std::nullopt;
  const std::optional<RunnerFrameHead> head =
      decode_runner_frame_head(std::string_view(len_bytes, 4));
  if (!head) return std::nullopt;
  std::string frame(len_bytes, 4);
  frame.resize(4 + head->length);
  n = platform::read_full(fd, frame.data() + 4, head->length);
  if (!n || *n != head->length) return std::nullopt;
  return frame;
}

// Sends all of `data` on the socket `fd` without SIGPIPE.
bool send_all(int fd, std::string_view data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

constexpr char kCallTaken = 1;
constexpr char kCallReturned = 0;

// The sandbox's first process, made ahead: makes the rest of the sandbox, then reads the call's
// frame from standard input itself (the runner no longer does). Ends quietly (exit status 1)
// whenever it cannot go on before it has read a frame; one it has read it either runs or sends
// back to the runner on `channel`, and then ends at once, leaving the memory it shares with the
// runner as it is (no destructor runs).
// `outer` is the machine's root as the runner had it, which it closes before the call runs: it
// reaches past everything the sandbox hides.
[[noreturn]] void first_process_ahead(const RunnerSandbox& sb, int channel, int outer,
                                      RunCallAhead run_call) {
  SeenPaths seen;
  seen.outer = outer;
  seen.mnt_id_mask = mount_id_mask();
  if (seen.mnt_id_mask == 0 || !confine(sb)) ::_exit(1);
  seen.take(sb);
  std::optional<std::string> frame = read_whole_frame(0);
  if (!frame) ::_exit(1);
  Result<ToolRunnerStartConfig> config = decode_runner_config(*frame);
  if (config && config->sandbox && *config->sandbox == sb && seen.unchanged() &&
      send_all(channel, std::string_view(&kCallTaken, 1))) {
    ::close(channel);
    ::close(outer);
    run_call(*config);
  }
  const std::string back = std::string(1, kCallReturned) + *frame;
  (void)send_all(channel, back);
  ::_exit(1);
}


// Reads up to `len` bytes into `out`, going on through interruptions, until they are there or
// the end: how many, or -1 with errno. Nothing else is touched (no allocation, no error object).
ssize_t read_raw(int fd, char* out, size_t len) {
  size_t at = 0;
  while (at < len) {
    const ssize_t n = ::read(fd, out + at, len - at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    at += size_t(n);
  }
  return ssize_t(at);
}

// Ends the runner at once with "internal tool runner failed: <what><cause>", using nothing of its
// memory but these texts: the first process made ahead may have been stopped in the middle of
// using it.
[[noreturn]] void leave_without_memory(const char* what, const char* cause) {
  for (const char* part : {"internal tool runner failed: ", what, cause ? cause : "?", "\n"}) {
    for (size_t at = 0, len = std::strlen(part); at < len;) {
      const ssize_t n = ::write(2, part + at, len - at);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) at += size_t(n);
    }
  }
  ::_exit(1);
}

// What the first process made ahead works from. It lies in the runner's memory, which the
// first process shares, and stays as it is until the first process has ended.
struct AheadLaunch {
  const RunnerSandbox* sandbox = nullptr;
  RunCallAhead run_call = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  int runner_end = -1;  // the runner's end of the channel, which the first process closes
  int channel = -1;     // the first process's end
  int outer = -1;       // the machine's root as the runner had it
};

// The first process made ahead. Should the runner go, so does this process (otherwise it ends by
// itself, once it has taken the call's frame or sent it back). A runner gone before that was set
// has closed its end of the channel, on which it never writes: the channel reads as ended.
int first_process_main(void* arg) {
  const AheadLaunch& l = *static_cast<const AheadLaunch*>(arg);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  ::close(l.runner_end);
  pollfd runner_gone{l.channel, POLLIN, 0};
  if (::poll(&runner_gone, 1, 0) != 0) ::_exit(1);
  if (!map_own_ids(l.uid, l.gid)) ::_exit(1);
  first_process_ahead(*l.sandbox, l.channel, l.outer, l.run_call);
}

#ifndef VELT_RUNNER_SANITIZED
// The first process's own stack, beneath which 64 KiB are left unmapped, so that running past its
// end faults rather than writing into whatever lies below.
class AheadStack {
 public:
  static constexpr size_t kSize = size_t(8) << 20;
  static constexpr size_t kGuard = size_t(64) << 10;
  AheadStack() {
    void* at = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<char*>(at);
    if (::mprotect(base_, kGuard, PROT_NONE) != 0) release();
  }
  AheadStack(const AheadStack&) = delete;
  AheadStack& operator=(const AheadStack&) = delete;
  ~AheadStack() { release(); }
  char* top() const { return base_ ? base_ + kGuard + kSize : nullptr; }

 private:
  void release() {
    if (base_) ::munmap(std::exchange(base_, nullptr), kGuard + kSize);
  }
  char* base_ = nullptr;
};
#endif

// Clones the first process straight into the namespaces (no process between the runner and the
// sandbox): the runner stays outside them, to make the call's sandbox itself should this one be
// thrown away. Its pid, or -1.
//
// It shares the runner's memory (CLONE_VM) rather than getting a copy of it: a fork would copy
// the runner's page tables and then every page either writes, and its teardown would undo all
// that, which on a busy machine cost a call more than the rest of the sandbox. The C library's
// record of the thread stays the runner's in the first process, which only signals to itself
// would use (an abort still ends it); nothing here sends any that way. The descriptors are its
// own copies, as in a fork.
pid_t clone_first_process(AheadLaunch& launch, int flags) {
#ifdef VELT_RUNNER_SANITIZED
  // A copy, as a fork without the C library's fork handlers (the runner has one thread): the
  // child goes on from here on a copy of this stack.
  const long first = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
  if (first == 0) first_process_main(&launch);
  return pid_t(first);
#else
  // Kept (never unmapped) should the first process take the call: it runs on it to the end.
  static AheadStack* stack = new AheadStack;
  if (stack->top() == nullptr) return -1;
  return ::clone(&first_process_main, stack->top(), CLONE_VM | flags, &launch);
#endif
}

}  // namespace

void prepare_runner_sandbox() { (void)filter(); }

Status enter_runner_sandbox(const RunnerSandbox& sb) {
  TRY(make_namespaces(sb));
  return confine(sb);
}

Result<std::optional<std::string>> run_in_sandbox_ahead(const RunnerSandbox& sb,
                                                        RunCallAhead run_call) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  platform::UniqueFd runner_end(pair[0]), channel(pair[1]);
  // The machine's root as the runner has it, opened before the first process's mount namespace
  // is a copy of it.
  platform::UniqueFd outer(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!outer) return std::nullopt;
  // Whether the memory may be dumped is a property of the memory, not of a process: the first
  // process making itself not dumpable makes the runner so too, whose /proc/self files are then
  // root's, and its own sandbox, made on the call's path, could not map its ids.
  const bool dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
  AheadLaunch launch{&sb, run_call, ::geteuid(), ::getegid(), runner_end.get(), channel.get(),
                     outer.get()};
  const pid_t first = clone_first_process(launch, namespace_flags(sb.network) | SIGCHLD);
  if (first < 0) return std::nullopt;
  // From here until the first process has ended (or taken the call) the runner leaves the
  // memory they share to it: it allocates and frees nothing, and keeps the cause of a failed call
  // at once (the C library's errno is shared too). The word, and a frame given back, are read
  // into this stack; the first process builds what it gives back before it sends the word, and
  // after sending ends at once.
  ::close(channel.release());
  ::close(outer.release());
  char word = kCallReturned;
  const ssize_t got = read_raw(runner_end.get(), &word, 1);
  const int read_error = got < 0 ? errno : 0;
  if (got == 1 && word == kCallTaken) stay_as_shell_of(first);
  // Not on the stack: a frame may be large. Only this process touches it.
  static char given_back[4 + kRunnerConfigMaxBytes];
  size_t given = 0;
  std::optional<RunnerFrameHead> head;
  if (got == 1 && read_raw(runner_end.get(), given_back, 4) == 4) {
    head = decode_runner_frame_head(std::string_view(given_back, 4));
    if (head && read_raw(runner_end.get(), given_back + 4, head->length) == ssize_t(head->length))
      given = 4 + head->length;
  }
  // The first process has ended before it read a frame, or ends as soon as it has sent it back;
  // one whose word could not be read is ended here, wherever it is.
  if (got < 0) ::kill(first, SIGKILL);
  const std::optional<int> ended = reap(first);
  if (dumpable) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  // Stopped where it may have been using the memory (a signal: the one above, or a crash): the
  // runner ends without it, naming the cause.
  if (got < 0) {
    leave_without_memory("cannot read the word of the sandbox made ahead: ",
                         ::strerrordesc_np(read_error));
  }
  if (!ended)
    leave_without_memory("cannot wait for the sandbox made ahead: ", ::strerrordesc_np(errno));
  if (!WIFEXITED(*ended)) {
    leave_without_memory("the sandbox made ahead ended by a signal: ",
                         ::sigdescr_np(WTERMSIG(*ended)));
  }
  // The memory is the runner's alone again.
  if (got == 1 && given == 0)
    return fail_text("the sandbox made ahead read the call's frame and lost it");
  if (got != 1) return std::nullopt;
  return std::string(given_back, given);
}

const SandboxSupport& sandbox_support() {
  static const SandboxSupport support = [] {
    SandboxSupport s;
    s.landlock_abi = landlock_abi();
    if (s.landlock_abi > 0) {
      s.enforced_by.push_back("landlock-abi-" + std::to_string(s.landlock_abi));
      if (s.landlock_abi < 6)
        s.missing.push_back("landlock scoping of abstract unix sockets and signals: ABI " +
                            std::to_string(s.landlock_abi) + " (6 is needed)");
    } else {
      s.missing.push_back("landlock: " + platform::os_error_text(errno));
    }
    // Asking for filter mode with no filter answers EFAULT where filters exist.
    if (::prctl(PR_SET_SECCOMP, 2 /* SECCOMP_MODE_FILTER */, nullptr) != 0 && errno == EFAULT) {
      s.seccomp = true;
      s.enforced_by.push_back("seccomp");
    } else {
      s.missing.push_back("seccomp filters: " + platform::os_error_text(errno));
    }
    // A child cloned into every namespace the sandbox makes, which ends at once.
    const long child = ::syscall(SYS_clone, namespace_flags(false) | SIGCHLD, nullptr, nullptr,
                                 nullptr, nullptr);
    if (child == 0) ::syscall(SYS_exit_group, 0);
    if (child < 0) {
      s.missing.push_back("namespaces (user, mount, pid, ipc, network): " +
                          platform::os_error_text(errno));
    } else {
      (void)reap(pid_t(child));
      s.namespaces = true;
      for (const char* ns : {"user-namespace", "mount-namespace", "pid-namespace",
                             "ipc-namespace", "network-namespace"})
        s.enforced_by.push_back(ns);
    }
    return s;
  }();
  return support;
}

std::optional<std::string> sandbox_unavailable_cause(const SandboxSupport& s, bool network) {
  if (s.landlock_abi < 1) return "Landlock is not available on this kernel";
  if (network && s.landlock_abi < 6)
    return "Landlock ABI " + std::to_string(s.landlock_abi) +
           " cannot close abstract unix sockets (ABI 6, Linux 6.12, is needed while the network "
           "is on)";
  if (!s.seccomp) return "seccomp filters are not available on this kernel";
  if (!s.namespaces) {
    for (const std::string& m : s.missing)
      if (m.starts_with("namespaces")) return "cannot make " + m;
  }
  return std::nullopt;
}

}  // namespace tools
