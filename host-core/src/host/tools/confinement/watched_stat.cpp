#include "tools/confinement/watched_stat.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"

namespace tools {

namespace {

// What a watched folder announces: anything about a name in it, and its own end or move.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                   IN_MOVE_SELF;

// What a kept file's own watch announces: its data or attributes changed (through any of its
// names: a write through another link, a link made to it), its end or move.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_DONT_FOLLOW;

// Watches kept at most; past them, all is dropped and watched anew.
constexpr size_t kMaxWatches = 16384;

PathStat stat_now(const std::string& path, bool follow) {
  PathStat out;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    out.error = errno;
    return out;
  }
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mode = st.st_mode;
  out.nlink = st.st_nlink;
  out.size = st.st_size;
  out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

// Absolute, without empty, "." or ".." parts and without a slash at the end: the only paths
// kept, each then having one name per file.
bool plain_absolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  for (size_t at = 1; at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view name = p.substr(at, end - at);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
      return false;
    at = end + 1;
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_in(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out != "/") out += '/';
  out += name;
  return out;
}

// File systems whose every change inotify announces: local ones, changed only through this
// kernel (a network file system changed by another machine, or a pseudo one, announces nothing).
bool announces_all(int64_t type) {
  switch (uint64_t(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
      return true;
    default:
      return false;
  }
}

// What is known of a folder above kept paths.
struct Folder {
  int wd = -1;      // its watch; -1 when it is no folder here (`error` says why) or not kept
  int error = 0;    // ENOENT: absent; ENOTDIR: a file (the paths beneath answer this)
  bool keep = true;  // false: beneath it nothing is kept (a link, a file system not announcing)
};

// The answers this thread was given that could not be kept.
thread_local uint64_t unkept_here = 0;

class Kept {
 public:
  void refresh() {
    // Without the table of mounts to watch (no /proc), nothing is kept.
    if (!mounts_) {
      mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (!mounts_) return;
      drop_all();
    }
    if (!inotify_) drop_all();  // none could be made before (the limit of instances): again
    if (!inotify_) return;
    // The table of mounts changed (a mount over a folder changes what its paths name): it
    // reads as a priority event until the file is opened again.
    struct pollfd p {mounts_.get(), POLLPRI, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0) {
      mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      drop_all();
      return;
    }
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) drop_all();
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        if (!event(*e)) {
          drop_all();
          return;
        }
      }
    }
  }

  PathStat lstat(const std::string& path, bool times) {
    bool kept = false;
    PathStat out = answer(path, times, kept);
    if (!kept) ++unkept_here;
    if (!times && out.error == 0 && S_ISDIR(out.mode)) {
      // What is there only: the same answer however often the folder's times have changed.
      out.nlink = 0;
      out.size = 0;
      out.mtime_ns = out.ctime_ns = 0;
    }
    return out;
  }

  // A look at a path that cannot be kept (a stat following a link at the end).
  PathStat unkept(const std::string& path, bool follow) {
    ++unkept_here;
    return stat_now(path, follow);
  }

  size_t size() const { return answers_.size(); }
  uint64_t drops() const { return drops_; }

