#include "tools/confinement/sandbox_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "common/egress/host_pattern.h"
#include "common/egress/sandbox_network.h"
#include "platform/fd.h"
#include "platform/home.h"
#include "text/whitespace.h"
#include "tools/confinement/git_exclude.h"
#include "tools/confinement/git_ignored.h"
#include "tools/confinement/git_protected.h"
#include "tools/confinement/protected_names.h"
#include "tools/confinement/repo_finder.h"
#include "tools/confinement/watched_stat.h"
#include "tools/runner/runner_forward.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

bool is_absolute_list(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  return std::all_of(v.begin(), v.end(), [](const nlohmann::json& p) {
    if (!p.is_string()) return false;
    const auto& s = p.get_ref<const std::string&>();
    return !s.empty() && s[0] == '/' && s.find('\0') == std::string::npos;
  });
}

// Lexical: `path` is `root` or lies beneath it.
bool within(const fs::path& root, const fs::path& path) {
  const std::string r = root.lexically_normal().string();
  const std::string p = path.lexically_normal().string();
  if (r == "/" || p == r) return true;
  std::string prefix = r;
  if (!prefix.ends_with('/')) prefix += '/';
  return p.starts_with(prefix);
}

// Resolves paths as std::filesystem::weakly_canonical does (links resolved as far as the path
// exists, a missing tail kept as written and made lexically normal), at a fraction of its cost:
// a call builds some thirty such paths, most of them missing ones beneath the same home folder.
// The path is walked from the root one part at a time, each prefix looked at once per Resolver
// (one lstat(2)): a part that is no link extends its resolved parent as it stands, a link is
// resolved by realpath(3), and the first missing part (or a dangling link) ends the walk, the
// rest kept as written. A path with "." or ".." parts, or one the walk cannot look at (an error
// other than a missing part), takes the whole-path way: realpath of its longest existing prefix.
// The lstats are a StatLook's (watched_stat.h): a prefix nothing changed in since an earlier call
// costs a lookup, not a walk.
class Resolver {
 public:
  const StatLook& look() const { return look_; }
  std::string real(const fs::path& path) { return real(path.string()); }
  std::string real(std::string s) {
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    if (s.empty() || s[0] != '/') return normal(s);
    if (auto walked = walk(s)) return *walked;
    return slow(s);
  }

 private:
  static std::string normal(const fs::path& path) {
    std::string s = path.lexically_normal().string();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  }
  struct Resolved {
    std::optional<std::string> path;
    int error = 0;  // why it does not resolve: ENOENT or ENOTDIR for a missing part
  };
  // Looked up by a view of the prefix, so that a prefix seen before costs no copy.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  using Cache = std::unordered_map<std::string, Resolved, ViewHash, std::equal_to<>>;

  // The walk from the root; none when the whole-path way must answer.
  std::optional<std::string> walk(const std::string& s) {
    if (s == "/") return s;
    for (size_t at = 1; at <= s.size();) {
      size_t end = s.find('/', at);
      if (end == std::string::npos) end = s.size();
      const std::string_view name(s.data() + at, end - at);
      if (name.empty() || name == "." || name == "..") return std::nullopt;
      at = end + 1;
    }
    static const std::string kRoot;
    const std::string* resolved = &kRoot;  // of the prefix walked so far ("" for the root)
    for (size_t at = 1; at <= s.size();) {
      size_t end = s.find('/', at);
      if (end == std::string::npos) end = s.size();
      const Resolved& part = prefix(std::string_view(s.data(), end), *resolved,
                                    std::string_view(s.data() + at, end - at));
      if (!part.path) {
        if (part.error != ENOENT && part.error != ENOTDIR) return std::nullopt;
        // Missing: the rest as written (no "." or ".." in it, so already normal).
        std::string out = *resolved;
        out += '/';
        out.append(s, at);
        return out;
      }
      resolved = *part.path == "/" ? &kRoot : &*part.path;  // a node's value stays in place
      at = end + 1;
    }
    return resolved->empty() ? "/" : *resolved;
  }

  // The prefix `written` of a path, whose parent resolved to `parent` ("" for the root) and whose
  // last part is `name`.
  const Resolved& prefix(std::string_view written, const std::string& parent,
                         std::string_view name) {
    if (auto it = prefixes_.find(written); it != prefixes_.end()) return it->second;
    std::string beneath;
    beneath.reserve(parent.size() + 1 + name.size());
    beneath += parent;
    beneath += '/';
    beneath += name;
    Resolved out;
    const PathStat st = look_.lstat(beneath, StatLook::Detail::kKind);
    if (st.error != 0) {
      out.error = st.error;
    } else if (S_ISLNK(st.mode)) {
      out = resolve(beneath);  // dangling (ENOENT) counts as missing
    } else {
      out.path = std::move(beneath);
    }
    return prefixes_.emplace(std::string(written), std::move(out)).first->second;
  }

  // The whole-path way: lstat the path and each shorter prefix until one exists, then realpath.
  std::string slow(const std::string& s) {
    std::string head = s;
    for (;;) {
      int error = look_.lstat(head, StatLook::Detail::kKind).error;
      if (error == 0) {
        const Resolved& resolved = resolve(head);
        if (resolved.path) {
          if (head.size() == s.size()) return *resolved.path;
          return normal(fs::path(*resolved.path) / s.substr(head.size() + 1));
        }
        error = resolved.error;  // a dangling link counts as missing
      }
      if (error != ENOENT && error != ENOTDIR) break;
      const size_t slash = head.rfind('/');
      if (slash == 0 || slash == std::string::npos) break;
      head.resize(slash);
    }
    return normal(s);
  }

