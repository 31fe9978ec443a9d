#include "tools/ignore/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/fd.h"
#include "tools/ignore/git_config.h"
#include "tools/ignore/gitignore.h"

namespace tools::walk {
namespace {

using ignore::PatternList;
using ignore::Verdict;

// The ignore state of one folder on the chain from an entry up to the file-system root.
struct Node {
  std::string dir;  // as the walk spells it, without a trailing "/" (except the root "/")
  PatternList dot_ignore;
  PatternList git_ignore;
  PatternList git_exclude;  // `.git/info/exclude`, for a repository's top folder only
  bool has_git = false;
  bool in_repo = false;   // this folder or one above it holds `.git`
  bool any_rules = false;  // this folder or one above it has a non-empty pattern list
  const Node* parent = nullptr;
};

struct Anchored {
  PatternList patterns;
  std::string anchor;
};

std::string_view relative_to(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.substr(1);
  if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') {
    return path.substr(dir.size() + 1);
  }
  return std::string_view();
}

// Reads a small file relative to a folder descriptor; empty when it cannot be read.
std::string read_at(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  platform::UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = platform::read_some(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

PatternList read_patterns(int dir_fd, const char* name) {
  return PatternList::parse(read_at(dir_fd, name));
}

PatternList read_patterns(const std::filesystem::path& file) {
  return PatternList::parse(read_at(AT_FDCWD, file.c_str()));
}

bool is_dir_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool exists_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

EntryType type_of(unsigned char d_type, int dir_fd, const char* name) {
  switch (d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDir;
    case DT_LNK:
      return EntryType::kSymlink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::kOther;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kOther;
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDir;
  if (S_ISLNK(st.st_mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

class Walk {
 public:
  Walk(bool skip_hidden, bool standard, const EntryFilter& filter, const Visitor& visit,
       std::vector<Anchored> extra, PatternList global)
      : skip_hidden_(skip_hidden),
        standard_(standard),
        filter_(filter),
        visit_(visit),
        extra_(std::move(extra)),
        global_(std::move(global)) {}

  // Walks the open folder `fd` whose node is `node`; false when the visitor stopped the walk.
  bool folder(int fd, Node& node, std::string& path);

  // Loads the ignore files of the folder `fd` into `node`, given the names it holds.
  // `git_dir`: `.git` is a folder (a repository's top, whose exclude file counts).
  void load(int fd, Node& node, bool has_ignore, bool has_gitignore, bool has_git,
            bool git_dir) const;

 private:
  Verdict verdict(const Node& parent, std::string_view path, bool is_dir) const;

  bool skip_hidden_;
  bool standard_;
  const EntryFilter& filter_;
  const Visitor& visit_;
  std::vector<Anchored> extra_;
  PatternList global_;
};

void Walk::load(int fd, Node& node, bool has_ignore, bool has_gitignore, bool has_git,
                bool git_dir) const {
  node.has_git = has_git;
  node.in_repo = has_git || (node.parent != nullptr && node.parent->in_repo);
  if (standard_) {
    if (has_ignore) node.dot_ignore = read_patterns(fd, ".ignore");
    if (has_gitignore) node.git_ignore = read_patterns(fd, ".gitignore");
    if (git_dir) node.git_exclude = read_patterns(fd, ".git/info/exclude");
  }
  node.any_rules = !node.dot_ignore.empty() || !node.git_ignore.empty() ||
                   !node.git_exclude.empty() ||
                   (node.parent != nullptr && node.parent->any_rules);
}

Verdict Walk::verdict(const Node& parent, std::string_view path, bool is_dir) const {
  if (parent.any_rules) {
    Verdict m_ignore = Verdict::kNone, m_git = Verdict::kNone, m_exclude = Verdict::kNone;
    bool saw_git = false;
    for (const Node* n = &parent; n != nullptr; n = n->parent) {
      if (!n->any_rules) break;  // nothing above holds a rule either
      std::string_view rel = relative_to(path, n->dir);
      if (m_ignore == Verdict::kNone && !n->dot_ignore.empty()) {
        m_ignore = n->dot_ignore.match(rel, is_dir);
      }
      if (parent.in_repo && !saw_git) {
        if (m_git == Verdict::kNone && !n->git_ignore.empty()) {
          m_git = n->git_ignore.match(rel, is_dir);
        }
        if (m_exclude == Verdict::kNone && !n->git_exclude.empty()) {
          m_exclude = n->git_exclude.match(rel, is_dir);
        }
      }
      saw_git = saw_git || n->has_git;
    }
    if (m_ignore != Verdict::kNone) return m_ignore;
    if (m_git != Verdict::kNone) return m_git;
    if (m_exclude != Verdict::kNone) return m_exclude;
  }
  if (parent.in_repo && !global_.empty()) {
    const Node* top = &parent;
    while (top != nullptr && !top->has_git) top = top->parent;
    std::string_view rel = top != nullptr ? relative_to(path, top->dir) : std::string_view();
    if (!rel.empty()) {
      Verdict v = global_.match(rel, is_dir);
      if (v != Verdict::kNone) return v;
    }
  }
  for (auto it = extra_.rbegin(); it != extra_.rend(); ++it) {
    std::string_view rel = relative_to(path, it->anchor);
    if (rel.empty()) rel = path.starts_with('/') ? path.substr(1) : path;
    Verdict v = it->patterns.match(rel, is_dir);
    if (v != Verdict::kNone) return v;
  }
  return Verdict::kNone;
}

struct Listed {
  std::string name;
  EntryType type;
};

bool Walk::folder(int fd, Node& node, std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return true;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  std::vector<Listed> entries;
  bool has_ignore = false, has_gitignore = false, has_git = false, git_dir = false;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".ignore") has_ignore = true;
    if (name == ".gitignore") has_gitignore = true;
    if (name == ".git") has_git = true;
    entries.push_back({std::string(name), type_of(d->d_type, fd, d->d_name)});
    if (name == ".git") git_dir = entries.back().type == EntryType::kDir;
  }
  load(fd, node, has_ignore, has_gitignore, has_git, git_dir);
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });

  const size_t base_len = path.size();
  for (const Listed& e : entries) {
    if (skip_hidden_ && e.name[0] == '.') continue;
    path.resize(base_len);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(e.name);
    Entry entry{path, std::string_view(path).substr(path.size() - e.name.size()), e.type, fd};
    if (filter_ && !filter_(entry)) continue;
    const bool is_dir = e.type == EntryType::kDir;
    if (standard_ || !extra_.empty()) {
      if (verdict(node, path, is_dir) == Verdict::kIgnore) continue;
    }
    if (!visit_(entry)) return false;
    if (!is_dir) continue;
    int child = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    Node sub;
    sub.dir = path;
    sub.parent = &node;
    if (!folder(child, sub, path)) return false;
  }
  path.resize(base_len);
  return true;
}

// The chain of folders above the root, outermost first, as nodes with their ignore state.
// Without parents only whether each holds `.git` is looked up.
std::vector<std::unique_ptr<Node>> ancestors(const std::filesystem::path& root, bool load_files,
                                             const Walk& walk) {
  std::vector<std::filesystem::path> dirs;
  std::filesystem::path abs = root.is_absolute() ? root : std::filesystem::absolute(root);
  abs = abs.lexically_normal();
  for (auto p = abs; p != p.root_path() && !p.empty();) {
    p = p.parent_path();
    dirs.push_back(p);
  }
  std::reverse(dirs.begin(), dirs.end());
  std::vector<std::unique_ptr<Node>> nodes;
  for (const auto& d : dirs) {
    auto node = std::make_unique<Node>();
    node->dir = d.string();
    node->parent = nodes.empty() ? nullptr : nodes.back().get();
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    platform::UniqueFd owner(fd);
    bool has_git = fd >= 0 && exists_at(fd, ".git");
    if (load_files && fd >= 0) {
      walk.load(fd, *node, exists_at(fd, ".ignore"), exists_at(fd, ".gitignore"), has_git,
                has_git && is_dir_at(fd, ".git"));
    } else {
      node->has_git = has_git;
      node->in_repo = has_git || (node->parent != nullptr && node->parent->in_repo);
      node->any_rules = node->parent != nullptr && node->parent->any_rules;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

void WalkBuilder::run(const Visitor& visit) const {
  std::vector<Anchored> extra;
  for (const auto& e : extra_ignores_) {
    std::string anchor = e.anchor.string();
    while (anchor.size() > 1 && anchor.back() == '/') anchor.pop_back();
    extra.push_back({read_patterns(e.file), std::move(anchor)});
  }
  PatternList global;
  if (standard_filters_) {
    if (auto file = ignore::global_excludes_file()) global = read_patterns(*file);
  }
  Walk walk(skip_hidden_, standard_filters_, filter_, visit, std::move(extra), std::move(global));

  std::string path = root_.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto chain = standard_filters_ ? ancestors(path.empty() ? "." : path, parents_, walk)
                                 : std::vector<std::unique_ptr<Node>>{};
  Node top;
  top.dir = path;
  top.parent = chain.empty() ? nullptr : chain.back().get();
  walk.folder(fd, top, path);
}

}  // namespace tools::walk
