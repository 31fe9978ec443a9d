// Whether git leaves a path out of a working tree's status as ignored, so that an empty file
// made there shows nowhere in the user's `git status`.
//
// Reads the repository's own ignore rules as git does for that path: `info/exclude` of its git
// folder (the one `commondir` names, if any), then each `.gitignore` from the working tree down to
// the path's folder, a deeper one winning; a folder on the way that is ignored ignores the path
// whatever comes after. The user's global excludes file is not read: a path ignored only there
// counts as not ignored, which errs on the side of leaving it absent.
//
// Reads the file system (a few small files), each through `look` first, so that a change of one
// drops what the caller kept from the look's answers (watched_stat.h); their texts are kept while
// the look finds each file the same (looked_text).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/confinement/watched_stat.h"

namespace tools {

// The text of a small file the caller keeps what it works out from, looked at through `look`
// first; none when it is absent, empty or unreadable. One reached through a symbolic link could
// change unseen, and counts as not kept (StatLook::note_unkept). A regular file's text is kept
// with what the look found of it (inode, size, times of change) and read again only once that
// differs. Safe from any thread (one mutex).
std::optional<std::string> looked_text(const StatLook& look, const std::filesystem::path& path);

// The git folder whose info/exclude git reads for the working tree `work_tree`: its `.git`
// folder, or the one a `.git` file names, and then the one that folder's commondir names (a
// linked worktree shares the main folder's). None when `work_tree` holds no repository.
std::optional<std::filesystem::path> exclude_git_folder(const StatLook& look,
                                                        const std::filesystem::path& work_tree);

// `work_tree` and `path` absolute and lexically normal, `path` beneath `work_tree`, whose `.git`
// (a folder, or a file naming one) gives the git folder.
bool git_ignores(const StatLook& look, const std::string& work_tree, const std::string& path);

}  // namespace tools
