// The Read tool: a window of a text file, each line tagged with its number so that a later Edit
// can name the lines it changes, or a small image file attached to the result.
//
// Arguments: `path` (required), `offset` (0-based first line; anything but a non-negative
// integer is 0), `limit` (lines; above 4000 is 4000, anything but a positive integer is 2000).
//
// Text result: `path` (display path), `root`, `content` (the read window: "[path#TAG]" and
// "N:text" lines), `tag` (of the whole text), `truncated`, `offset`, `lineCount` (lines shown),
// `totalLines`, `fileBytes` (size on disk) and `notice` when there is anything to say (past the
// end, result budget, where to go on, lines cut). What was shown in full is recorded in the
// hashline store, so Edit can refuse a change of lines the agent never saw; a refused read
// records nothing.
//
// Image result (png, jpg/jpeg, gif, webp by extension, checked by content, at most 10,000,000
// bytes): `path`, `text` and `images` [{`data` (standard Base64), `mimeType`}]; no `root`, and
// nothing recorded.
//
// Refused: no workspace, a path `confined` denies that the user did not allow for the call
// (SANDBOX_DENIED, tools/confinement/confinement.h), sensitive paths (.env, keys, credential
// bundles), folders (with a hint to use Glob), sockets, pipes and devices, binary extensions and
// bytes that look binary. The file is opened without following links (tools/file_access.h), so a
// link swapped in after the path was checked answers PATH_OUTSIDE_WORKSPACE. Nothing is written.
//
// A file above kStreamedReadBytes is read in one streaming pass that keeps only the window,
// with the same result as reading it whole; the hashline store keeps no text that large anyway.
//
// A text file that the tag cache (tools/hashline/tag_cache.h, carried by the hashline store)
// knows unchanged is not hashed or counted again; when its bytes are its text and it is larger
// than the store keeps, only the stretch from the nearest indexed line to the window's end is
// read (tools/read_indexed.h). A file whose identity changes while it is read is read the
// ordinary way. Results are the same on every path; a whole read offers what it learned to the
// cache, which keeps it only once the file has settled.
//
// Runs on the blocking pool; the only shared state it touches is the hashline store, through
// its own lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/hashline/store.h"
#include "tools/tool_error.h"

namespace tools::confinement {
struct CallConfinement;  // tools/confinement/confinement.h
}  // namespace tools::confinement

namespace tools {

inline constexpr size_t kReadDefaultLimit = 2000;
inline constexpr size_t kReadMaxLimit = 4000;
inline constexpr uint64_t kImageMaxBytes = 10000000;
inline constexpr uint64_t kStreamedReadBytes = 64ull << 20;

ToolResult<nlohmann::json> tool_read(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    const confinement::CallConfinement* confined = nullptr);

// The MIME type of an inlined image extension (already lower-cased), or none.
std::optional<std::string_view> inline_image_mime(std::string_view extension);

// The image result for the file at `path` (opened without following links), given its display
// path, its size from the metadata and its MIME type.
ToolResult<nlohmann::json> read_image_block(const std::filesystem::path& path,
                                            std::string_view display_path, uint64_t size,
                                            std::string_view mime);

// The same from a file already open for reading at its start.
ToolResult<nlohmann::json> read_image_block(int fd, std::string_view display_path, uint64_t size,
                                            std::string_view mime);

// The file's last extension as the file tools compare it: after the last "." of the last
// component (none for a name that starts with its only "." or has none), with invalid UTF-8
// replaced and lower-cased.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// `text` in double quotes, with `"`, `\` and control characters escaped by a backslash (\n, \r,
// \t, others \u00XX).
std::string quoted_argument(std::string_view text);

}  // namespace tools
