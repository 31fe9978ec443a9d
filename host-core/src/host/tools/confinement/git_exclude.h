// The entries the sandbox keeps in a repository's info/exclude for the placeholders it makes in
// a working tree: an included configuration file that does not exist yet cannot be kept from
// being made unless something is there for a read-only mount to cover, and an empty file is
// read by git as no configuration; the entry keeps that empty file out of the user's git
// (`git status` does not list it, and a checkout of a branch that holds the file overwrites it,
// as git does with every ignored file).
//
// An entry is two lines: kExcludeComment, then the file's path anchored at its working tree
// ("/conf/team.gitconfig", the characters git would read as a pattern escaped with "\"). Only
// such pairs are ever added or removed; every other line of the file stays as it was, in its
// place.
//
// A file is rewritten whole: a temporary file beside it, forced to the device, renamed over it,
// and the folder forced. `info` and `exclude` are reached from the git folder without following
// a symbolic link (a confined command may have put one there), so nothing is written outside
// that folder; an `exclude` that is no regular file is left alone.
//
// Thread safety: the writes of this process are serialised (one mutex); another program writing
// the same file at the very same moment may lose its change or this one's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tools {

inline constexpr std::string_view kExcludeComment =
    "# velt: keeps out of git the empty placeholder below, made for an include.path file that "
    "does not exist yet so that no sandboxed command can write git configuration there; removed "
    "with the entry once the file is filled or no longer included";

// The entry's pattern for the path `rel` (relative to the working tree, '/'-separated): "/" and
// `rel` with "\", "*", "?", "[" and " " escaped. None when `rel` is empty or holds a line break,
// which no line of the file can name.
std::optional<std::string> exclude_pattern(std::string_view rel);

// The paths (relative to their working tree, unescaped) of the sandbox's entries in the text of
// an info/exclude file, in order.
std::vector<std::string> sandbox_exclude_entries(std::string_view text);

// Rewrites `<git_folder>/info/exclude` (and makes `info` where it is absent) so that it holds an
// entry for each path of `add` and none for those of `remove` (relative paths, as
// sandbox_exclude_entries gives them). Nothing is written when the file already says so.
// Errors: "<what> <path>: <the system's error>", or "<path> is not a regular file".
Status edit_exclude(const std::string& git_folder, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove);

// Removes the file `path` (absolute, with no symbolic link on the way) if it is still an empty
// regular file with no other name: a placeholder the sandbox made that nothing filled. Its
// folders are opened one by one without following a link, so a folder replaced by a link
// meanwhile ends the walk instead of leading elsewhere. Returns whether it was removed.
bool remove_placeholder(const std::string& path);

}  // namespace tools