 private:
  // lstat of `path`, `kept` saying whether it is kept (then it is announced when it changes);
  // with `times`, a folder's size and times as they are now too.
  PathStat answer(const std::string& path, bool times, bool& kept) {
    if (!inotify_ || !mounts_ || path == "/" || !plain_absolute(path)) return stat_now(path, false);
    if (auto it = answers_.find(path); it != answers_.end()) {
      Answer& a = it->second;
      if (times && a.times_stale) {
        // Still the same folder (a new one there would have been announced above it): only
        // what was made in it since changed its times.
        const PathStat now = stat_now(path, false);
        if (now.error != 0 || now.ino != a.stat.ino || now.dev != a.stat.dev) {
          drop(path);
          return now;
        }
        a.stat = now;
        a.times_stale = false;
      }
      a.times_given = a.times_given || times;
      kept = true;
      return a.stat;
    }
    if (answers_.size() >= kMaxKeptPaths || folders_.size() + files_.size() >= kMaxWatches)
      drop_all();
    const Folder* up = folder(folder_of(path));
    if (up == nullptr || !up->keep) return stat_now(path, false);
    PathStat out;
    if (up->wd < 0) {
      out.error = up->error;
    } else {
      out = stat_now(path, false);
      if (out.error == 0 && S_ISREG(out.mode)) {
        // A file is written through any of its names, the others' folders announcing it: kept
        // only with a watch of its own, looked at again once it is there.
        const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kFileEvents);
        if (wd < 0) return out;
        by_wd_[wd].push_back(path);
        files_.emplace(path, wd);
        out = stat_now(path, false);
        if (out.error != 0 || !S_ISREG(out.mode)) {
          drop(path);
          return out;
        }
      } else if (out.error == 0 && S_ISDIR(out.mode)) {
        // A folder's own times change with what is made in it: kept only while it is watched
        // too, looked at again once its watch is there.
        const bool watched = folders_.contains(path);
        const Folder* self = folder(path);
        if (self == nullptr || !self->keep || self->wd < 0) return out;
        if (!watched) out = stat_now(path, false);
      }
    }
    answers_.emplace(path, Answer{out, false, times});
    kept = true;
    return out;
  }

  // The folder `dir` (plain, absolute) as the paths beneath it see it, watched from the root
  // down; none when it cannot be known that way.
  const Folder* folder(const std::string& dir) {
    if (auto it = folders_.find(dir); it != folders_.end()) return &it->second;
    Folder f;
    if (dir != "/") {
      const Folder* up = folder(folder_of(dir));
      if (up == nullptr) return nullptr;
      if (!up->keep || up->wd < 0) {
        f = *up;
        return &folders_.emplace(dir, f).first->second;
      }
    }
    const int wd =
        ::inotify_add_watch(inotify_.get(), dir.c_str(), kFolderEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      const int e = errno;
      struct stat st {};
      if (e == ENOENT) {
        f.error = ENOENT;
      } else if (e == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        f.error = ENOTDIR;
      } else {
        f.keep = false;  // a link, no access, or no watch left
      }
      return &folders_.emplace(dir, f).first->second;
    }
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0 || !announces_all(fs.f_type)) {
      if (!by_wd_.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
      f.keep = false;
      return &folders_.emplace(dir, f).first->second;
    }
    f.wd = wd;
    by_wd_[wd].push_back(dir);
    return &folders_.emplace(dir, f).first->second;
  }

  // An event: what it touches is dropped; false when all must be.
  bool event(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) return false;
    auto it = by_wd_.find(e.wd);
    if (it == by_wd_.end()) return true;
    const std::vector<std::string> dirs = it->second;  // drop() changes it
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    if (name.empty() || (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
      for (const std::string& d : dirs) drop(d);
      if (e.mask & IN_IGNORED) by_wd_.erase(e.wd);
      return true;
    }
    for (const std::string& d : dirs) {
      // Its times changed: dropped only when they were given; otherwise (a folder only looked
      // through) they are read again when asked for.
      if (auto a = answers_.find(d); a != answers_.end()) {
        if (a->second.times_given) {
          answers_.erase(a);
          ++drops_;
        } else {
          a->second.times_stale = true;
        }
      }
      drop(name_in(d, name));
    }
    return true;
  }

  // What is kept of `path` and beneath it.
  void drop(const std::string& path) {
    if (answers_.erase(path) > 0) ++drops_;
    if (auto f = files_.find(path); f != files_.end()) {
      unwatch(f->second, path);
      files_.erase(f);
    }
    if (!folders_.contains(path)) return;  // nothing kept beneath a path not known as a folder
    ++drops_;
    const std::string beneath = path == "/" ? path : path + "/";
    for (auto a = answers_.begin(); a != answers_.end();)
      a = a->first.starts_with(beneath) ? answers_.erase(a) : std::next(a);
    for (auto f = files_.begin(); f != files_.end();) {
      if (!f->first.starts_with(beneath)) {
        ++f;
        continue;
      }
      unwatch(f->second, f->first);
      f = files_.erase(f);
    }
    for (auto f = folders_.begin(); f != folders_.end();) {
      if (f->first != path && !f->first.starts_with(beneath)) {
        ++f;
        continue;
      }
      if (f->second.wd >= 0) unwatch(f->second.wd, f->first);
      f = folders_.erase(f);
    }
  }

  void unwatch(int wd, const std::string& path) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    std::erase(it->second, path);
    if (!it->second.empty()) return;
    ::inotify_rm_watch(inotify_.get(), wd);
    by_wd_.erase(it);
  }

  void drop_all() {
    ++drops_;
    answers_.clear();
    folders_.clear();
    files_.clear();
    by_wd_.clear();
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));  // the old watches go with the old
  }

  uint64_t drops_ = 0;
  platform::UniqueFd inotify_;
  platform::UniqueFd mounts_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<std::string, int> files_;  // kept files' own watches
  std::unordered_map<int, std::vector<std::string>> by_wd_;  // a file or folder may have two paths
  struct Answer {
    PathStat stat;
    bool times_stale = false;  // a folder whose times changed since
    bool times_given = false;  // its size and times were asked for
  };
  std::unordered_map<std::string, Answer> answers_;
};

struct Shared {
  std::mutex mutex;
  Kept kept;
};

Shared& shared() {
  static auto* s = new Shared;  // never destroyed: a look may come while the process ends
  return *s;
}

}  // namespace

StatLook::StatLook() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.kept.refresh();
}

PathStat StatLook::lstat(const std::string& path, Detail detail) const {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.kept.lstat(path, detail == Detail::kAll);
}

PathStat StatLook::stat(const std::string& path, Detail detail) const {
  const PathStat l = lstat(path, detail);
  if (l.error != 0 || !S_ISLNK(l.mode)) return l;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.kept.unkept(path, true);
}

void StatLook::note_unkept() const { ++unkept_here; }

KeptMark StatLook::mark() const {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return KeptMark{s.kept.drops(), unkept_here};
}

size_t kept_path_stats() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.kept.size();
}

}  // namespace tools
