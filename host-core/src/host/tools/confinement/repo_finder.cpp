#include "tools/confinement/repo_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/fd.h"

namespace tools {

namespace {

constexpr uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool beneath_or_at(const std::string& root, const std::string& path) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          (root == "/" || path[root.size()] == '/'));
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

class Watched {
 public:
  explicit Watched(std::string root) : root_(std::move(root)) { rewalk(); }

  std::vector<std::string> look() {
    if (!inotify_) {
      rewalk();
    } else if (!read_events()) {
      rewalk();
    }
    return std::vector<std::string>(found_.begin(), found_.end());
  }

 private:
  void rewalk() {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    dirs_.clear();
    found_.clear();
    complete_ = true;
    walk(root_);
    // Watches short of the folders (the kernel's limit): the next look walks again.
    if (!complete_) inotify_.reset();
  }

  // Walks `top`, watching each folder before it is listed, so that what is made in it meanwhile
  // is either listed or announced.
  void walk(const std::string& top) {
    std::vector<std::string> stack = {top};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      if (inotify_) {
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatched);
        if (wd >= 0) {
          dirs_[wd] = dir;
        } else if (errno == ENOSPC || errno == ENOMEM) {
          complete_ = false;
        }
      }
      platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) continue;
      DIR* d = ::fdopendir(fd.get());
      if (d == nullptr) continue;
      (void)fd.release();
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (name == ".git") {
          if (type == DT_DIR || type == DT_REG) found_.insert(join(dir, name));
          continue;  // nothing beneath a git folder is a repository of the workspace's
        }
        if (type == DT_DIR) stack.push_back(join(dir, name));
      }
      ::closedir(d);
    }
  }

  // Reads the events that came since the last look: false when only a walk can say.
  bool read_events() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        if (!event(*e)) return false;
      }
      if (!complete_) return false;
    }
  }

  bool event(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) return false;
    auto it = dirs_.find(e.wd);
    if (it == dirs_.end()) return true;
    if (e.mask & IN_IGNORED) {
      dirs_.erase(it);
      return true;
    }
    const std::string dir = it->second;
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return dir != root_;
    if (e.len == 0) return true;
    const std::string_view name(e.name);
    const std::string path = join(dir, name);
    const bool arrived = (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    const bool left = (e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
    if (name == ".git") {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        found_.insert(path);
      else
        found_.erase(path);
      return true;
    }
    if (!(e.mask & IN_ISDIR)) return true;
    if (left) forget(path);
    if (arrived) walk(path);
    return true;
  }

  // A folder gone from `path`: what was found beneath it, and its watches, which would name
  // where it was.
  void forget(const std::string& path) {
    for (auto f = found_.lower_bound(path); f != found_.end() && f->starts_with(path);)
      f = beneath_or_at(path, *f) ? found_.erase(f) : std::next(f);
    for (auto d = dirs_.begin(); d != dirs_.end();) {
      if (beneath_or_at(path, d->second)) {
        ::inotify_rm_watch(inotify_.get(), d->first);
        d = dirs_.erase(d);
      } else {
        ++d;
      }
    }
  }

  std::string root_;
  platform::UniqueFd inotify_;
  std::unordered_map<int, std::string> dirs_;  // by watch descriptor
  std::set<std::string> found_;
  bool complete_ = true;
};

struct Cache {
  std::mutex mutex;
  std::list<std::pair<std::string, Watched>> workspaces;  // the latest looked at first
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: a look may come while the process ends
  return *c;
}

}  // namespace

std::vector<std::string> repositories_in(const std::string& workspace) {
  // A path holding a NUL byte names no folder: the system would see only the part before it,
  // and a walk of it would list that part again beneath every folder it found there.
  if (workspace.find('\0') != std::string::npos) return {};
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = std::find_if(c.workspaces.begin(), c.workspaces.end(),
                         [&](const auto& w) { return w.first == workspace; });
  if (it == c.workspaces.end()) {
    c.workspaces.emplace_front(std::piecewise_construct, std::forward_as_tuple(workspace),
                               std::forward_as_tuple(workspace));
    if (c.workspaces.size() > kMaxWorkspaces) c.workspaces.pop_back();
    return c.workspaces.front().second.look();
  }
  c.workspaces.splice(c.workspaces.begin(), c.workspaces, it);
  return it->second.look();
}

}  // namespace tools