  // realpath(3) of a path that exists, or why it does not resolve (ENOENT: a dangling link).
  const Resolved& resolve(const std::string& path) {
    if (auto it = resolved_.find(path); it != resolved_.end()) return it->second;
    Resolved out;
    look_.note_unkept();
    if (char* r = ::realpath(path.c_str(), nullptr)) {
      out.path = std::string(r);
      std::free(r);
    } else {
      out.error = errno;
    }
    return resolved_.emplace(path, std::move(out)).first->second;
  }

  StatLook look_;
  Cache prefixes_;  // by the prefix as written
  Cache resolved_;
};

std::optional<fs::path> home() {
  auto h = platform::home_dir();
  if (!h) return std::nullopt;
  return *h;
}

std::vector<std::string> strings(const nlohmann::json& v) {
  std::vector<std::string> out;
  for (const nlohmann::json& p : v) out.push_back(p.get<std::string>());
  return out;
}

// The socket path of a bus address "unix:path=/x,guid=…" (the first unix:path= entry).
std::optional<std::string> bus_socket(const char* address) {
  if (address == nullptr) return std::nullopt;
  std::string_view a(address);
  const size_t at = a.find("unix:path=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = a.substr(at + 10);
  rest = rest.substr(0, rest.find_first_of(",;"));
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  return std::string(rest);
}

// The desktop's sockets that a path can reach (abstract ones are closed by the namespaces and
// Landlock's scoping).
std::vector<std::string> desktop_sockets(const std::optional<fs::path>& home_dir) {
  std::vector<std::string> out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string runtime_dir = runtime != nullptr && runtime[0] == '/'
                                ? std::string(runtime)
                                : "/run/user/" + std::to_string(::getuid());
  out.push_back(runtime_dir);
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"})
    if (auto s = bus_socket(std::getenv(name))) out.push_back(*s);
  if (const char* ssh = std::getenv("SSH_AUTH_SOCK"); ssh != nullptr && ssh[0] == '/')
    out.push_back(ssh);
  if (const char* gpg = std::getenv("GPG_AGENT_INFO"); gpg != nullptr && gpg[0] == '/') {
    std::string_view g(gpg);
    out.emplace_back(g.substr(0, g.find(':')));
  }
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w != nullptr && w[0] != '\0')
    out.push_back(w[0] == '/' ? std::string(w) : runtime_dir + "/" + w);
  out.push_back("/tmp/.X11-unix");
  // screen's sessions, when its folder is not the machine's /run/screen (hidden with /run).
  if (const char* screen = std::getenv("SCREENDIR"); screen != nullptr && screen[0] == '/')
    out.push_back(screen);
  if (home_dir) out.push_back(home_dir->string() + "/.screen");
  return out;
}

// The machine's run folders, which hold the sockets of the daemons that run commands for the
// user (screen's, docker's, containerd's, podman's, libvirt's, the system bus): hidden whole.
constexpr std::string_view kRunFolders[] = {"/run", "/var/run"};

