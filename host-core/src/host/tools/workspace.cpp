#include "tools/workspace.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/fd.h"
#include "text/utf8.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "PATH_OUTSIDE_WORKSPACE";
constexpr int kMaxHops = 32;

// A path split at '/': whether it starts at the root, then its non-empty names ("." and ".."
// kept as they are). Paths are compared by these parts, byte for byte.
struct Parts {
  bool absolute = false;
  std::vector<std::string_view> names;

  size_t size() const { return names.size() + (absolute ? 1 : 0); }
};

Parts split(std::string_view s) {
  Parts p;
  p.absolute = s.starts_with('/');
  size_t i = 0;
  while (i < s.size()) {
    size_t slash = s.find('/', i);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > i) p.names.push_back(s.substr(i, slash - i));
    i = slash + 1;
  }
  return p;
}

fs::path join_parts(bool absolute, const std::vector<std::string_view>& names) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return fs::path(out);
}

// The last component in the sense of a file name: a plain name; none for the root, an empty
// path, a path ending in ".." and a lone leading ".".
std::optional<std::string_view> file_name(std::string_view s) {
  Parts p = split(s);
  // Interior and trailing "." components do not count; a leading one on a relative path does.
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < p.names.size(); ++i) {
    if (p.names[i] == "." && (p.absolute || i > 0)) continue;
    kept.push_back(p.names[i]);
  }
  if (kept.empty()) return std::nullopt;
  std::string_view last = kept.back();
  if (last == ".." || last == ".") return std::nullopt;
  return last;
}

// A path holding a NUL byte names nothing on disk: it is refused here, before the system would
// cut it at the NUL and resolve a prefix of it instead.
Result<fs::path> real_path(const fs::path& p) {
  TRY(platform::check_path(p));
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return out;
}

bool has_entry(const fs::path& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

fs::path append_names(fs::path base, const std::vector<std::string>& deepest_first) {
  for (auto it = deepest_first.rbegin(); it != deepest_first.rend(); ++it) base /= *it;
  return base;
}

}  // namespace

nlohmann::json to_json(const ProjectWorkspace& w) {
  return nlohmann::json{{"path", w.path}, {"name", w.name}};
}

ProjectWorkspace WorkspaceState::set(const fs::path& folder) {
  fs::path chosen = folder;
  if (auto c = real_path(folder)) chosen = std::move(*c);
  const std::string& raw = chosen.native();
  std::optional<std::string_view> last = file_name(raw);
  std::string name =
      last && text::is_valid_utf8(*last) ? std::string(*last) : std::string("workspace");
  path_ = text::to_utf8_lossy(raw);
  name_ = std::move(name);
  return ProjectWorkspace{*path_, *name_};
}

std::optional<ProjectWorkspace> WorkspaceState::get() const {
  if (!is_open()) return std::nullopt;
  return ProjectWorkspace{*path_, *name_};
}

void WorkspaceState::clear() {
  path_.reset();
  name_.reset();
}

std::string_view label(ToolPathRoot root) {
  switch (root) {
    case ToolPathRoot::kWorkspace:
      return "workspace";
    case ToolPathRoot::kScratch:
      return "scratch";
    case ToolPathRoot::kExternal:
      return "external";
  }
  return "workspace";
}

