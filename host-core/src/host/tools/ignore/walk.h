// The directory walker of the search tools: a depth-first walk of one folder that honours
// gitignore-syntax ignore files, takes an entry filter that can prune folders, and never follows
// a symbolic link into a folder.
//
// Folders are opened with openat(O_NOFOLLOW | O_DIRECTORY) relative to their parent, so a link
// is never entered even when one is swapped in during the walk; entry types come from the folder
// listing (a stat only when the file system does not record them). Each folder's entries are
// visited in ascending byte order of their names, a folder right before its contents, so a walk
// of an unchanged tree always yields the same order. Folders that cannot be opened or read are
// passed over silently; the walk has no depth limit (each open level holds one descriptor).
//
// Ignore files, with standard filters on (rules of one file: tools/ignore/gitignore.h):
//   - `.ignore` of every folder from the entry's own up to the walk root (and, with parents on,
//     the folders above it), the deepest matching file deciding;
//   - then `.gitignore` of those folders, the same way but only inside a git repository (a
//     folder on the chain holds `.git`) and not above the innermost repository's top folder;
//   - then `.git/info/exclude` of that repository;
//   - then the user's global git excludes (tools/ignore/git_config.h), anchored at the top
//     of the repository, inside a repository only;
//   - then the additional ignore files (add_ignore), the last added deciding first, each anchored
//     at the folder given with it.
// The first of these that matches (an exclusion or a "!" re-inclusion) decides. An excluded folder
// is not entered, so nothing below it can be re-included. Whether the walk root lies in a
// repository is found by looking for `.git` in its ancestors even when parents are off.
//
// Thread safety: a WalkBuilder is a plain value; run() keeps all its state on the caller's stack,
// so several walks may run at once on different threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::walk {

// The type of the entry itself (a link is kSymlink, whatever it points to).
enum class EntryType : uint8_t { kFile, kDir, kSymlink, kOther };

struct Entry {
  std::string_view path;  // the walk root as given, "/" and the names below it
  std::string_view name;  // the last component
  EntryType type = EntryType::kOther;
  int dir_fd = -1;        // the open folder holding the entry, for fstatat(dir_fd, name, ...)
};

// True keeps the entry; false leaves it out and, for a folder, does not enter it.
using EntryFilter = std::function<bool(const Entry&)>;
// Called for every entry kept, in walk order; false stops the whole walk.
using Visitor = std::function<bool(const Entry&)>;

class WalkBuilder {
 public:
  // `root`: the folder to walk, an absolute path (the ignore files of the folders above it are
  // matched against entry paths that begin with it).
  explicit WalkBuilder(std::filesystem::path root) : root_(std::move(root)) {}

  // Skip entries whose names begin with "." (default: walk them).
  WalkBuilder& skip_hidden(bool on) {
    skip_hidden_ = on;
    return *this;
  }
  // Honour `.ignore`, `.gitignore`, the repository's exclude file and the global git excludes
  // (default: off).
  WalkBuilder& standard_filters(bool on) {
    standard_filters_ = on;
    return *this;
  }
  // Also read the ignore files of the folders above the root (default: off).
  WalkBuilder& parents(bool on) {
    parents_ = on;
    return *this;
  }
  // One more ignore file, its patterns anchored at `anchor`. Read at run(); a file that cannot
  // be read counts as empty.
  WalkBuilder& add_ignore(std::filesystem::path file, std::filesystem::path anchor) {
    extra_ignores_.push_back({std::move(file), std::move(anchor)});
    return *this;
  }
  // Replaces any filter set before. Called for every entry below the root, never the root.
  WalkBuilder& filter_entry(EntryFilter filter) {
    filter_ = std::move(filter);
    return *this;
  }

  const std::filesystem::path& root() const { return root_; }

  void run(const Visitor& visit) const;

 private:
  struct ExtraIgnore {
    std::filesystem::path file;
    std::filesystem::path anchor;
  };

  std::filesystem::path root_;
  bool skip_hidden_ = false;
  bool standard_filters_ = false;
  bool parents_ = false;
  std::vector<ExtraIgnore> extra_ignores_;
  EntryFilter filter_;
};

}  // namespace tools::walk