// What name resolution reads beneath them, put back read-only: the folder of the file
// /etc/resolv.conf links to, systemd-resolved's socket folder and nscd's.
std::vector<std::string> resolver_folders(Resolver& resolver) {
  std::vector<std::string> out;
  std::vector<std::string> candidates = {"/run/systemd/resolve", "/run/nscd"};
  const std::string conf = resolver.real(std::string("/etc/resolv.conf"));
  if (const size_t slash = conf.rfind('/'); slash != std::string::npos && slash > 0)
    candidates.push_back(conf.substr(0, slash));
  for (const std::string& c : candidates) {
    const std::string real = resolver.real(c);
    const PathStat st = resolver.look().stat(real, StatLook::Detail::kKind);
    if (st.error != 0 || !S_ISDIR(st.mode)) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

void add_unique(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// An entry the sandbox keeps in a repository's info/exclude (git_exclude.h) for the placeholder
// `path` (resolved) of an absent included file in a working tree, `rel` beneath that tree.
struct ExcludeEntry {
  // Whose info/exclude; empty when no entry is to be added (the working tree ignores the file
  // already, or has no git folder to find).
  std::string git_folder;
  std::string rel;
  std::string path;  // empty: only the entry goes (the file is the user's, or still included)
};

// What the protection of the workspace's repositories asks of a call that will run: the paths
// and what to make empty (git_protected.h), the placeholders of absent includes inside a working
// tree (made with the folders above them), each with its entry to add where the tree would show
// it, and the entries no longer needed (the file is no longer included, or a real one is in its
// place), each with the placeholder to remove.
struct Protected {
  GitProtected git;
  std::vector<ExcludeEntry> shown;  // in a working tree
  std::vector<ExcludeEntry> stale;
  // The kind of each path the table of names gave (protected_names.h), by its resolved path.
  std::vector<std::pair<std::string, std::string>> kinds;
};

// Adds to `trees` the working trees that read the info/exclude of the git folder `folder` besides
// those the workspace holds: the one it belongs to (a folder named ".git": its parent) and its
// linked worktrees (each worktrees/<name>/gitdir names the worktree's `.git` file). Read through
// the look, the worktrees folder listed after a look at it.
void add_exclude_readers(const StatLook& look, const fs::path& folder,
                         std::vector<std::string>& trees) {
  if (folder.filename() == ".git") add_unique(trees, folder.parent_path().string());
  const fs::path worktrees = folder / "worktrees";
  if (look.lstat(worktrees.string()).error != 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(worktrees, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> text = looked_text(look, it->path() / "gitdir");
    if (!text) continue;
    const std::string line(text::trim(std::string_view(*text).substr(0, text->find('\n'))));
    if (line.empty()) continue;
    const fs::path dot_git = fs::path(line).is_absolute() ? fs::path(line) : it->path() / line;
    add_unique(trees, dot_git.lexically_normal().parent_path().string());
  }
}

// The sandbox's entries in the info/exclude files of `work_trees` that nothing needs any more:
// an entry is needed while, in a working tree that reads that file, its path is still included
// (among `named`, lexically) and absent or still the empty placeholder. Of one not needed, the
// placeholders that are no longer included go too (an included one is the user's file now).
// Read through the look, as everything whose answers are kept.
std::vector<ExcludeEntry> stale_exclude_entries(Resolver& resolver,
                                                const std::vector<std::string>& work_trees,
                                                const std::vector<std::string>& named) {
  std::vector<std::pair<std::string, std::vector<std::string>>> by_folder;
  for (const std::string& w : work_trees) {
    auto folder = exclude_git_folder(resolver.look(), w);
    if (!folder) continue;
    const std::string f = folder->string();
    auto it = std::find_if(by_folder.begin(), by_folder.end(),
                           [&f](const auto& entry) { return entry.first == f; });
    if (it == by_folder.end()) it = by_folder.insert(by_folder.end(), {f, {}});
    add_unique(it->second, w);
  }
  auto is_named = [&named](const std::string& p) {
    return std::find(named.begin(), named.end(), p) != named.end();
  };
  for (auto& [folder, trees] : by_folder) add_exclude_readers(resolver.look(), folder, trees);
  std::vector<ExcludeEntry> out;
  for (const auto& [folder, trees] : by_folder) {
    const std::optional<std::string> text =
        looked_text(resolver.look(), fs::path(folder) / "info" / "exclude");
    if (!text) continue;
    for (const std::string& rel : sandbox_exclude_entries(*text)) {
      // Each working tree's file of that name; one outside its tree is no placeholder of ours.
      std::vector<std::string> files;
      for (const std::string& w : trees) {
        const std::string p = (fs::path(w) / rel).lexically_normal().string();
        if (p != w && beneath(w, p) && platform::check_path(p)) files.push_back(p);
      }
      const bool needed = std::any_of(files.begin(), files.end(), [&](const std::string& p) {
        if (!is_named(p)) return false;
        const PathStat st = resolver.look().lstat(p);
        return st.error == ENOENT || (st.error == 0 && S_ISREG(st.mode) && st.size == 0);
      });
      if (needed) continue;
      out.push_back({folder, rel, {}});
      for (const std::string& p : files)
        if (!is_named(p)) out.push_back({folder, rel, resolver.real(p)});
    }
  }
  return out;
}

// The folder a home-folder name lies in: the home folder, or $XDG_CONFIG_HOME (when absolute)
// for a name under ".config/".
std::string home_place(const fs::path& home_dir, std::string_view rel) {
  static constexpr std::string_view kConfig = ".config/";
  if (rel.starts_with(kConfig)) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / rel.substr(kConfig.size())).string();
  }
  return (home_dir / rel).string();
}

// The folders of the host's PATH that lie strictly beneath the home folder, lexically normal.
std::vector<std::string> path_folders_in(const fs::path& home_dir) {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return out;
  const std::string home = home_dir.lexically_normal().string();
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (entry.empty() || entry[0] != '/') continue;
    std::string folder = fs::path(entry).lexically_normal().string();
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    if (folder != home && beneath(home, folder)) add_unique(out, std::move(folder));
  }
  return out;
}

// Adds the table's names (protected_names.h) that a confined command must not write: those of
// the workspace and, where they exist, of the working trees `work_trees`; those of the home
// folder, and the folders of PATH in it. An absent folder of the workspace or the home folder is
// listed to be made empty; an absent file stays listed (the call's making it is reported).
void add_named(Resolver& resolver, const std::string& workspace,
               const std::vector<std::string>& work_trees, const std::optional<fs::path>& home_dir,
               Protected& result) {
  auto add = [&](const std::string& path, std::string_view kind, bool folder, bool absent_too) {
    const int error = resolver.look().lstat(path, StatLook::Detail::kKind).error;
    const bool absent = error == ENOENT || error == ENOTDIR;
    if (absent && !absent_too) return;
    std::string real = resolver.real(path);
    if (absent && folder) add_unique(result.git.empty_folders, real);
    add_unique(result.git.paths, real);
    result.kinds.emplace_back(std::move(real), kind);
  };
  std::vector<std::string> roots = {workspace};
  for (const std::string& w : work_trees) add_unique(roots, w);
  std::string at;  // joined as text: a look at each name of every working tree, on every change
  for (const ProtectedName& n : kProtectedNames) {
    if (n.place == Place::kRoot) {
      for (const std::string& root : roots) {
        at.assign(root == "/" ? std::string() : root).append("/").append(relative_name(n));
        add(at, n.kind, names_folder(n), root == workspace);
      }
    } else if (n.place == Place::kHome && home_dir && !hidden_name(n)) {
      add(home_place(*home_dir, relative_name(n)), n.kind, names_folder(n), true);
    } else if (n.place == Place::kPathFolder && home_dir) {
      for (const std::string& folder : path_folders_in(*home_dir)) add(folder, n.kind, true, true);
    }
  }
}

// protected_paths, worked out with `resolver` for the workspace (already resolved) and the
// repositories it holds. The lists of what git's protection may make empty and show without
// core.worktree come with them (git_protected.h), resolved as the paths are.
Protected find_protected(Resolver& resolver, const std::string& workspace,
                         const std::vector<std::string>& repositories, const fs::path& agents,
                         const std::optional<fs::path>& home_dir,
                         const std::optional<fs::path>& data_root) {
  Protected result;
  GitProtected& out = result.git;
  add_unique(out.paths, resolver.real(agents));
  add_unique(out.paths, workspace + "/.agents");
  if (data_root) add_unique(out.paths, resolver.real(*data_root));
  GitProtected git;
  // The working trees of the repositories, in which an empty file would show.
  std::vector<std::string> work_trees;
  // The repository the workspace lies in, when it is not one itself: git run in the workspace
  // uses it.
  for (fs::path up = fs::path(workspace).parent_path(); !up.empty(); up = up.parent_path()) {
    if (resolver.look().lstat((up / ".git").string(), StatLook::Detail::kKind).error == 0) {
      add_git_protected(up / ".git", git);
      work_trees.push_back(up.string());
      break;
    }
    if (up == up.root_path()) break;
  }
  for (const std::string& dot_git : repositories) {
    add_git_protected(dot_git, git);
    work_trees.push_back(fs::path(dot_git).parent_path().string());
  }
  // An absent included file is made empty: outside every working tree as it is; inside the
  // innermost one that holds it with the folders above it, and, unless that tree ignores it
  // already (its entry made by an earlier call counts), with an entry in its info/exclude that
  // keeps it out of the user's git.
  for (const std::string& g : git.outer_includes) {
    const std::string* inner = nullptr;
    for (const std::string& w : work_trees)
      if (w != g && beneath(w, g) && (inner == nullptr || w.size() > inner->size())) inner = &w;
    if (inner == nullptr) {
      add_unique(git.empty_files, g);
      continue;
    }
    std::optional<fs::path> folder;
    if (!git_ignores(resolver.look(), *inner, g)) folder = exclude_git_folder(resolver.look(), *inner);
    result.shown.push_back({folder ? folder->string() : std::string(),
                            g.substr(inner->size() + (*inner == "/" ? 0 : 1)), resolver.real(g)});
  }
  result.stale = stale_exclude_entries(resolver, work_trees, git.paths);
  add_named(resolver, workspace, work_trees, home_dir, result);
  for (const std::string& g : git.paths) add_unique(out.paths, resolver.real(g));
  for (const std::string& g : git.empty_folders) add_unique(out.empty_folders, resolver.real(g));
  for (const std::string& g : git.empty_files) add_unique(out.empty_files, resolver.real(g));
  for (const std::string& g : git.self_commondirs)
    add_unique(out.self_commondirs, resolver.real(g));
  for (const std::string& g : git.worktree_configs)
    add_unique(out.worktree_configs, resolver.real(g));
  return result;
}

// What find_protected gave for the last workspaces asked, with the mark of the looks it was
// worked out from (watched_stat.h): given again while the mark still holds and the workspace
// still holds the same repositories, so that a call on a workspace where nothing changed looks
// up nothing. This holds only while everything find_protected reads comes through a StatLook
// (git_protected.cpp reads a file or lists a folder only after such a look at it): anything it
// read another way could change unseen.
struct KeptProtected {
  std::string workspace;
  std::string agents;  // and the home folder ("~/" in an include), XDG_CONFIG_HOME and PATH
  std::optional<std::string> data_root;
  std::vector<std::string> repositories;
  KeptMark mark;
  Protected found;
};

struct KeptProtectedList {
  std::mutex mutex;
  std::list<KeptProtected> kept;  // the latest asked first; at most kMaxWorkspaces
};

KeptProtectedList& kept_protected() {
  static auto* k = new KeptProtectedList;  // never destroyed: a call may come while the process ends
  return *k;
}

// protected_paths for the workspace (already resolved).
Protected protected_paths(const std::string& workspace, const std::optional<fs::path>& home_dir,
                             const std::optional<fs::path>& data_root) {
  Resolver resolver;
  const KeptMark before = resolver.look().mark();
  const fs::path agents = global_agents_dir(home_dir);
  // What the table's names of the home folder are worked out from is part of the key too.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* path = std::getenv("PATH");
  const std::string agents_and_home =
      agents.string() + '\n' + (home_dir ? home_dir->string() : std::string()) + '\n' +
      (xdg != nullptr ? xdg : "") + '\n' + (path != nullptr ? path : "");
  const std::optional<std::string> root =
      data_root ? std::optional<std::string>(data_root->string()) : std::nullopt;
  std::vector<std::string> repositories = repositories_in(workspace);
  KeptProtectedList& list = kept_protected();
  {
    std::lock_guard lock(list.mutex);
    for (auto it = list.kept.begin(); it != list.kept.end(); ++it) {
      if (it->workspace != workspace || it->agents != agents_and_home || it->data_root != root)
        continue;
      if (it->mark.drops == before.drops && it->repositories == repositories) {
        list.kept.splice(list.kept.begin(), list.kept, it);
        return it->found;
      }
      list.kept.erase(it);
      break;
    }
  }
  Protected found = find_protected(resolver, workspace, repositories, agents, home_dir, data_root);
  if (resolver.look().mark() != before) return found;  // a look changed or not kept meanwhile
  std::lock_guard lock(list.mutex);
  list.kept.push_front(
      {workspace, agents_and_home, root, std::move(repositories), before, found});
  if (list.kept.size() > kMaxWorkspaces) list.kept.pop_back();
  return found;
}

// Makes each of `paths` that is still absent and lies beneath a writable folder: an empty
// folder (with the folders above it), or a file (`folder` false) where its folder exists, empty
// or holding `text`, of `mode` as the user's umask leaves it. Its reader reads it as it reads
// none; made, a mount can cover it. A failure leaves the path absent, as it was (a file whose
// text could not be written whole is removed again).
void make_empty(const StatLook& look, const std::vector<std::string>& paths,
                const std::vector<std::string>& writable, bool folder, mode_t mode,
                std::string_view text = {}) {
  for (const std::string& p : paths) {
    // A name read from a configuration file holding a NUL byte would reach the system cut short,
    // naming another file: nothing is made for it.
    if (!platform::check_path(p)) continue;
    if (!std::any_of(writable.begin(), writable.end(),
                     [&](const std::string& w) { return w != p && beneath(w, p); }))
      continue;
    if (look.lstat(p, StatLook::Detail::kKind).error != ENOENT) continue;
    if (folder) {
      // The core.hooksPath folder may lie below folders not made yet (husky's .husky/_).
      std::error_code ec;
      fs::create_directories(fs::path(p).parent_path(), ec);
      (void)::mkdir(p.c_str(), mode);
      continue;
    }
    if (text.empty()) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd >= 0) ::close(fd);
      continue;
    }
    // With a text, the file appears whole or not at all (a crash must not leave it empty, which
    // its reader may refuse): written beside it and synced, then linked into place, never over
    // one that appeared meanwhile.
    // A name of this call's own: calls of several sessions may make the same one at once.
    static std::atomic<uint64_t> made{0};
    const std::string part =
        p + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) continue;
    const bool whole =
        ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (whole && ::link(part.c_str(), p.c_str()) == 0) {
      const int dir = ::open(fs::path(p).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
      }
    }
    ::unlink(part.c_str());
  }
}

