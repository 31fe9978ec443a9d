// The Edit tool: changes an existing file through the hashline engine (tools/hashline/apply.h).
//
// Two argument forms:
//  - line-tagged: `ops` (hashline operations) with `tag`, the file tag the agent last saw;
//  - replacement: `old_string` and `new_string`. The old text must occur exactly once in the
//    normalised file (matches counted left to right without overlap); legacy_replace_ops turns
//    the replacement into operations, which go to the engine with the file's live tag, so the
//    engine's checks of unseen lines apply to this form too.
// A value of another JSON type counts as absent. The file is read before any argument but
// `path` is looked at, so a missing file is FILE_NOT_FOUND whatever else the call holds.
//
// Results (keys sorted): in place `path`, `root`, `tag`, `header`, `ops` (applied echoes),
// `warnings`; moved (MV) the destination's `path`, `root`, `tag`, `header`, and `movedFrom`;
// deleted (REM) `path`, `root`, `deleted` true. The edited text is written back with the file's
// own line endings and byte-order mark and recorded in the hashline store; a delete or move
// forgets the old path's history.
//
// Writes replace the file through a temporary file (in place for a file with several hard
// links); every open, write and removal goes through tools/file_access.h without following
// links. A move onto the file itself (same resolved path, or same device and inode) writes the
// new content in place and removes nothing. A move can fail after the destination was written
// ("move failed: ..."), leaving both files.
//
// The edited file and a move's destination are refused (SANDBOX_DENIED) when `confined` protects
// them and the user did not allow them for the call (tools/confinement/confinement.h).
//
// Errors built here carry an empty extra object; the engine's keep theirs.
//
// Runs on the blocking pool; the only shared state it touches is the hashline store (and its tag
// cache), which locks itself. Work that a call leaves to the tools' helper thread ends on its
// own (finish_edit_background_work waits for it).
#pragma once

#include <cstddef>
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

ToolResult<nlohmann::json> tool_edit(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    const confinement::CallConfinement* confined = nullptr);

// Returns once the helper thread has done what earlier Edits left to it (closing replaced
// files). For benchmarks that time what follows an Edit.
void finish_edit_background_work();

// The operations that replace `old_length` bytes at byte `offset` of the LF text `text` by
// `new_string`: the changed lines only (equal leading and trailing lines left out) as one PUT
// (range or insertion) or one CUT; none when no line changes.
std::optional<std::string> legacy_replace_ops(std::string_view text, size_t offset,
                                              size_t old_length, std::string_view new_string);

}  // namespace tools
