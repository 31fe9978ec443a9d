// The Grep tool: searches file contents line by line with a regular expression
// (tools/grep/line_regex.h) in the workspace, a folder or one file, and reports the matching
// lines, the matching files or per-file counts, newest files first.
//
// Arguments: `pattern` (required string, used as given; empty matches every line), `path`
// (file or folder; default the workspace root, see tools/glob/glob_tool.h search_root),
// `include` (glob on the relative path or the name, trimmed, blank is none), `outputMode`
// ("content" default, "filesWithMatches" also spelt "files_with_matches" or
// "files-with-matches", "count"), `headLimit` (non-negative integer capped at 4000, 0 or
// anything else 200), `caseInsensitive` (only JSON true counts).
//
// Two searchers give the same result shape: the system search program (tools/grep/grep_rg.h)
// when it is usable, else the in-process searcher here, which walks the candidates of
// candidate_files (20,000 at most, newest first), passes over files that cannot be opened or
// whose first block looks binary, and tests each line as tools/grep/line_reader.h yields it
// (so a match beyond the first 16,384 characters or 65,536 bytes of a line is not found).
//
// Result (keys sorted): content {count, files, matches [{path, line, text}], notice?, tags?,
// truncated}; filesWithMatches {count, files [...], notice?, tags?, truncated}; count {count,
// counts [{path, count}], notice?, tags?, truncated}. Stops: head limit (records in content
// mode, listed files otherwise), the 131,072-byte content budget (each record counts its path
// and text bytes plus 48), the walk cap. Each shape gains `leftOut` (display paths) when the
// sandbox denies paths beneath the root, which are then neither searched nor listed, nor read
// through a link (tools/glob/glob_tool.h left_out_paths). `tags` maps each reported file to its
// whole-file tag
// and the file is recorded in the session's hashline store (content mode: the matched lines
// shown whole count as seen), so an Edit can anchor on what Grep showed.
//
// Failures (code, message): WORKSPACE_REQUIRED; INVALID_ARGUMENT "pattern required", the
// regular expression's or the glob's error, "path is not a file or directory: <path>",
// "unknown outputMode: <m> (content | filesWithMatches | count)"; the path resolver's text.
//
// Runs on the blocking pool; several calls may run at once. The in-process searcher scans files
// on a process-wide helper pool ("velt-grep", one thread per core) from the moment the walk
// finds them, a bounded number of jobs of the call at a time, and merges them strictly in
// candidate order, so its result and stopping points are those of one pass over the files.
// Content-mode hits kept by scans ahead of the merge are bounded (kGrepAheadHitBytes for the
// call); a file scanned past the bound is scanned again at its turn. The reported files are read
// for their tags on the same helpers (on the program's path, as the program reports them, within
// bounds) and recorded in the store in path order. Shared state: the hashline store (its own
// lock). A call whose requester has given up (`abandoned` fires) stops its search program at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/glob/glob_pattern.h"
#include "tools/grep/line_regex.h"
#include "tools/hashline/store.h"
#include "tools/tool_error.h"
#include "tools/workspace.h"

namespace tools::confinement {
struct CallConfinement;  // tools/confinement/confinement.h
}  // namespace tools::confinement

namespace tools {

inline constexpr size_t kGrepDefaultHeadLimit = 200;
inline constexpr size_t kGrepMaxHeadLimit = 4000;
inline constexpr size_t kGrepContentBudget = 131072;
inline constexpr size_t kGrepRecordOverhead = 48;

enum class OutputMode { kContent, kFilesWithMatches, kCount };

// "content", "filesWithMatches", "count".
const char* mode_name(OutputMode mode);

// What the tool hands to the system search program.
struct GrepRequest {
  std::optional<std::string> include;  // trimmed; none when blank
  std::string pattern;
  std::filesystem::path search_root;
  std::filesystem::path workspace_root;
  std::filesystem::path base;  // the workspace root for a workspace root kind, else search_root
  OutputMode mode = OutputMode::kContent;
  size_t head_limit = kGrepDefaultHeadLimit;
  workspace::ToolPathRoot root_kind = workspace::ToolPathRoot::kWorkspace;
  bool explicit_mode = false;
  bool case_insensitive = false;
  // What the sandbox denies beneath the root, as the walk names the paths: never searched, nor
  // read through a link. Only the in-process searcher leaves paths out, so it searches whenever
  // there are any.
  std::vector<std::string> left_out;
};

struct GrepMatch {
  std::string path;  // display text
  uint64_t line = 0;
  std::string text;  // cut to 16,384 characters
  bool cut = false;  // the text is not the whole line
};

// What either searcher found, before shaping.
struct GrepOutcome {
  std::vector<GrepMatch> matches;                            // content mode
  std::vector<std::string> files;                            // files with a match, search order
  std::vector<std::pair<std::string, uint64_t>> counts;      // count mode
  uint64_t total = 0;
  uint64_t cut_count = 0;
  bool truncated = false;
};

// The result object for the mode, without `tags`.
nlohmann::json grep_output(OutputMode mode, const GrepOutcome& outcome);

// Adds `tags` to `result` (see above) and records the reported files in the store. `outcome`
// tells which reported lines were cut; those are never recorded as seen. Files are reached
// without following links; a file above 64 MiB is tagged in one streaming pass.
void mint_grep_tags(const std::filesystem::path& workspace_root,
                    const std::optional<std::filesystem::path>& scratch_root,
                    bool allow_external, OutputMode mode, const GrepOutcome& outcome,
                    nlohmann::json& result,
                    const std::optional<hashline::store::HashlineContext>& hashline);

// Content-mode hits that the in-process searcher's scans ahead of the merge may keep between
// them (any of those files' hits may yet be merged).
inline constexpr size_t kGrepAheadHitBytes = 16u << 20;

// The in-process searcher over the candidates of `request`; `ahead_hit_bytes` bounds the hits
// kept ahead of the merge (tests lower it to reach the files scanned again).
GrepOutcome search_in_process(const GrepRequest& request, const grep::LineRegex& regex,
                              const glob::GlobSet* include,
                              size_t ahead_hit_bytes = kGrepAheadHitBytes);

ToolResult<nlohmann::json> tool_grep(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    std::stop_token abandoned = {}, const confinement::CallConfinement* confined = nullptr);

}  // namespace tools