// Writes the info/exclude entries `protection` asks for and removes those no longer needed, with
// their placeholders (only beneath a writable folder, where the command could remove one as
// well; an entry whose placeholder stays keeps hiding it). Gives the placeholders to make: each
// absent include that a working tree would show and that lies beneath a writable folder, made
// whether its entry could be written or not (kept from being written matters more than a line in
// the user's `git status`). Placeholders are removed before their entries, and entries written
// before their placeholders are made: a crash between leaves an entry that hides nothing, which
// a later call removes, never an empty file in the user's `git status`.
std::vector<std::string> keep_out_of_git(const Protected& protection,
                                         const std::vector<std::string>& writable) {
  auto can_write = [&writable](const std::string& p) {
    return std::any_of(writable.begin(), writable.end(),
                       [&](const std::string& w) { return w != p && beneath(w, p); });
  };
  // Entries by git folder: what to add, what to remove.
  struct Edit {
    std::string folder;
    std::vector<std::string> add, remove;
  };
  std::vector<Edit> edits;
  auto edit_of = [&edits](const std::string& folder) -> Edit& {
    for (Edit& e : edits)
      if (e.folder == folder) return e;
    return edits.emplace_back(Edit{folder, {}, {}});
  };
  std::vector<std::pair<std::string, std::string>> still_hiding;  // (folder, rel)
  for (const ExcludeEntry& e : protection.stale) {
    if (e.path.empty()) continue;
    if (can_write(e.path)) (void)remove_placeholder(e.path);
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      still_hiding.emplace_back(e.git_folder, e.rel);
  }
  for (const ExcludeEntry& e : protection.stale) {
    const std::pair<std::string, std::string> key{e.git_folder, e.rel};
    if (std::find(still_hiding.begin(), still_hiding.end(), key) == still_hiding.end())
      add_unique(edit_of(e.git_folder).remove, e.rel);
  }
  std::vector<std::string> placeholders;
  for (const ExcludeEntry& e : protection.shown) {
    if (!can_write(e.path) || !platform::check_path(e.path)) continue;
    placeholders.push_back(e.path);
    if (!e.git_folder.empty()) add_unique(edit_of(e.git_folder).add, e.rel);
  }
  for (const Edit& e : edits) {
    if (auto done = edit_exclude(e.folder, e.add, e.remove); !done)
      spdlog::warn("sandbox: the entries of {}/info/exclude for its placeholders were not written: {}",
                   e.folder, done.error().message);
  }
  // An include may name a file in a folder not made yet: the folders are made too (an empty
  // folder shows nowhere in git), so that a mount can cover the file.
  for (const std::string& p : placeholders) {
    std::error_code ec;
    fs::create_directories(fs::path(p).parent_path(), ec);
  }
  return placeholders;
}

}  // namespace

