#include "tools/confinement/git_ignored.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "text/whitespace.h"
#include "tools/ignore/gitignore.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Texts read of regular files, each with what the look found of the file when it was read: given
// again while the look finds the same (inode, size, times of change), as git_protected.cpp keeps
// what it read. Past kMaxKeptTexts files, all are read anew.
constexpr size_t kMaxKeptTexts = 4096;

struct KeptText {
  PathStat seen;
  std::optional<std::string> text;
};

struct KeptTexts {
  std::mutex mutex;
  std::unordered_map<std::string, KeptText> by_path;
};

KeptTexts& kept_texts() {
  static auto* k = new KeptTexts;  // never destroyed: a call may come while the process ends
  return *k;
}

}  // namespace

std::optional<std::string> looked_text(const StatLook& look, const fs::path& path) {
  const std::string key = path.string();
  const PathStat st = look.lstat(key);
  if (st.error != 0) return std::nullopt;
  const bool keep = S_ISREG(st.mode);
  if (S_ISLNK(st.mode)) look.note_unkept();
  KeptTexts& kept = kept_texts();
  if (keep) {
    std::lock_guard lock(kept.mutex);
    if (auto it = kept.by_path.find(key); it != kept.by_path.end() && it->second.seen == st)
      return it->second.text;
  }
  auto read = platform::read_file_if_exists(path);
  std::optional<std::string> text;
  if (read && *read) text = std::move(**read);
  if (!keep) return text;
  std::lock_guard lock(kept.mutex);
  if (kept.by_path.size() >= kMaxKeptTexts) kept.by_path.clear();
  kept.by_path.insert_or_assign(key, KeptText{st, text});
  return text;
}

std::optional<fs::path> exclude_git_folder(const StatLook& look, const fs::path& work_tree) {
  fs::path git = work_tree / ".git";
  PathStat st = look.lstat(git.string(), StatLook::Detail::kKind);
  if (st.error == 0 && S_ISLNK(st.mode)) st = look.stat(git.string(), StatLook::Detail::kKind);
  if (st.error != 0) return std::nullopt;
  if (!S_ISDIR(st.mode)) {
    auto text = looked_text(look, git);
    if (!text) return std::nullopt;
    std::string_view line = text::trim(std::string_view(*text).substr(0, text->find('\n')));
    if (!line.starts_with("gitdir:")) return std::nullopt;
    fs::path target(std::string(text::trim(line.substr(7))));
    git = (target.is_absolute() ? target : work_tree / target).lexically_normal();
  }
  if (auto common = looked_text(look, git / "commondir")) {
    std::string_view line = text::trim(std::string_view(*common).substr(0, common->find('\n')));
    if (!line.empty()) {
      fs::path target{std::string(line)};
      git = (target.is_absolute() ? target : git / target).lexically_normal();
    }
  }
  // "../.." normalised ends in a slash: the folder's own name, without it.
  if (git.filename().empty() && git.has_parent_path()) git = git.parent_path();
  return git;
}

namespace {

// `path` relative to `folder` ("" when the same), both lexically normal.
std::string path_under(const std::string& folder, const std::string& path) {
  if (path == folder) return {};
  return path.substr(folder == "/" ? 1 : folder.size() + 1);
}

}  // namespace

bool git_ignores(const StatLook& look, const std::string& work_tree, const std::string& path) {
  if (work_tree == "/" || path.size() <= work_tree.size() + 1 ||
      path.compare(0, work_tree.size(), work_tree) != 0 || path[work_tree.size()] != '/')
    return false;
  // The lists in the order git weighs them, the weakest first, each with the folder it belongs to.
  std::vector<std::pair<std::string, ignore::PatternList>> lists;
  if (auto git = exclude_git_folder(look, fs::path(work_tree))) {
    if (auto text = looked_text(look, *git / "info" / "exclude"))
      lists.emplace_back(work_tree, ignore::PatternList::parse(*text));
  }
  // Each component of the path in turn: a folder that is ignored ignores all beneath it; the
  // path itself is decided by the last list that has a say.
  const std::string rel = path_under(work_tree, path);
  std::string folder = work_tree;
  for (size_t at = 0;;) {
    if (auto text = looked_text(look, fs::path(folder) / ".gitignore"))
      lists.emplace_back(folder, ignore::PatternList::parse(*text));
    const size_t slash = rel.find('/', at);
    const bool is_dir = slash != std::string::npos;
    const std::string here = work_tree + "/" + rel.substr(0, is_dir ? slash : rel.size());
    ignore::Verdict verdict = ignore::Verdict::kNone;
    for (const auto& [base, list] : lists) {
      const ignore::Verdict v = list.match(path_under(base, here), is_dir);
      if (v != ignore::Verdict::kNone) verdict = v;
    }
    if (verdict == ignore::Verdict::kIgnore) return true;
    if (!is_dir) return false;
    folder = here;
    at = slash + 1;
  }
}

}  // namespace tools
