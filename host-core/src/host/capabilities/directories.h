// Capability directories and what the registries read of them: where they are, which files a
// folder holds, and the time a file shows.
//
// A capability directory is a base folder followed by the directory kind ("skills",
// "subagents", "servers"). The global base is $QUOR_AGENT_AGENTS_DIR, trimmed, when it is set,
// valid UTF-8 and not blank (the kinds lie directly below it), else `.agents` in the home folder
// (relative to the working folder when there is no home). A project's base is the project path,
// trimmed only, followed by `.agents`.
//
// Only these functions touch the file system or the environment, and only to read.
// Thread safety: safe from any thread (the environment must not change meanwhile).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/levels.h"
#include "error.h"

namespace agent_capabilities {

// The folder of one directory kind at one level. Fails with
//   CAPABILITY_INVALID: projectPath is required
// at the project level when the path is missing, blank, or holds a NUL character (which the file
// system could not be given faithfully).
Result<std::filesystem::path> capability_dir(CapabilityLevel level,
                                             const std::optional<std::string_view>& project_path,
                                             std::string_view dir_kind);

// The regular files of a folder (links followed; a broken link is left out) whose extension
// equals `extension` ignoring ASCII case, sorted by bytes. `listed` tells whether the folder
// could be read: a missing folder is listed (and empty); a folder that exists but cannot be read
// is not, and a registry must not prune its enable entries on such a listing.
struct FileListing {
  std::vector<std::filesystem::path> files;
  bool listed = true;
};
FileListing sorted_files(const std::filesystem::path& dir, std::string_view extension);

// Whether a failure to open or read a listed entry means that the entry is there but cannot be
// read (permission refused, an I/O error, a loop of links, too many open files), rather than
// gone (it vanished since the listing, or a folder on its way is missing). A scan that meets
// such an entry must not prune enable-state entries as absent: the entry may define any id.
bool unreadable_entry(const Error& e);

// Whether a file name's extension equals `extension` ignoring ASCII case. The extension is what
// follows the last dot; a name whose only dot leads it (".md") has none.
bool has_extension(std::string_view name, std::string_view extension);

// The modification time in `st` as RFC 3339 with "+00:00" and 0/3/6/9 fraction digits.
std::string stat_time(const struct stat& st);

// The file's modification time (links followed) as stat_time gives it; the epoch
// (1970-01-01T00:00:00+00:00) when it cannot be read.
std::string file_timestamp(const std::filesystem::path& path);

}  // namespace agent_capabilities
