#include "tools/confinement/git_protected.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <optional>

#include "platform/file.h"
#include "platform/home.h"
#include "text/whitespace.h"
#include "tools/confinement/watched_stat.h"
#include "tools/ignore/git_config.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Deeper than any real layout (submodules of submodules, includes of includes): a loop of
// pointers or includes ends here.
constexpr int kMaxDepth = 12;

// Repositories whose paths are kept between calls; past this many, all are read again.
constexpr size_t kMaxKept = 4096;

std::optional<std::string> read_small(const fs::path& path) {
  auto text = platform::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// What a path was when the paths of a repository were read from it: whether it existed, and the
// file it was (its inode, size, and times of change). The paths are read again only once one of
// these differs.
// A look that asks only what is there (kKind) leaves out a folder's times, which change with
// every file git makes in it.
struct Stamp {
  std::string path;
  bool follow = true;  // stat, else lstat
  StatLook::Detail detail = StatLook::Detail::kAll;
  PathStat seen;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp(const StatLook& look, const std::string& path, bool follow, StatLook::Detail detail) {
  return Stamp{path, follow, detail, follow ? look.stat(path, detail) : look.lstat(path, detail)};
}

// `value` as a path, relative to `base` unless absolute ("~/": the home folder).
std::optional<fs::path> path_from(const std::string& value, const fs::path& base) {
  if (value.starts_with("~/")) {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return (*home / value.substr(2)).lexically_normal();
  }
  fs::path p(value);
  return (p.is_absolute() ? p : base / p).lexically_normal();
}

class Collector {
 public:
  Collector(const StatLook& fs, GitProtected& out, std::vector<Stamp>& stamps)
      : fs_(fs), out_(out), stamps_(stamps) {}

  // A configuration file's text, read once however often it is asked for.
  const std::optional<std::string>& text(const fs::path& file) {
    const std::string key = file.lexically_normal().string();
    for (const auto& [path, t] : texts_)
      if (path == key) return t;
    look(key, true);
    texts_.emplace_back(key, read_small(file));
    return texts_.back().second;
  }

  // Each look at the file system, stamped (before it is read, so that a change after the
  // reading shows on the next look): a file read or a folder listed with its size and times,
  // the others for what is there.
  const Stamp& look(const fs::path& p, bool follow,
                    StatLook::Detail detail = StatLook::Detail::kAll) {
    stamps_.push_back(stamp(fs_, p.lexically_normal().string(), follow, detail));
    return stamps_.back();
  }
  bool is_dir(const fs::path& p) {
    const Stamp& s = look(p, true, StatLook::Detail::kKind);
    return s.seen.error == 0 && S_ISDIR(s.seen.mode);
  }
  bool is_file(const fs::path& p) {
    const Stamp& s = look(p, true, StatLook::Detail::kKind);
    return s.seen.error == 0 && S_ISREG(s.seen.mode);
  }
  bool present(const fs::path& p) {
    return look(p, false, StatLook::Detail::kKind).seen.error == 0;
  }
  // The first line of a small file, white space trimmed: a pointer's target.
  std::optional<std::string> first_line(const fs::path& path) {
    const std::optional<std::string>& t = text(path);
    if (!t) return std::nullopt;
    std::string_view v = text::trim(std::string_view(*t).substr(0, t->find('\n')));
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }

  // Whether the configuration in `dir` names extensions.worktreeConfig (then git reads
  // config.worktree); any mention counts, whatever its value.
  bool worktree_config(const fs::path& dir) {
    const std::optional<std::string>& t = text(dir / "config");
    if (!t) return false;
    std::string lower;
    for (char c : *t) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find("worktreeconfig") != std::string::npos;
  }

  void repository(const fs::path& dot_git, int depth) {
    if (depth > kMaxDepth) return;
    const fs::path work_tree = dot_git.parent_path();
    if (is_dir(dot_git)) {
      git_dir(dot_git, work_tree, depth);
      return;
    }
    if (!is_file(dot_git)) return;
    add(dot_git);
    auto line = first_line(dot_git);
    if (!line || !line->starts_with("gitdir:")) return;
    auto target = path_from(std::string(text::trim(std::string_view(*line).substr(7))), work_tree);
    if (target) git_dir(*target, work_tree, depth + 1);
  }

 private:
  static void add_to(std::vector<std::string>& list, const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
  }
  void add(const fs::path& p) { add_to(out_.paths, p); }

  // A configuration file and what it includes; an included one that is absent and lies inside
  // the git folder `git_folder` may be made empty.
  void config(const fs::path& file, const fs::path& git_folder, int depth) {
    add(file);
    if (depth > kMaxDepth) return;
    const std::optional<std::string>& t = text(file);
    if (!t) return;
    for (const std::string& inc : ignore::include_paths(*t)) {
      auto p = path_from(inc, file.parent_path());
      if (!p) continue;
      if (!present(*p))
        add_to(lies_in(git_folder, *p) ? out_.empty_files : out_.outer_includes, *p);
      config(*p, git_folder, depth + 1);
    }
  }

  static bool same_folder(const fs::path& a, const fs::path& b) {
    auto bare = [](const fs::path& p) {
      std::string s = p.lexically_normal().string();
      while (s.size() > 1 && s.ends_with('/')) s.pop_back();
      return s;
    };
    return bare(a) == bare(b);
  }

  static bool lies_in(const fs::path& folder, const fs::path& p) {
    const std::string f = folder.lexically_normal().string();
    const std::string s = p.lexically_normal().string();
    return s.size() > f.size() + 1 && s.compare(0, f.size(), f) == 0 && s[f.size()] == '/';
  }

  // core.hooksPath of the configurations read so far (the last one set wins, as in git).
  void hooks_path(const std::vector<fs::path>& configs, const fs::path& work_tree) {
    std::optional<std::string> value;
    for (const fs::path& c : configs) {
      const std::optional<std::string>& t = text(c);
      if (!t) continue;
      if (auto v = ignore::core_value(*t, "hooksPath")) value = std::move(v);
    }
    if (!value || value->empty()) return;
    auto hooks = path_from(*value, work_tree);
    if (!hooks) return;
    add(*hooks);
    if (!present(*hooks)) add_to(out_.empty_folders, *hooks);
    // husky 9: core.hooksPath is .husky/_, whose stubs run the scripts of .husky itself.
    if (hooks->filename() == "_") add(hooks->parent_path());
  }

  void git_dir(const fs::path& dir, const fs::path& work_tree, int depth) {
    if (depth > kMaxDepth) return;
    const std::string key = dir.lexically_normal().string();
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return;
    seen_.push_back(key);
    config(dir / "config", dir, depth);
    // What git reads even where it is absent, so that one made later is seen (commondir, hooks);
    // config.worktree only once it exists or the configuration asks git to read it, and gitdir
    // (which git reads to find a linked worktree's checkout, and runs nothing from) once it exists.
    for (const char* name : {"hooks", "commondir"}) add(dir / name);
    // A commondir naming the folder itself (as the sandbox makes one) shares nothing: no linked
    // worktree's.
    std::optional<fs::path> common;
    bool linked = false;
    if (!present(dir / "commondir")) {
      add_to(out_.self_commondirs, dir / "commondir");
    } else if (auto line = first_line(dir / "commondir")) {
      common = path_from(*line, dir);
      linked = !(common && same_folder(*common, dir));
      if (!linked) common.reset();
    } else {
      linked = true;  // unreadable or empty: git stops there, nothing more to follow
    }
    if (!linked && !present(dir / "hooks")) add_to(out_.empty_folders, dir / "hooks");
    if (present(dir / "gitdir")) add(dir / "gitdir");
    std::vector<fs::path> configs = {dir / "config"};
    // A linked worktree's shared folder: its configuration and hooks are git's too for this one.
    if (common) {
      git_dir(*common, work_tree, depth + 1);
      configs.insert(configs.begin(), *common / "config");
    }
    if (present(dir / "config.worktree")) {
      config(dir / "config.worktree", dir, depth);
    } else if (worktree_config(dir) || (common && worktree_config(*common))) {
      add_to(out_.empty_files, dir / "config.worktree");
      config(dir / "config.worktree", dir, depth);
    }
    configs.push_back(dir / "config.worktree");
    hooks_path(configs, work_tree);
    // A linked worktree's folder names the `.git` file of its checkout.
    if (auto gitdir = first_line(dir / "gitdir")) {
      if (auto p = path_from(*gitdir, dir)) add(*p);
    }
    worktrees(dir / "worktrees", depth);
    modules(dir / "modules", depth);
  }

  void worktrees(const fs::path& dir, int depth) {
    std::error_code ec;
    look(dir, true);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      const fs::path wt = it->path();
      // Its checkout: the folder that holds the `.git` file its gitdir names.
      fs::path checkout = wt;
      if (auto gitdir = first_line(wt / "gitdir"))
        if (auto p = path_from(*gitdir, wt)) checkout = p->parent_path();
      git_dir(wt, checkout, depth + 1);
    }
  }

  // Submodules' git folders, whose names may hold slashes ("libs/a"): a folder holding HEAD is
  // one; any other is looked into.
  void modules(const fs::path& dir, int depth) {
    if (depth > kMaxDepth) return;
    std::error_code ec;
    look(dir, true);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      const fs::path m = it->path();
      if (!is_file(m / "HEAD")) {
        modules(m, depth + 1);
        continue;
      }
      // Its checkout (core.worktree, relative to the module's folder) and that checkout's `.git`.
      fs::path checkout = m;
      const std::optional<std::string>& t = text(m / "config");
      if (auto wt = t ? ignore::core_value(*t, "worktree") : std::nullopt; wt && !wt->empty()) {
        if (auto p = path_from(*wt, m)) {
          checkout = *p;
          add(*p / ".git");
        }
        add_to(out_.worktree_configs, m / "config");
      }
      git_dir(m, checkout, depth + 1);
    }
  }

  const StatLook& fs_;
  GitProtected& out_;
  std::vector<Stamp>& stamps_;
  std::vector<std::string> seen_;
  std::deque<std::pair<std::string, std::optional<std::string>>> texts_;  // stays in place
};

}  // namespace