bool beneath(const std::string& root, const std::string& path) {
  if (root == "/" || path == root) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

fs::path global_agents_dir(const std::optional<fs::path>& home_dir) {
  if (const char* env = std::getenv("QUOR_AGENT_AGENTS_DIR"); env != nullptr && env[0] == '/')
    return fs::path(env);
  return home_dir ? *home_dir / ".agents" : fs::path("/nonexistent/.agents");
}

std::vector<std::string> protected_paths(const fs::path& workspace,
                                         const std::optional<fs::path>& data_root) {
  return protected_paths(Resolver().real(workspace), home(), data_root).git.paths;
}

std::vector<std::pair<std::string, std::string>> protected_kinds(const fs::path& workspace) {
  // As build_runner_sandbox asks for them, so that the answer kept for it is given.
  return protected_paths(Resolver().real(workspace), home(), std::nullopt).kinds;
}

std::optional<std::string> sandbox_setting_error(const nlohmann::json& value,
                                                 const std::optional<fs::path>& data_root,
                                                 const std::optional<fs::path>& home_dir) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return "shellSandbox must be an object";
  if (auto it = value.find("mode"); it != value.end()) {
    if (!it->is_string() || (*it != "workspace-write" && *it != "read-only" && *it != "off"))
      return "shellSandbox.mode must be workspace-write, read-only or off";
  }
  if (auto it = value.find("network"); it != value.end() && !it->is_boolean() && *it != "ask")
    return "shellSandbox.network must be true, false or \"ask\"";
  for (const char* key : {"allowedHosts", "deniedHosts"}) {
    if (auto it = value.find(key); it != value.end())
      if (auto error = egress::host_list_error(std::string("shellSandbox.") + key, *it))
        return error;
  }
  if (auto it = value.find("writableRoots"); it != value.end() && !is_absolute_list(*it))
    return "shellSandbox.writableRoots must be a list of absolute paths";
  if (auto it = value.find("deniedPaths"); it != value.end() && !is_absolute_list(*it))
    return "shellSandbox.deniedPaths must be a list of absolute paths";
  std::vector<fs::path> denied;
  if (auto it = value.find("deniedPaths"); it != value.end())
    for (const std::string& d : strings(*it)) denied.emplace_back(d);
  if (data_root) denied.push_back(*data_root);
  if (home_dir)
    for (std::string_view store : credential_stores()) denied.push_back(*home_dir / store);
  if (auto it = value.find("writableRoots"); it != value.end()) {
    Resolver resolver;
    auto real = [&resolver](const fs::path& p) { return resolver.real(p); };
    for (const std::string& root : strings(*it)) {
      for (const fs::path& d : denied) {
        if (within(d, root) || within(real(d), real(root)))
          return "shellSandbox.writableRoots must not lie inside a denied path: " + root +
                 " is inside " + d.string();
      }
    }
  }
  return std::nullopt;
}

