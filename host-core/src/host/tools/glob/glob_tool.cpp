#include "tools/glob/glob_tool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/fd.h"
#include "text/whitespace.h"
#include "tools/confinement/confinement.h"
#include "tools/count_arg.h"
#include "tools/display_path.h"
#include "tools/ignore/ignore_rules.h"
#include "tools/tool_call.h"
#include "tools/ignore/walk.h"

namespace tools {
namespace {

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool candidate_newer_first(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return path_order_less(a.path, b.path);
}

bool path_order_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == '/') return true;
    if (y == '/') return false;
    return x < y;
  }
  return a.size() < b.size();
}

ToolResult<SearchRoot> search_root(const std::filesystem::path& workspace_root,
                                   const std::optional<std::filesystem::path>& scratch_root,
                                   const nlohmann::json& args, bool allow_external,
                                   bool allow_file) {
  const nlohmann::json* path_arg = nullptr;
  if (args.is_object()) {
    auto it = args.find("path");
    if (it != args.end() && it->is_string()) path_arg = &*it;
  }
  std::string_view raw;
  if (path_arg != nullptr) raw = path_arg->get_ref<const std::string&>();
  const std::string trimmed(text::trim(raw));
  if (trimmed.empty()) {
    // The workspace root is searched as it is: one holding a NUL byte names no folder, and fails
    // as the resolvers fail for it.
    if (auto s = platform::check_path(workspace_root); !s) {
      const std::string text = "workspace canonicalize failed: " + s.error().message;
      return tool_fail(text, text);
    }
    return SearchRoot{workspace_root, workspace::ToolPathRoot::kWorkspace, false};
  }

  auto resolved = workspace::resolve_tool_path_with_external(workspace_root, scratch_root,
                                                             trimmed, allow_external);
  if (!resolved) return tool_fail(resolved.error().message, resolved.error().message);
  struct stat st {};
  const bool exists = ::stat(resolved->path.c_str(), &st) == 0;
  if (exists && (S_ISDIR(st.st_mode) || (allow_file && S_ISREG(st.st_mode)))) {
    return SearchRoot{resolved->path, resolved->root, true};
  }
  return tool_fail("INVALID_ARGUMENT", std::string("path is not ") +
                                           (allow_file ? "a file or directory" : "a directory") +
                                           ": " + trimmed);
}

std::filesystem::path search_base(const SearchRoot& root,
                                  const std::filesystem::path& workspace_root) {
  return root.root == workspace::ToolPathRoot::kWorkspace ? workspace_root : root.path;
}

namespace {

// The walk of walk_candidate_files; with `time_files` off, regular files are handed on without
// their time (links always come with theirs, taken with the look at their target).
bool walk_kept_files(const std::filesystem::path& root, const std::filesystem::path& base,
                     bool explicit_mode, const glob::GlobSet* glob, size_t cap, bool time_files,
                     const std::vector<std::string>& left_out,
                     const std::function<void(WalkedCandidate&&)>& found) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (ignore_rules::is_sensitive_path(root)) return false;
    std::string whole = root.native();
    std::string_view name = root.has_filename() ? last_component(whole) : std::string_view(whole);
    if (glob != nullptr && !glob->is_match(name)) return false;
    Candidate c{whole, {}};
    if (::lstat(root.c_str(), &st) == 0) c.modified = st.st_mtim;
    found({std::move(c), true, -1, false});
    return false;
  }

  walk::WalkBuilder builder(root);
  builder.skip_hidden(false).standard_filters(true).parents(!explicit_mode);
  ignore_rules::configure_walker(builder, base, explicit_mode, left_out);

  std::string root_text = root.native();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  const size_t prefix = root_text == "/" ? 1 : root_text.size() + 1;

  size_t kept = 0;
  bool truncated = false;
  std::string name;  // NUL-terminated copy of the entry's name for the stat calls
  builder.run([&](const walk::Entry& e) {
    name.assign(e.name);
    struct stat target {};
    const bool link = e.type == walk::EntryType::kSymlink;
    if (link) {
      if (::fstatat(e.dir_fd, name.c_str(), &target, 0) != 0 || !S_ISREG(target.st_mode)) {
        return true;
      }
    } else if (e.type != walk::EntryType::kFile) {
      return true;
    }
    std::string_view rel = e.path.size() > prefix && e.path.starts_with(root_text)
                               ? e.path.substr(prefix)
                               : e.path;
    if (glob != nullptr && !glob->is_match(rel) && !glob->is_match(e.name)) return true;
    if (ignore_rules::is_sensitive_path(std::filesystem::path(e.path))) return true;
    if (kept >= cap) {
      truncated = true;
      return false;
    }
    WalkedCandidate w{Candidate{std::string(e.path), {}}, false, e.dir_fd, link};
    if (time_files || link) {
      struct stat own {};
      if (::fstatat(e.dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
        w.file.modified = own.st_mtim;
      }
      w.timed = true;
    }
    ++kept;
    found(std::move(w));
    return true;
  });
  return truncated;
}

}  // namespace