void add_git_protected(const fs::path& dot_git, GitProtected& out) {
  // Kept by `.git` entry, for as long as every look it took finds the same again.
  struct Kept {
    std::vector<Stamp> stamps;
    GitProtected found;
  };
  static std::mutex mutex;
  static auto* cache = new std::unordered_map<std::string, Kept>;  // never destroyed
  const std::string key = dot_git.lexically_normal().string();
  const StatLook look;
  std::optional<GitProtected> found;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache->find(key); it != cache->end()) {
      const Kept& k = it->second;
      if (std::all_of(k.stamps.begin(), k.stamps.end(),
                      [&look](const Stamp& s) {
                        return stamp(look, s.path, s.follow, s.detail) == s;
                      }))
        found = k.found;
      else
        cache->erase(it);
    }
  }
  if (!found) {
    Kept k;
    Collector(look, k.found, k.stamps).repository(dot_git, 0);
    found = k.found;
    std::lock_guard lock(mutex);
    if (cache->size() >= kMaxKept) cache->clear();
    cache->insert_or_assign(key, std::move(k));
  }
  auto merge = [](std::vector<std::string>& from, std::vector<std::string>& to) {
    for (std::string& p : from)
      if (std::find(to.begin(), to.end(), p) == to.end()) to.push_back(std::move(p));
  };
  merge(found->paths, out.paths);
  merge(found->empty_folders, out.empty_folders);
  merge(found->empty_files, out.empty_files);
  merge(found->self_commondirs, out.self_commondirs);
  merge(found->outer_includes, out.outer_includes);
  merge(found->worktree_configs, out.worktree_configs);
}

}  // namespace tools