Result<SandboxSetting> read_sandbox_setting(const std::optional<nlohmann::json>& settings,
                                            const fs::path& data_root) {
  SandboxSetting s;
  if (!settings || !settings->is_object()) return s;
  auto it = settings->find("shellSandbox");
  if (it == settings->end() || it->is_null()) return s;
  if (auto error = sandbox_setting_error(*it, data_root, home()))
    return fail("SANDBOX_UNAVAILABLE", "the stored shellSandbox setting is invalid: " + *error +
                                           " (set shellSandbox again)");
  if (auto m = it->find("mode"); m != it->end()) s.mode = m->get<std::string>();
  if (auto n = it->find("network"); n != it->end()) {
    s.network_ask = !n->is_boolean();
    s.network = n->is_boolean() && n->get<bool>();
  }
  if (auto h = it->find("allowedHosts"); h != it->end() && h->is_array()) s.allowed_hosts = strings(*h);
  if (auto h = it->find("deniedHosts"); h != it->end() && h->is_array()) s.denied_hosts = strings(*h);
  if (auto w = it->find("writableRoots"); w != it->end()) s.writable_roots = strings(*w);
  if (auto d = it->find("deniedPaths"); d != it->end()) s.denied_paths = strings(*d);
  return s;
}

std::string sandbox_level(const SandboxSetting& setting, std::string_view session_mode,
                          bool leaves) {
  if (setting.mode == "off") return "off";
  if (leaves) return "none";
  if (session_mode == "plan" || session_mode == "goal") return "read-only";
  return setting.mode;
}

bool leaves_sandbox(const nlohmann::json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("sandbox");
  return it != args.end() && it->is_string() && *it == "none";
}

std::optional<std::string> sandbox_arg_error(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("sandbox");
  if (it == args.end() || it->is_null() || (it->is_string() && *it == "none"))
    return std::nullopt;
  return "sandbox must be \"none\" when given";
}

