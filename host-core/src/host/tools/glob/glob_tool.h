// The Glob tool: the files of the workspace, or of a folder the caller names, whose path matches
// a glob pattern, newest first. Also the three steps the Grep tool shares with it: choosing the
// search root, compiling the pattern and walking the root into candidate files.
//
// Without a `path` argument the search covers the workspace in normal mode: the default ignored
// folders and files, the workspace and user-wide ignore files and the ignore files of the folders
// above are honoured. With one (explicit mode) only the folder's own ignore files below it count,
// so an agent can look inside node_modules on purpose. Sensitive files are never listed in
// either mode (tools/ignore/ignore_rules.h).
//
// Bounds: the walk stops at the candidate cap (8,000 for Glob) in walk order, before the newest-
// first sort, so a truncated list holds the newest of the first matches found; the result stops
// at the limit (default 100, at most 1,000) or when the listed display paths, each counting its
// bytes plus 8, would pass 131,072 bytes. Truncation is always reported.
//
// Failures are returned before any walk; nothing is written. Runs on the blocking pool; several
// calls may walk at once (no shared state).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/glob/glob_pattern.h"
#include "tools/tool_error.h"
#include "tools/workspace.h"

namespace tools::confinement {
struct CallConfinement;  // tools/confinement/confinement.h
}  // namespace tools::confinement

namespace tools {

inline constexpr size_t kGlobDefaultLimit = 100;
inline constexpr size_t kGlobMaxLimit = 1000;
inline constexpr size_t kGlobCandidateCap = 8000;
inline constexpr size_t kGrepCandidateCap = 20000;
inline constexpr size_t kGlobResultBudget = 131072;

struct SearchRoot {
  std::filesystem::path path;
  workspace::ToolPathRoot root = workspace::ToolPathRoot::kWorkspace;
  bool explicit_mode = false;  // the caller named the root with a non-blank `path`
};

// The folder (or, when `allow_file`, the file) to search: the workspace root in normal mode when
// `path` is absent, not a string or blank (a root holding a NUL byte fails with "workspace
// canonicalize failed: path holds a NUL byte" as code and message); else the trimmed `path`
// resolved like every tool path (resolver failures become code and message alike), which must be
// a folder (following links) or, when allowed, a regular file: otherwise INVALID_ARGUMENT "path
// is not a directory: <path>" ("a file or directory" when files are allowed), also for a path
// that does not exist.
ToolResult<SearchRoot> search_root(const std::filesystem::path& workspace_root,
                                   const std::optional<std::filesystem::path>& scratch_root,
                                   const nlohmann::json& args, bool allow_external,
                                   bool allow_file);

// The folder whose ignore file counts: the workspace root for a workspace root kind, else the
// search root itself.
std::filesystem::path search_base(const SearchRoot& root,
                                  const std::filesystem::path& workspace_root);

struct Candidate {
  std::string path;       // the full path, beginning with the root as given
  timespec modified{};    // the entry's own modification time (a link's own); 0 when unreadable
};

// The order of paths whose times are equal: component by component, each compared as bytes
// (byte order with the separator ranked below every other byte).
bool path_order_less(std::string_view a, std::string_view b);

struct Candidates {
  std::vector<Candidate> files;  // newest first; equal times by path, component by component
  bool truncated = false;        // the walk stopped at the cap
};

// Walks `root` (normal mode: standard ignore files with their parents, then the rules of
// `base`; explicit mode: no parents and no default rules) and keeps the regular files (links to
// regular files included, links never entered) whose path relative to the root, or else whose
// last component, matches `glob` when given. A file whose full path is sensitive is never kept,
// which also covers a root inside a git object store. A root that is itself a regular file is
// the one candidate when it is not sensitive and `glob` matches its name. Entries whose path (the
// root as given and the names below it) is one of `left_out` are skipped, folders not entered:
// what the sandbox denies (left_out_paths).
Candidates candidate_files(const std::filesystem::path& root, const std::filesystem::path& base,
                           bool explicit_mode, const glob::GlobSet* glob, size_t cap,
                           const std::vector<std::string>& left_out = {});

// The same walk, handing each kept file to `found` as the walk meets it (walk order, not yet
// sorted), so a caller can start work on the first files while the walk goes on. Sorting what
// it was handed with candidate_newer_first gives candidate_files' list. Returns true when the
// walk stopped at the cap.
bool walk_candidate_files(const std::filesystem::path& root, const std::filesystem::path& base,
                          bool explicit_mode, const glob::GlobSet* glob, size_t cap,
                          const std::function<void(Candidate&&)>& found,
                          const std::vector<std::string>& left_out = {});

// The same walk for a caller that opens every file anyway and can take its time from the open
// file, sparing the walk one look-up per file: a regular file comes untimed (`timed` false,
// `modified` zero) with the open folder that holds it (`dir_fd`, valid during the call only; the
// name is the last component of the path). A link, and a root that is itself a file, comes timed
// as in walk_candidate_files (`dir_fd` -1 for the root).
struct WalkedCandidate {
  Candidate file;
  bool timed = false;
  int dir_fd = -1;
  bool link = false;
};
bool walk_untimed_candidates(const std::filesystem::path& root, const std::filesystem::path& base,
                             bool explicit_mode, const glob::GlobSet* glob, size_t cap,
                             const std::function<void(WalkedCandidate&&)>& found,
                             const std::vector<std::string>& left_out = {});

// The order of candidate_files: newest first, equal times by path_order_less.
bool candidate_newer_first(const Candidate& a, const Candidate& b);

// What a confined search of `root` does with the sandbox's denied set: refuses a root the
// sandbox denies (SANDBOX_DENIED, unless the user allowed it for the call); else the denied
// paths beneath the root, as the walk of `root` names them (`walk`), and as the result shows them
// (`shown`, display paths). Both empty when `confined` is null.
struct LeftOut {
  std::vector<std::string> walk;
  std::vector<std::string> shown;
};
ToolResult<LeftOut> left_out_paths(const confinement::CallConfinement* confined,
                                   const SearchRoot& root,
                                   const std::filesystem::path& workspace_root);

// The Glob tool. `args`: `pattern` (string, default "**/*"), `path`, `limit`. Result object:
// `count`, `matches` (display paths), `truncated`, `notice` when truncated, and `leftOut` (the
// denied paths beneath the root, as display paths, not searched) when there are any.
ToolResult<nlohmann::json> tool_glob(const std::optional<std::filesystem::path>& workspace_root,
                                     const std::optional<std::filesystem::path>& scratch_root,
                                     const nlohmann::json& args, bool allow_external,
                                     const confinement::CallConfinement* confined = nullptr);

}  // namespace tools
