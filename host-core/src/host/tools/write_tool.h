// The Write tool: creates a file, or replaces a whole file, with the text the agent gives.
//
// Arguments: `path` (required; relative to the workspace root or absolute) and `content`
// (required). Read markup the agent copied along (a "[path#TAG]" header and "N:" prefixes) is
// stripped first; the stripped text is what is written. Missing parent folders are made.
//
// Result: `path` (display path), `root`, `bytes` (bytes written), `tag` (of the file read back
// and normalised) and `header` ("[path#TAG]", the line the agent uses to refer to the file).
// The new content is recorded in the hashline store, every line counted as seen, so the agent
// can go on editing with the tag returned.
//
// The file is replaced through a temporary file renamed over it (in place when it has several
// hard links), reached without following links (tools/file_access.h): a crash mid-write leaves
// the old content, and a link swapped in after the path was checked answers
// PATH_OUTSIDE_WORKSPACE without writing anything outside. Failures: WORKSPACE_REQUIRED,
// INVALID_ARGUMENT ("path required", "content required"), the resolver's text,
// WORKSPACE_PATH_DENIED, SANDBOX_DENIED (a path `confined` protects that the user did not allow
// for the call, tools/confinement/confinement.h), TOOL_FAILED ("mkdir failed: ...", "write failed:
// ...", "read back failed: ..."), FILE_NOT_FOUND.
//
// Runs on the blocking pool; the only shared state it touches is the hashline store.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/hashline/store.h"
#include "tools/tool_error.h"

namespace tools::confinement {
struct CallConfinement;  // tools/confinement/confinement.h
}  // namespace tools::confinement

namespace tools {

ToolResult<nlohmann::json> tool_write(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    const confinement::CallConfinement* confined = nullptr);

}  // namespace tools
