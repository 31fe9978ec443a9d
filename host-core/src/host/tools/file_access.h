// File access of the Read, Write and Edit tools: every open, write and removal of a path that a
// resolver (tools/workspace.h) has checked goes through here.
//
// The resolvers check a path and return where it really lives, but the agent's own shell may
// change the tree before the tool touches it. Each function therefore reaches the file by the
// no-follow walk of tools/open_nofollow.h: a link met on the way, or at the file itself, fails
// with kLink ("PATH_OUTSIDE_WORKSPACE" to the agent) instead of being followed out of the
// checked root. Writes go through the file layer's save_file_at (temporary file renamed over the
// old one, permission bits kept, in place for a file with several hard links), so a crash or a
// full disk mid-write never leaves a truncated file.
//
// Failures carry the kind the tools report differently and the operating system's error text.
//
// Thread safety: no shared state; safe from any thread (the tools run on the blocking pool).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "tools/confinement/confinement.h"
#include "tools/tool_error.h"
#include "tools/workspace.h"

namespace tools::file_access {

enum class Failure {
  kNotFound,     // the file (or a folder on the way) does not exist
  kLink,         // a symbolic link was met where the checked path had none
  kMakeFolders,  // a missing parent folder could not be made
  kOther,
};

struct IoError {
  Failure kind = Failure::kOther;
  std::string text;  // the operating system's error text ("PATH_OUTSIDE_WORKSPACE" for kLink)

  // The tool error for this failure: kLink gives PATH_OUTSIDE_WORKSPACE (code and message),
  // kNotFound FILE_NOT_FOUND "File not found: <not_found_path>" when `not_found_path` is
  // given, kMakeFolders TOOL_FAILED "mkdir failed: <text>", anything else TOOL_FAILED
  // "<what> failed: <text>".
  ToolError to_tool_error(std::string_view what, const std::string* not_found_path) const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

struct OpenFile {
  platform::UniqueFd fd;
  struct stat st {};  // of the open file
};

// Opens an existing file, folder or other entry for reading, without blocking on a pipe, and
// reads its metadata.
IoResult<OpenFile> open_existing(const std::filesystem::path& path);

// Reads from the current position to the end, or at most `max` bytes.
IoResult<std::string> read_rest(int fd, size_t size_hint, size_t max = SIZE_MAX);

// The whole regular file (open_existing + read_rest).
IoResult<std::string> read_whole(const std::filesystem::path& path);

// Creates or replaces the file with `data`. With `make_parents`, missing parent folders are
// made on the same walk (mode 0777 before the umask); without, a missing folder is kNotFound.
// A folder at `path` is kOther (EISDIR).
IoResult<void> write_file(const std::filesystem::path& path, std::string_view data,
                          bool make_parents);
// The same for the content made of `pieces` in order.
IoResult<void> write_file(const std::filesystem::path& path,
                          std::span<const std::string_view> pieces, bool make_parents);

// Removes the file (never a folder; a link at `path` is kLink).
IoResult<void> remove(const std::filesystem::path& path);

// The metadata of what `path` names without following a link; none when it cannot be reached
// that way.
std::optional<struct stat> stat_nofollow(const std::filesystem::path& path);

// The identity (device and inode) of what `path` names without following a link; false when
// it cannot be reached that way.
bool identity(const std::filesystem::path& path, dev_t& dev, ino_t& ino);

// The string argument `key` of a tool call; none when absent or of another JSON type.
const std::string* string_arg(const nlohmann::json& args, std::string_view key);

// A path argument resolved like every tool path (a resolver failure becomes code and message
// alike), refused when sensitive (WORKSPACE_PATH_DENIED quoting `argument` as written), and,
// with `confined`, refused when the sandbox confines `access` to the resolved path and the user
// did not allow it for this call (SANDBOX_DENIED, tools/confinement/confinement.h).
ToolResult<workspace::ResolvedToolPath> resolve_checked(
    const std::filesystem::path& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const std::string& argument,
    bool allow_external, const confinement::CallConfinement* confined = nullptr,
    confinement::Access access = confinement::Access::kRead);

}  // namespace tools::file_access