fs::path normalize_lexical(const fs::path& path) {
  Parts p = split(path.native());
  std::vector<std::string_view> out;
  for (std::string_view name : p.names) {
    if (name == ".") continue;
    if (name == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(name);
  }
  return join_parts(p.absolute, out);
}

bool path_is_within(const fs::path& root, const fs::path& candidate) {
  Parts r = split(root.native());
  Parts c = split(candidate.native());
  if (c.size() < r.size()) return false;
  if (r.absolute != c.absolute) return false;
  for (size_t i = 0; i < r.names.size(); ++i) {
    if (r.names[i] != c.names[i]) return false;
  }
  return true;
}

bool lexically_inside(const fs::path& root, const fs::path& candidate) {
  if (!candidate.is_absolute()) return false;
  return path_is_within(normalize_lexical(root), normalize_lexical(candidate));
}

Result<fs::path> resolve_with_existing_ancestor(const fs::path& path) {
  // Checked before the walk, which would otherwise take the name holding the NUL for a missing
  // one and resolve the folder above it.
  if (auto s = platform::check_path(path); !s)
    return fail_text("path canonicalize failed: " + s.error().message);
  fs::path current = path;
  for (int hops = 1;; ++hops) {
    std::vector<std::string> missing;  // deepest first
    struct stat st;
    while (!has_entry(current, &st)) {
      std::optional<std::string_view> name = file_name(current.native());
      fs::path parent = current.parent_path();
      if (!name || parent.empty() || parent == current) break;
      missing.emplace_back(*name);
      current = std::move(parent);
    }
    if (has_entry(current, &st) && S_ISLNK(st.st_mode)) {
      struct stat target;
      if (::stat(current.c_str(), &target) != 0) {
        // A dangling link: go where it points and look again.
        std::error_code ec;
        fs::path to = fs::read_symlink(current, ec);
        if (ec)
          return fail_text("path canonicalize failed: " + platform::os_error_text(ec.value()));
        fs::path base = current.parent_path();
        if (base.empty()) base = "/";
        fs::path next = to.is_absolute() ? to : base / to;
        next = normalize_lexical(append_names(std::move(next), missing));
        if (hops >= kMaxHops) return fail_text("path canonicalize failed: too many symlink hops");
        current = std::move(next);
        continue;
      }
    }
    auto real = real_path(current);
    if (!real) return fail_text("path canonicalize failed: " + real.error().message);
    return append_names(std::move(*real), missing);
  }
}

namespace {

// The canonical root and the lexically normalised candidate for an argument.
struct Candidate {
  fs::path root;
  fs::path path;
};

Result<Candidate> candidate_in(const fs::path& root, const fs::path& argument) {
  auto croot = real_path(root);
  if (!croot) return fail_text("workspace canonicalize failed: " + croot.error().message);
  fs::path joined = argument.is_absolute() ? argument : *croot / argument;
  return Candidate{std::move(*croot), normalize_lexical(joined)};
}

}  // namespace

Result<fs::path> resolve_in_workspace(const fs::path& root, const fs::path& argument) {
  auto c = candidate_in(root, argument);
  if (!c) return fail(std::move(c.error()));
  if (!path_is_within(c->root, c->path)) return fail(kOutside, "");
  auto real = resolve_with_existing_ancestor(c->path);
  if (!real) return real;
  if (!path_is_within(c->root, *real)) return fail(kOutside, "");
  return real;
}

Result<fs::path> resolve_external_path(const fs::path& root, const fs::path& argument) {
  auto c = candidate_in(root, argument);
  if (!c) return fail(std::move(c.error()));
  return resolve_with_existing_ancestor(c->path);
}

Result<ResolvedToolPath> resolve_tool_path(const fs::path& workspace_root,
                                           const std::optional<fs::path>& scratch_root,
                                           const fs::path& argument) {
  auto in_workspace = resolve_in_workspace(workspace_root, argument);
  if (in_workspace) return ResolvedToolPath{std::move(*in_workspace), ToolPathRoot::kWorkspace};
  if (argument.is_absolute() && scratch_root) {
    if (auto in_scratch = resolve_in_workspace(*scratch_root, argument))
      return ResolvedToolPath{std::move(*in_scratch), ToolPathRoot::kScratch};
    // The argument may name the scratch folder through another spelling of its path (a linked
    // parent folder): compare it with the scratch root as given, not its canonical form.
    const fs::path arg = normalize_lexical(argument);
    const fs::path scratch = normalize_lexical(*scratch_root);
    if (path_is_within(scratch, arg)) {
      Parts a = split(arg.native());
      const size_t skip = split(scratch.native()).names.size();
      std::vector<std::string_view> rest(a.names.begin() + static_cast<ptrdiff_t>(skip),
                                         a.names.end());
      const fs::path remainder(text::to_utf8_lossy(join_parts(false, rest).native()));
      if (auto in_scratch = resolve_in_workspace(*scratch_root, remainder))
        return ResolvedToolPath{std::move(*in_scratch), ToolPathRoot::kScratch};
    }
  }
  return fail(std::move(in_workspace.error()));
}

Result<ResolvedToolPath> resolve_tool_path_with_external(
    const fs::path& workspace_root, const std::optional<fs::path>& scratch_root,
    const fs::path& argument, bool allow_external) {
  auto r = resolve_tool_path(workspace_root, scratch_root, argument);
  if (r) return r;
  if (!allow_external || r.error().code != kOutside) return r;
  auto external = resolve_external_path(workspace_root, argument);
  if (!external) return fail(std::move(external.error()));
  return ResolvedToolPath{std::move(*external), ToolPathRoot::kExternal};
}

}  // namespace workspace