bool walk_candidate_files(const std::filesystem::path& root, const std::filesystem::path& base,
                          bool explicit_mode, const glob::GlobSet* glob, size_t cap,
                          const std::function<void(Candidate&&)>& found,
                          const std::vector<std::string>& left_out) {
  return walk_kept_files(root, base, explicit_mode, glob, cap, /*time_files=*/true, left_out,
                         [&](WalkedCandidate&& w) { found(std::move(w.file)); });
}

bool walk_untimed_candidates(const std::filesystem::path& root, const std::filesystem::path& base,
                             bool explicit_mode, const glob::GlobSet* glob, size_t cap,
                             const std::function<void(WalkedCandidate&&)>& found,
                             const std::vector<std::string>& left_out) {
  return walk_kept_files(root, base, explicit_mode, glob, cap, /*time_files=*/false, left_out,
                         found);
}

Candidates candidate_files(const std::filesystem::path& root, const std::filesystem::path& base,
                           bool explicit_mode, const glob::GlobSet* glob, size_t cap,
                           const std::vector<std::string>& left_out) {
  Candidates out;
  out.truncated = walk_candidate_files(
      root, base, explicit_mode, glob, cap,
      [&](Candidate&& c) { out.files.push_back(std::move(c)); }, left_out);
  std::sort(out.files.begin(), out.files.end(), candidate_newer_first);
  return out;
}

ToolResult<LeftOut> left_out_paths(const confinement::CallConfinement* confined,
                                   const SearchRoot& root,
                                   const std::filesystem::path& workspace_root) {
  LeftOut out;
  if (confined == nullptr) return out;
  if (auto allowed = confined->check(confinement::Access::kRead, root.path); !allowed)
    return std::unexpected(std::move(allowed.error()));
  std::string base = root.path.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  const ToolPathDisplay display(root.root, workspace_root);
  for (const std::string& rel : confined->left_out(root.path)) {
    out.walk.push_back(base + "/" + rel);
    out.shown.push_back(display.show(out.walk.back()));
  }
  return out;
}

ToolResult<nlohmann::json> tool_glob(const std::optional<std::filesystem::path>& workspace_root,
                                     const std::optional<std::filesystem::path>& scratch_root,
                                     const nlohmann::json& args, bool allow_external,
                                     const confinement::CallConfinement* confined) {
  auto ws = require_workspace(workspace_root);
  if (!ws) return std::unexpected(std::move(ws.error()));

  std::string pattern = "**/*";
  if (args.is_object()) {
    auto it = args.find("pattern");
    if (it != args.end() && it->is_string()) pattern = it->get<std::string>();
  }
  auto glob = glob::build_glob_set(pattern);
  if (!glob) return std::unexpected(std::move(glob.error()));

  auto root = search_root(*ws, scratch_root, args, allow_external, /*allow_file=*/false);
  if (!root) return std::unexpected(std::move(root.error()));
  auto left_out = left_out_paths(confined, *root, *ws);
  if (!left_out) return std::unexpected(std::move(left_out.error()));
  const size_t limit = positive_count_arg(args, "limit", kGlobDefaultLimit, kGlobMaxLimit);

  Candidates found = candidate_files(root->path, search_base(*root, *ws), root->explicit_mode,
                                     &*glob, kGlobCandidateCap, left_out->walk);

  const ToolPathDisplay display(root->root, *ws);
  nlohmann::json matches = nlohmann::json::array();
  bool truncated = found.truncated;
  size_t total = 0;
  for (const Candidate& c : found.files) {
    if (matches.size() >= limit) {
      truncated = true;
      break;
    }
    std::string shown = display.show(c.path);
    total += shown.size() + 8;
    if (total > kGlobResultBudget) {
      truncated = true;
      break;
    }
    matches.push_back(std::move(shown));
  }

  nlohmann::json result = nlohmann::json::object();
  result["count"] = matches.size();
  result["matches"] = std::move(matches);
  result["truncated"] = truncated;
  if (truncated) {
    result["notice"] = "more files match; raise limit (max " + std::to_string(kGlobMaxLimit) +
                       ") or narrow pattern/path. Results are ordered by modification time, "
                       "newest first";
  }
  if (!left_out->shown.empty()) result["leftOut"] = left_out->shown;
  return result;
}

}  // namespace tools