Result<RunnerSandbox> build_runner_sandbox(const std::string& level, const SandboxSetting& setting,
                                           const SandboxPlace& place) {
  const std::optional<fs::path> home_dir = home();
  Resolver resolver;
  auto real = [&resolver](const auto& p) { return resolver.real(p); };
  RunnerSandbox sb;
  sb.level = level;
  sb.network = setting.network;
  const std::string workspace = real(place.workspace);
  const std::optional<std::string> scratch =
      place.scratch_dir ? std::optional<std::string>(real(*place.scratch_dir)) : std::nullopt;

  if (place.data_root) add_unique(sb.hidden, real(*place.data_root));
  if (home_dir) {
    // Joined as text: the same path as home / store, without splitting it into parts each time.
    std::string home = home_dir->string();
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    if (home == "/") home.clear();
    for (std::string_view store : credential_stores()) {
      std::string path = home;
      path += '/';
      path += store;
      add_unique(sb.hidden, real(std::move(path)));
    }
  }
  for (const std::string& d : setting.denied_paths) add_unique(sb.hidden, real(d));
  for (const std::string& s : desktop_sockets(home_dir)) add_unique(sb.hidden, real(s));

  if (level == "workspace-write") {
    add_unique(sb.writable, workspace);
    for (const std::string& w : setting.writable_roots) {
      const std::string root = real(w);
      for (const std::string& h : sb.hidden)
        if (beneath(h, root))
          return fail("SANDBOX_UNAVAILABLE",
                      "the writable root " + root + " lies inside the denied path " + h);
      add_unique(sb.writable, root);
    }
    // A credential store the command could make itself, absent: made empty, to be hidden.
    if (place.make_empty_paths && home_dir) {
      std::vector<std::string> folders, files;
      for (const ProtectedName& n : kProtectedNames) {
        if (n.kind != "credential-store") continue;
        (names_folder(n) ? folders : files).push_back(real(*home_dir / relative_name(n)));
      }
      make_empty(resolver.look(), folders, sb.writable, true, 0700);
      make_empty(resolver.look(), files, sb.writable, false, 0600);
    }
  }
  if (scratch) {
    add_unique(sb.writable, *scratch);
    sb.tmp = *scratch + "/.tmp";
  }
  // A denied path the command could make itself, absent: made empty, to be hidden, as a
  // credential store is. Nothing tells a file from a folder but the entry as written: one that
  // ends in "/" is made a folder (mode 0700), any other a file (mode 0600), with the folders
  // above it.
  if (place.make_empty_paths) {
    std::vector<std::string> folders, files;
    for (const std::string& d : setting.denied_paths)
      (d.ends_with('/') ? folders : files).push_back(real(d));
    make_empty(resolver.look(), folders, sb.writable, true, 0700);
    for (const std::string& f : files) {
      const bool can_write =
          std::any_of(sb.writable.begin(), sb.writable.end(),
                      [&](const std::string& w) { return w != f && beneath(w, f); });
      struct stat st {};
      if (!can_write || ::lstat(f.c_str(), &st) == 0 || errno != ENOENT) continue;
      std::error_code ec;
      fs::create_directories(fs::path(f).parent_path(), ec);
    }
    make_empty(resolver.look(), files, sb.writable, false, 0600);
  }
  // A denied path may not hold the workspace (nothing could run there), except the data root,
  // which holds the scratch folder that a session without a project works in.
  for (const std::string& h : sb.hidden) {
    const bool data_root = place.data_root && h == real(*place.data_root);
    if (beneath(h, workspace) && !(data_root && scratch && beneath(*scratch, workspace)))
      return fail("SANDBOX_UNAVAILABLE",
                  "the workspace " + workspace + " lies inside the denied path " + h);
  }
  // The run folders hide no secret of the user's, only sockets: a workspace or writable root
  // there (removable media beneath /run/media) is put back as one beneath /tmp is.
  std::vector<std::string> run_folders;
  for (std::string_view r : kRunFolders) add_unique(run_folders, real(std::string(r)));
  for (const std::string& r : run_folders) add_unique(sb.hidden, r);
  // What may be written beneath a hidden folder (the scratch folder beneath the data root) or
  // beneath /tmp, which becomes the private one, is put back, and so is the workspace, and what
  // name resolution needs beneath the run folders.
  std::vector<std::string> shown = sb.writable;
  add_unique(shown, workspace);  // read-only too, it stays visible
  for (const std::string& r : resolver_folders(resolver))
    for (const std::string& run : run_folders)
      if (beneath(run, r)) add_unique(sb.uncovered, r);
  for (const std::string& w : shown) {
    if (w != "/tmp" && beneath("/tmp", w)) add_unique(sb.uncovered, w);
    for (const std::string& h : sb.hidden)
      if (w != h && beneath(h, w)) add_unique(sb.uncovered, w);
  }
  // Outer ones first: one put back inside another must land on the restored tree.
  std::stable_sort(sb.uncovered.begin(), sb.uncovered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });

  // What may not be written, where it could be: beneath a writable folder (elsewhere Landlock
  // refuses every write already), never a writable folder itself.
  std::vector<std::string> writable = sb.writable;
  add_unique(writable, "/tmp");
  Protected protection = protected_paths(workspace, home_dir, std::nullopt);
  GitProtected& found = protection.git;
  if (place.make_empty_paths) {
    make_empty(resolver.look(), found.empty_folders, sb.writable, true, 0777);
    make_empty(resolver.look(), found.empty_files, sb.writable, false, 0666);
    make_empty(resolver.look(), keep_out_of_git(protection, sb.writable), sb.writable, false,
               0666);
    // git stops at an empty commondir; one naming the git folder itself reads as none.
    make_empty(resolver.look(), found.self_commondirs, sb.writable, false, 0666, ".\n");
  }
  for (std::string& p : found.paths) {
    if (std::find(writable.begin(), writable.end(), p) != writable.end()) continue;
    if (std::any_of(writable.begin(), writable.end(),
                    [&](const std::string& w) { return beneath(w, p); }))
      add_unique(sb.read_only, std::move(p));
  }
  for (std::string& c : found.worktree_configs)
    if (std::find(sb.read_only.begin(), sb.read_only.end(), c) != sb.read_only.end())
      add_unique(sb.without_worktree, std::move(c));
  return sb;
}

namespace {

// A quoted string of `text` at or after `from`: its opening and its inner text.
struct Quoted {
  size_t at = std::string_view::npos;
  size_t end = std::string_view::npos;  // past its closing quote
  std::string_view inner;
};
Quoted quoted_at(std::string_view text, size_t from) {
  static constexpr std::string_view kOpen[] = {"'", "\xe2\x80\x98", "\"", "`"};
  static constexpr std::string_view kClose[] = {"'", "\xe2\x80\x99", "\"", "'"};
  Quoted best;
  for (size_t i = 0; i < std::size(kOpen); ++i) {
    const size_t at = text.find(kOpen[i], from);
    if (at == std::string_view::npos || at >= best.at) continue;
    const size_t start = at + kOpen[i].size();
    const size_t end = text.find(kClose[i], start);
    if (end == std::string_view::npos) continue;
    best = {at, end + kClose[i].size(), text.substr(start, end - start)};
  }
  return best;
}

std::vector<std::string_view> quoted_in(std::string_view text) {
  std::vector<std::string_view> out;
  for (Quoted q = quoted_at(text, 0); q.at != std::string_view::npos;
       q = quoted_at(text, q.end)) {
    if (!q.inner.empty()) out.push_back(q.inner);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The paths a line of output names, the one its error is about first: a program says
// "<program>: <what>: <path>: <error>" (bash: "<shell>: line 1: <path>: <error>"), or
// "<program>: cannot <do> '<path>': <error>", or, as Python does, "<error>: '<path>'". So the
// first candidate is the part just before the error's words (the last quoted string in it, else
// the part itself when it is one word, else its last word when that holds a '/'), then quoted strings after them, then any other quoted
// string and the words that start with '/' — but never the line's first part, which names the
// program ("/bin/bash:").
std::vector<std::string> paths_in(std::string_view line, size_t error_at) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view p) {
    p = trim(p);
    if (p.empty() || p.find('\0') != std::string_view::npos) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
  };
  std::string_view before = trim(line.substr(0, error_at));
  while (!before.empty() && (before.back() == ':' || before.back() == ' ')) before.remove_suffix(1);
  const size_t colon = before.rfind(": ");
  // The part just before the error; none when that is the program's name, the line's first part.
  std::string_view part = colon == std::string_view::npos ? std::string_view() : before.substr(colon + 2);
  if (!part.empty()) {
    std::vector<std::string_view> quoted = quoted_in(part);
    if (!quoted.empty()) {
      // "link 'new' => 'target'": the one being made; otherwise the last one named.
      add(part.find("=>") != std::string_view::npos ? quoted.front() : quoted.back());
    } else if (const size_t space = part.rfind(' '); space == std::string_view::npos) {
      add(part);
    } else if (part.substr(space + 1).find('/') != std::string_view::npos) {
      add(part.substr(space + 1));  // "could not lock config file .git/config"
    }
  }
  for (std::string_view q : quoted_in(line.substr(error_at))) add(q);
  for (std::string_view q : quoted_in(line))
    if (q.starts_with('/')) add(q);
  // Words starting with '/', up to a colon, past the line's first part.
  const size_t first_part = line.find(": ");
  size_t at = first_part == std::string_view::npos ? 0 : first_part + 2;
  for (at = line.find('/', at); at != std::string_view::npos; at = line.find('/', at + 1)) {
    if (at > 0 && line[at - 1] != ' ') continue;
    std::string_view rest = line.substr(at);
    rest = rest.substr(0, rest.find_first_of(": \t"));
    if (rest.size() >= 2) add(rest);
  }
  return out;
}

bool mentions(std::string_view line, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
}

}  // namespace

