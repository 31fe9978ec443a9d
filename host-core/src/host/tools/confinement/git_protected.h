// What git reads to decide what to run, for one repository: the files and folders a confined
// command must neither change nor create, since git run later outside the sandbox (the user's
// `git status`, `git commit`) would run what they name.
//
// For a repository's `.git` entry (a folder, or a file "gitdir: <path>" naming one, as a linked
// worktree's and a submodule's checkout have), of its git folder G:
//   - the `.git` pointer file itself;
//   - G/config, G/hooks and G/commondir; G/config.worktree where it exists or the configuration
//     names worktreeConfig (git reads it only then), and G/gitdir where it exists;
//   - each file an `include.path` or `includeIf.<condition>.path` of those configurations names
//     (relative to the file that names it, "~/" the home folder), and the files those include;
//   - the folder G/commondir names, as a git folder of its own (its config, hooks, ...);
//   - every submodule's git folder beneath G/modules, at any depth, and the `.git` pointer file
//     of its checkout (core.worktree);
//   - every linked worktree's folder beneath G/worktrees, and the `.git` pointer file its
//     `gitdir` names;
//   - the folder core.hooksPath names (relative: to the working tree), and, when that folder is
//     husky's "_" folder of stubs, its parent, whose scripts the stubs run.
// Paths are absolute and lexically normal, not resolved; each may be absent (then it must not be
// created). Reading stops at a depth of nesting that no real layout reaches.
//
// Of the absent ones, those git reads as it reads none when they are there but empty, so that
// they can be made empty and kept read-only: a git folder's hooks folder (not a linked
// worktree's, whose hooks git takes from the shared folder) and the core.hooksPath folder
// (folders); config.worktree the configuration asks for and included files that lie inside a
// git folder (files, where nothing of the user's working tree shows them). A git folder's absent
// commondir has no empty form (git stops at an empty one): it is listed apart, to be made naming
// the folder itself ("."), which git reads as the folder having none. A commondir that names its
// own folder makes no linked worktree of it. Absent included files outside a git folder are
// listed apart too: an empty one is read as none, but may show in a working tree (the caller
// knows which working trees there are). And the submodules'
// configurations that name core.worktree, which `git submodule update` writes again, unchanged,
// on every run.
//
// Reads the file system (the configurations and pointer files, the modules and worktrees
// folders). What one repository gave is kept, with what each file and folder it looked at was
// (inode, size, times of change, or its absence), and given again while a look at each finds the
// same. The looks are watched_stat.h's: answered from what was found before for as long as
// inotify announces no change there, so a call on a repository nothing changed in costs no walk
// of a path at all, only the lookups. Every file read and folder listed here is looked at that
// way first (its size and times): the protected paths are given again, whole, while no such
// look has changed (sandbox_policy.cpp), so what is read without one would go unseen. Safe from
// any thread (one mutex).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tools {

struct GitProtected {
  std::vector<std::string> paths;
  std::vector<std::string> empty_folders;     // absent, read as none when empty
  std::vector<std::string> empty_files;       // absent, read as none when empty
  std::vector<std::string> self_commondirs;   // absent commondir, read as none naming "."
  std::vector<std::string> outer_includes;    // absent included files outside a git folder
  std::vector<std::string> worktree_configs;  // submodules' configurations naming core.worktree
};

// Appends what the repository whose `.git` entry is `dot_git` (its working tree being dot_git's
// parent) protects to `out`, list by list, leaving out any already there. Nothing when `dot_git`
// names no repository (absent, or a file that names none).
void add_git_protected(const std::filesystem::path& dot_git, GitProtected& out);

}  // namespace tools
