// The repositories a workspace holds: the `.git` entry (a folder, or a file naming one) of each,
// at any depth, the workspace's own included, without a walk of the workspace on every call.
//
// The first look at a workspace walks it (symbolic links not followed, nothing beneath a `.git`
// looked into), putting an inotify watch on each folder before listing it. Later looks read the
// events that came meanwhile, without waiting: a `.git` that appeared or went, a folder made or
// moved in (walked then, alone), a folder removed or moved out (what was found beneath it
// dropped). Only when the watches cannot say (the kernel's queue overflowed, its limit of
// watches was reached, the workspace itself was moved or removed) is the workspace walked again,
// on that look and, while the watches are short, on every later one.
//
// Kept for the last kMaxWorkspaces workspaces looked at (one inotify descriptor each, close on
// exec). Thread safety: one mutex for all; a look at a large workspace walked anew holds it for
// that walk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tools {

inline constexpr size_t kMaxWorkspaces = 16;

// The `.git` entries of the repositories `workspace` (an absolute, resolved path) holds, sorted;
// none for a path holding a NUL byte.
std::vector<std::string> repositories_in(const std::string& workspace);

}  // namespace tools