GitBefore git_before(const RunnerSandbox& sb, const std::string& workspace) {
  GitBefore before;
  Resolver resolver;
  before.workspace = resolver.real(workspace);
  for (const std::string& p : sb.read_only) {
    const int error = resolver.look().lstat(p, StatLook::Detail::kKind).error;
    if (error == ENOENT || error == ENOTDIR) before.absent.push_back(p);
  }
  if (std::any_of(sb.writable.begin(), sb.writable.end(),
                  [&](const std::string& w) { return beneath(w, before.workspace); })) {
    before.repositories = repositories_in(before.workspace);
    before.watches_repositories = true;
  }
  return before;
}

std::vector<std::string> git_created(const GitBefore& before) {
  std::vector<std::string> out;
  auto named = [&before](const std::string& p) {
    if (beneath(before.workspace, p) && p != before.workspace)
      return p.substr(before.workspace.size() + (before.workspace == "/" ? 0 : 1));
    return p;
  };
  const StatLook look;
  for (const std::string& p : before.absent)
    if (look.lstat(p, StatLook::Detail::kKind).error == 0) out.push_back(named(p));
  if (before.watches_repositories) {
    for (const std::string& r : repositories_in(before.workspace))
      if (!std::binary_search(before.repositories.begin(), before.repositories.end(), r))
        add_unique(out, named(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::json sandbox_result(const std::string& level, const nlohmann::json& network, bool failed,
                              std::string_view output, const std::vector<std::string>& writable,
                              const std::string& workspace,
                              const std::vector<std::string>& created) {
  nlohmann::json out{{"level", level}, {"network", network}};
  if (!created.empty()) out["gitCreated"] = created;
  const bool confined = level == "workspace-write" || level == "read-only";
  if (!failed || !confined) return out;
  static constexpr std::string_view kRefusals[] = {"Permission denied", "Operation not permitted",
                                                   "Read-only file system"};
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    size_t error_at = std::string_view::npos;
    for (std::string_view r : kRefusals) error_at = std::min(error_at, line.find(r));
    if (error_at != std::string_view::npos) {
      const bool read_only = line.find("Read-only file system") != std::string_view::npos;
      // Named as the program named it; judged where it lies (a relative one from the
      // workspace, where commands start).
      for (const std::string& named : paths_in(line, error_at)) {
        const fs::path where =
            (named.starts_with('/') ? fs::path(named) : fs::path(workspace) / named)
                .lexically_normal();
        const bool allowed = where.string().starts_with("/tmp") ||
                             std::any_of(writable.begin(), writable.end(), [&](const std::string& w) {
                               return within(w, where);
                             });
        if (allowed && !read_only) continue;
        out["refused"] = "writing " + fs::path(named).lexically_normal().string() +
                         " was refused by the sandbox: write inside the workspace, or ask to run "
                         "outside the sandbox";
        return out;
      }
      continue;
    }
    if (network != true &&
        mentions(line, {"Network is unreachable", "Could not resolve host",
                        "Temporary failure in name resolution", "Name or service not known",
                        "Connection refused", "Couldn't connect to server",
                        "Failed to connect"})) {
      out["refused"] =
          network == "ask"
              ? "connecting to the network was refused by the sandbox (its network is filtered "
                "and this command reached no allowed host): ask to run outside the sandbox"
              : "connecting to the network was refused by the sandbox (its network is off): ask "
                "to run outside the sandbox";
      return out;
    }
  }
  return out;
}

nlohmann::json sandbox_proxy_health() {
  nlohmann::json proxy = egress::proxy_health();
  proxy["address"] = "127.0.0.1:" + std::to_string(kSandboxProxyPort);
  return proxy;
}

nlohmann::json sandbox_health(const Result<SandboxSetting>& setting) {
  const SandboxSupport& s = sandbox_support();
  const SandboxSetting shown = setting ? *setting : SandboxSetting{};
  std::optional<std::string> cause =
      setting ? sandbox_unavailable_cause(s, shown.network)
              : std::optional<std::string>(std::string(setting.error().description()));
  std::vector<std::string> missing = s.missing;
  if (!setting) missing.push_back(*cause);
  return nlohmann::json{{"available", !cause},
                        {"level", shown.mode},
                        {"network", shown.network_ask ? nlohmann::json("ask")
                                                      : nlohmann::json(shown.network)},
                        {"enforcedBy", s.enforced_by},
                        {"missing", std::move(missing)},
                        {"proxy", sandbox_proxy_health()}};
}

}  // namespace tools
