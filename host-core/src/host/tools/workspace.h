// The open workspace (the project folder the user opened) and the rules that turn a tool's
// `path` argument into an absolute path inside the workspace, inside the session's scratch
// folder or, when the call may reach outside, anywhere.
//
// Every rule is lexical first and is then confirmed against the real file system once symbolic
// links are resolved, so a link inside the workspace that leads outside is refused. A path whose
// last parts do not exist yet resolves through its deepest existing ancestor. The resolvers only
// read the file system (metadata, link targets, canonical paths) and keep no state, so a path
// can change between its resolution and its use: open the result with open_nofollow() (see
// tools/open_nofollow.h) to refuse a link swapped in meanwhile.
//
// Resolver failures are plain texts that the file tools use as both code and message:
//   "PATH_OUTSIDE_WORKSPACE"                           outside its root, before or after links
//   "workspace canonicalize failed: <os error>"        the root cannot be canonicalised
//   "path canonicalize failed: <os error>"             an ancestor or dangling link unreadable
//   "path canonicalize failed: too many symlink hops"  a 32nd dangling link
// A path or root holding a NUL byte names nothing on disk and never reaches the system: it fails
// as one that cannot be canonicalised ("path canonicalize failed: path holds a NUL byte", or
// "workspace canonicalize failed: ..." for the root), and WorkspaceState::set keeps it as given.
//
// Thread safety: WorkspaceState has no lock of its own and is reached only under the
// application-state lock. The free functions are pure apart from file-system reads and may run
// on any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace workspace {

// The workspace as reported to the desktop: {"path": ..., "name": ...}.
struct ProjectWorkspace {
  std::string path;
  std::string name;

  bool operator==(const ProjectWorkspace&) const = default;
};

nlohmann::json to_json(const ProjectWorkspace& workspace);

class WorkspaceState {
 public:
  // Opens `folder`: stores its canonical path (or the folder as given, even relative, when it
  // cannot be canonicalised) as text with invalid UTF-8 replaced, and its name: the last
  // component when there is one and it is valid UTF-8, else "workspace" (also for "/" and a
  // path ending in ".."). Replaces any open workspace; never fails.
  ProjectWorkspace set(const std::filesystem::path& folder);
  // A copy of the open workspace; none when either part is missing.
  std::optional<ProjectWorkspace> get() const;
  void clear();
  bool is_open() const { return path_.has_value() && name_.has_value(); }

 private:
  std::optional<std::string> path_;
  std::optional<std::string> name_;
};

// Where a resolved tool path lies; its label appears in tool results.
enum class ToolPathRoot { kWorkspace, kScratch, kExternal };

// "workspace", "scratch", "external".
std::string_view label(ToolPathRoot root);

struct ResolvedToolPath {
  std::filesystem::path path;
  ToolPathRoot root = ToolPathRoot::kWorkspace;
};

// "." and ".." removed without touching the disk: a root component restarts at "/", ".." drops
// the last component (never above the root or an empty start), trailing separators vanish.
// /a/b/../../../c gives /c; ../x gives x.
std::filesystem::path normalize_lexical(const std::filesystem::path& path);

// True when `candidate` starts with `root`, component by component, exact bytes (/work/app/src
// and /work/app are within /work/app; /work/apple is not).
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// True when `candidate` is absolute and, both normalised lexically, within `root`.
bool lexically_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// The real location an absolute, lexically normalised path names, following dangling links
// (at most 31 of them) and keeping the names below the deepest existing ancestor.
Result<std::filesystem::path> resolve_with_existing_ancestor(const std::filesystem::path& path);

// A path argument (relative to the root, or absolute naming the root by its canonical path)
// resolved inside the root.
Result<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& root,
                                                   const std::filesystem::path& argument);

// The same resolution without any containment check.
Result<std::filesystem::path> resolve_external_path(const std::filesystem::path& root,
                                                    const std::filesystem::path& argument);

// Inside the workspace; else, for an absolute argument, inside the scratch root (also written
// through a non-canonical form of it). Fails with the workspace's failure text. A relative
// argument is never looked up in the scratch root.
Result<ResolvedToolPath> resolve_tool_path(const std::filesystem::path& workspace_root,
                                           const std::optional<std::filesystem::path>& scratch_root,
                                           const std::filesystem::path& argument);

// As resolve_tool_path; when that fails with exactly "PATH_OUTSIDE_WORKSPACE" and external
// access is allowed, the external resolution (root kExternal). Other failures pass unchanged.
Result<ResolvedToolPath> resolve_tool_path_with_external(
    const std::filesystem::path& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const std::filesystem::path& argument,
    bool allow_external);

}  // namespace workspace
